/*
 * Narrows the event bus to display name and active flag: a snapshot is copied state by state, and
 * a watch is a bus subscription whose id is returned unchanged.
 */
#include "platform/event/event_host.h"

#include "platform/event/event_bus.h"

namespace camplatform {

std::vector<EventState> event_states() {
  std::vector<EventState> states;
  for (const EventChange& c : event_bus_snapshot()) states.push_back({c.name, c.active});
  return states;
}

guint event_watch(std::function<void(const EventState&)> on_change) {
  return event_bus_subscribe(
      [on_change = std::move(on_change)](const EventChange& c) { on_change(EventState{c.name, c.active}); });
}

void event_unwatch(guint watch) { event_bus_unsubscribe(watch); }

}  // namespace camplatform
