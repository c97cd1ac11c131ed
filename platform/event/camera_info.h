// The camera's "info" message for the ward's broker: who the camera is and
// how its application is doing. Not part of the application's interface
// (the application reports through cam_event_report_status).
#pragma once

#include <string>

namespace camplatform {

// The application's newest status (any thread).
void camera_info_set_status(int code, const std::string& text, int cycle_ms);

// The info message as one JSON object:
//   {"camera_id": "cam-12", "room": "Room 12", "product_name": "CX-D220-LE",
//    "version": "0.1.0", "status": {"code": 200, "text": "AI"},
//    "cycle_ms": 412, "time": "2026-12-18T10:00:00.000000Z"}
// "status" and "cycle_ms" are null until the application has reported;
// "time" is the camera's wall clock when the message was made. "host" and
// "started" (this process's start, wall clock) tell this camera from
// another that was given the same camera_id.
std::string camera_info_json();

// Whether an info message under this camera's topic comes from another
// camera (another host or start time); host and started are then its own.
bool camera_info_from_another_camera(const std::string& json, std::string& host, std::string& started);

}  // namespace camplatform
