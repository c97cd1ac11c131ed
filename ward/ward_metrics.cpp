/*
 * Turns the state of the rooms into Prometheus text in two steps: one pass over all rooms and
 * alarms fills a Facts, then each row of a table reads its value from it. Nothing is kept between
 * calls, so the gauges are counted afresh each time, while the message counters and the broker's
 * state are handed in by the caller.
 */
#include "ward/ward_metrics.h"

#include <algorithm>
#include <functional>

#include "platform/http/http_metrics.h"

namespace ward {
namespace {

using camplatform::MetricInfo;
using camplatform::MetricType;

// What the table's values are read from.
struct Facts {
  std::size_t rooms = 0, online = 0, open = 0, unacknowledged = 0, escalated = 0;
  double oldest_unacknowledged_s = 0;
  MessageCounts messages;
  bool broker = false;
};

// Name, type, help and the way to read the value stand together, so a new metric is one row here,
// plus a field in Facts if its value is not there yet.
struct StationMetric {
  MetricInfo info;
  std::function<double(const Facts&)> value;
};

// The order of the rows is the order of the output.
const StationMetric kMetrics[] = {
    {{"ostrel_ward_rooms", MetricType::kGauge, "Rooms the station knows (seen, or listed in its configuration)"},
     [](const Facts& f) { return double(f.rooms); }},
    {{"ostrel_ward_rooms_online", MetricType::kGauge, "Rooms whose camera is connected to the broker"},
     [](const Facts& f) { return double(f.online); }},
    {{"ostrel_ward_alarms_open", MetricType::kGauge, "Open alarms: active, or ended and not acknowledged"},
     [](const Facts& f) { return double(f.open); }},
    {{"ostrel_ward_alarms_unacknowledged", MetricType::kGauge, "Open alarms no nurse has acknowledged"},
     [](const Facts& f) { return double(f.unacknowledged); }},
    {{"ostrel_ward_alarms_escalated", MetricType::kGauge, "Unacknowledged alarms that have escalated"},
     [](const Facts& f) { return double(f.escalated); }},
    {{"ostrel_ward_alarm_oldest_unacknowledged_seconds", MetricType::kGauge,
      "Age of the oldest unacknowledged alarm (0 when there is none)"},
     [](const Facts& f) { return f.oldest_unacknowledged_s; }},
    {{"ostrel_ward_messages_taken_total", MetricType::kCounter, "Broker messages the station took"},
     [](const Facts& f) { return double(f.messages.taken); }},
    {{"ostrel_ward_messages_refused_total", MetricType::kCounter,
      "Broker messages the station ignored (malformed, too large, unknown topics)"},
     [](const Facts& f) { return double(f.messages.refused); }},
    {{"ostrel_ward_broker_connected", MetricType::kGauge, "1 while the station is connected to the ward's broker"},
     [](const Facts& f) { return f.broker ? 1.0 : 0.0; }},
};

}  // namespace

std::string metrics_text(const Rooms& rooms, const MessageCounts& messages, bool broker_connected, gint64 now_us) {
  Facts f;
  f.messages = messages;
  f.broker = broker_connected;
  for (const auto& [id, room] : rooms.all()) {
    ++f.rooms;
    if (room.online) ++f.online;
    for (const Alarm& a : room.alarms) {
      // The early exits nest the counts: open is at least unacknowledged, and that at least
      // escalated. An acknowledged alarm that had escalated counts as open only.
      if (!a.open()) continue;
      ++f.open;
      if (a.ack) continue;
      ++f.unacknowledged;
      if (a.escalated) ++f.escalated;
      // Starting from 0 gives 0 when no alarm waits, and also drops a negative age if since_us
      // lies after now_us. An alarm 1,500,000 µs old gives 1.5.
      f.oldest_unacknowledged_s = std::max(f.oldest_unacknowledged_s, double(now_us - a.since_us) / G_USEC_PER_SEC);
    }
  }
  camplatform::MetricsText out;
  for (const StationMetric& m : kMetrics) {
    // The family's description goes out before its single sample.
    out.family(m.info);
    out.sample(m.value(f));
  }
  return out.text();
}

}  // namespace ward
