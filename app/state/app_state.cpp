/*
 * Defines the settings records and scalar globals with the values they hold until start-up or the
 * analysis sets them.
 */
#include "app/state/app_state.h"

const char* const g_app_name = "ostrel";
CalibrationParams g_CalibrationParams;
InitialParams g_InitialParams;
DetectionParams g_DetectionParams;

int g_StatusCode = 0;
int g_ExecutionTime = 0;
guint g_ThreadID = 0;
int g_StreamWidth = 0;
int g_StreamHeight = 0;
bool g_IsPortrait = false;
bool g_IsDevMode = false;
int g_main_loop_time = 500;
int g_modelWidth = 0;
int g_modelHeight = 0;
