// The station's metrics (GET /metrics, Prometheus text): each described
// once, in the table of ward_metrics.cpp.
#pragma once

#include <glib.h>

#include <cstdint>
#include <string>

#include "ward/ward_rooms.h"

namespace ward {

struct MessageCounts {
  std::uint64_t taken = 0;    // broker messages applied to the rooms
  std::uint64_t refused = 0;  // broker messages ignored (ward.md: what does not fit)
};

// The exposition text at now_us (station time).
std::string metrics_text(const Rooms& rooms, const MessageCounts& messages, bool broker_connected, gint64 now_us);

}  // namespace ward
