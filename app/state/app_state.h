// Process-wide state shared by every part of the application: the settings
// records and the scalar globals of the application core. The long-lived
// objects (estimators, tracker, floor model, ...) are declared beside their
// classes.
#pragma once

#include <glib.h>

#include "settings/records/calibration_params.h"
#include "settings/records/detection_params.h"
#include "settings/records/initial_params.h"

extern const char* const g_app_name;  // "ostrel"
extern CalibrationParams g_CalibrationParams;
extern InitialParams g_InitialParams;
extern DetectionParams g_DetectionParams;

extern int g_StatusCode;     // see parameter_io::status_to_string
extern int g_ExecutionTime;  // ms of the last complete analysis cycle
extern guint g_ThreadID;     // source id of the analysis timeout, 0: none
extern int g_StreamWidth;    // analysis frame, 1280 x 720 or 720 x 1280
extern int g_StreamHeight;
extern bool g_IsPortrait;   // camera turned by 90 or 270 degrees
extern bool g_IsDevMode;    // developer mode, never stored
extern int g_main_loop_time;  // analysis period, ms
extern int g_modelWidth;      // input size of the NS pose model
extern int g_modelHeight;
