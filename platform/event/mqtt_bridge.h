// Passes event states on to the MQTT broker of the device profile. The
// caller only queues; a thread of the bridge hands messages to libmosquitto,
// whose own network thread talks to the broker, reconnecting with back-off.
// With home_assistant_discovery in the profile the bridge also publishes the
// camera's Home Assistant discovery configs (home_assistant.h), retained, at
// every connection, for every event declared later, and again whenever
// Home Assistant announces itself ("online" on <ha>/status); without it, it
// removes (empty retained message) every config of this camera that the
// broker still holds from an earlier run.
#pragma once

#include <glib.h>

#include <string>

namespace camplatform {

// Starts the bridge on the first acquire when the profile names a broker;
// the last release publishes "offline", flushes for up to two seconds and
// disconnects.
void mqtt_bridge_acquire();
void mqtt_bridge_release();

// The state of a declaration changed (or it was declared): published
// retained at once when connected, after the reconnection otherwise. key
// and name (the last topic value, the display name) describe the event for
// Home Assistant's discovery when the profile asks for it.
void mqtt_bridge_publish(guint declaration, const std::string& key, const std::string& name,
                         const std::string& topic, const std::string& payload);
// A retained message of its own under the camera's topic ("snapshot"),
// kept and published again after every reconnection. expiry_s (MQTT 5):
// the broker drops it that long after this call, also when published again
// after a reconnection (then with what is left); 0: never.
void mqtt_bridge_publish_other(const std::string& name, const std::string& payload, int expiry_s = 0);
// True when a broker is configured and the bridge runs.
bool mqtt_bridge_running();
// The declaration is gone: its retained message is removed.
void mqtt_bridge_remove(guint declaration, const std::string& topic);

bool mqtt_bridge_connected();
// Waits until everything queued is acknowledged by the broker (tests).
bool mqtt_bridge_flush(int timeout_ms);

}  // namespace camplatform
