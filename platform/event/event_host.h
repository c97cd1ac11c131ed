// Host platform only: the state changes of the declared events as they are
// sent, for the tools that run the application off the camera (ostrel-replay
// records its event timeline with it). Not part of the camera's interface;
// the application itself never calls it. Main loop thread only.
#pragma once

#include <glib.h>

#include <functional>
#include <string>
#include <vector>

namespace camplatform {

struct EventState {
  std::string name;     // display name ("Fall Detected")
  bool active = false;  // first boolean data key; false when there is none
};

// The current state of every declared event, in declaration order.
std::vector<EventState> event_states();

// Calls on_change with every later state change, in the order of the sends.
// Returns an id (never 0) for event_unwatch.
guint event_watch(std::function<void(const EventState&)> on_change);
void event_unwatch(guint watch);

}  // namespace camplatform
