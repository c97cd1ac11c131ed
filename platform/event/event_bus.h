// Inside the platform: the stream of event state changes, for the services
// that pass them on (the HTTP server's server-sent events). Not part of the
// application's interface.
#pragma once

#include <glib.h>

#include <functional>
#include <string>
#include <vector>

namespace camplatform {

// One event's state, as sent or as declared.
struct EventChange {
  guint declaration = 0;
  std::string name;   // display name ("Fall Detected")
  std::string key;    // last topic value ("FallDetected")
  std::string topic;  // topic values joined by '/'
  bool active = false;  // first boolean data key; false when there is none
  gint64 time_us = 0;   // time stamp, microseconds since the epoch
  std::string time;     // the same in ISO-8601, UTC
  std::string json;     // the whole change as one JSON object (one line)
};

using EventListener = std::function<void(const EventChange&)>;

// Registers a listener for every later state change; it is called on the
// GLib main loop's thread, in the order of the sends. Returns an id (never
// 0). A listener may unsubscribe itself or others while it is called.
guint event_bus_subscribe(EventListener listener);
void event_bus_unsubscribe(guint subscription);

// The current state of every declared event, in declaration order. A new
// subscriber takes this first and then receives the changes.
std::vector<EventChange> event_bus_snapshot();

// Tests: while on, every cam_event_handler_send_event fails with
// CAM_EVENT_SEND_ERROR and delivers nothing.
void event_fail_sends(bool on);

// Tests: true when the MQTT connection is up (false when no broker is set).
bool event_mqtt_connected();
// Tests: waits until the broker has acknowledged every queued state, at
// most timeout_ms; true when it has.
bool event_mqtt_flush(int timeout_ms);

// Path of the event log in force (state directory of the profile).
std::string event_log_path();

}  // namespace camplatform
