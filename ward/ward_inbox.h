// What the broker delivered and the main loop has not taken yet, bounded:
// a flood on the broker can neither fill the station's memory nor hold back
// an alarm. Alarm messages (event states, statuses, acknowledgements) wait
// in their order, at most kMaxUrgentPerCamera per camera and kMaxUrgentBytes
// in all; of the rest (info, snapshots, anything else) only the newest
// message of each topic waits, since each one replaces the one before.
// Payloads larger than the station takes are dropped here already. What is
// dropped is counted for the log. put() from any thread; take() and
// dropped() from the main loop.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ward/ward_mqtt.h"

namespace ward {

class Inbox {
 public:
  static constexpr size_t kMaxUrgentPerCamera = 500;
  static constexpr size_t kMaxUrgentBytes = 16u << 20;
  static constexpr size_t kMaxLatestTopics = 8192;
  static constexpr size_t kMaxLatestBytes = 64u << 20;

  explicit Inbox(std::string prefix) : m_prefix(std::move(prefix) + "/") {}

  // False when the message was dropped.
  bool put(Message m);
  // Up to max messages, alarm messages first; more_left says whether any
  // wait still.
  std::vector<Message> take(size_t max, bool& more_left);
  struct Dropped {
    size_t too_large = 0, over_camera = 0, over_total = 0;
    size_t any() const { return too_large + over_camera + over_total; }
  };
  // What was dropped since the last call.
  Dropped dropped();
  size_t bytes() const;

 private:
  std::string camera_of(const std::string& topic) const;

  std::string m_prefix;
  mutable std::mutex m_mutex;
  std::deque<Message> m_urgent;
  size_t m_urgent_bytes = 0;
  std::map<std::string, size_t> m_urgent_per_camera;
  std::map<std::string, Message> m_latest;  // by topic
  std::deque<std::string> m_latest_order;   // topics in the order they first waited
  size_t m_latest_bytes = 0;
  Dropped m_dropped;
};

// An alarm message: an event's state, a status or an acknowledgement.
bool urgent_topic(const std::string& topic);

}  // namespace ward
