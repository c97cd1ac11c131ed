// The camera's "info" message for the ward's broker: who the camera is and
// how its application is doing. Not part of the application's interface
// (the application reports through cam_event_report_status).
#pragma once

#include <string>

namespace camplatform {

// The application's newest status (any thread); it reports it after every
// analysis cycle.
void camera_info_set_status(int code, const std::string& text, int cycle_ms);
// Which alarms the application can raise now (its switches and the
// agreement), reported with the status.
void camera_info_set_armed(bool fall, bool out_of_bed);
// The info is a heartbeat of the analysis: it is due while the application
// reports cycles (a report within max_age_us), and before its first report.
bool camera_info_analysing(long long max_age_us);
bool camera_info_reported();

// The info message as one JSON object:
//   {"camera_id": "cam-12", "room": "Room 12", "product_name": "CX-D220-LE",
//    "version": "0.1.0", "status": {"code": 200, "text": "AI"},
//    "cycle_ms": 412, "armed": {"fall": true, "out_of_bed": false},
//    "time": "2026-12-18T10:00:00.000000Z"}
// "status", "cycle_ms" and "armed" are null until the application has
// reported them;
// "time" is the camera's wall clock when the message was made. "host" and
// "started" (this process's start, wall clock) tell this camera from
// another that was given the same camera_id.
std::string camera_info_json();
// The version of the camera's software, as in the info.
std::string camera_info_version();

// Whether an info message under this camera's topic comes from another
// camera (another host or start time); host and started are then its own.
bool camera_info_from_another_camera(const std::string& json, std::string& host, std::string& started);

}  // namespace camplatform
