/*
 * Keeps waiting messages in two lines under one mutex: a queue for alarm messages and a map with
 * one message per topic for the rest. put checks the payload's size, then the bounds of the line
 * the message goes to, and refuses what does not fit instead of pushing out what waits; take
 * empties the queue before it turns to the map. Sizes are payload plus topic bytes, and what put
 * adds take has to subtract again.
 */
#include "ward/ward_inbox.h"

#include <cstring>

#include "ward/ward_rooms.h"

namespace ward {

bool urgent_topic(const std::string& topic) {
  auto ends = [&](const char* s) {
    const size_t n = strlen(s);
    return topic.size() >= n && topic.compare(topic.size() - n, n, s) == 0;
  };
  return topic.find("/event/") != std::string::npos || ends("/status") || ends("/ack");
}

std::string Inbox::camera_of(const std::string& topic) const {
  // m_prefix ends with a slash. With "w3/" and w3/cam1/info the next slash is at 7, so 7 - 3 = 4
  // characters give "cam1". A topic outside the prefix gives "", and all such topics share one
  // count.
  if (topic.compare(0, m_prefix.size(), m_prefix) != 0) return "";
  return topic.substr(m_prefix.size(), topic.find('/', m_prefix.size()) - m_prefix.size());
}

bool Inbox::put(Message m) {
  const bool snapshot = m.topic.size() >= 9 && m.topic.compare(m.topic.size() - 9, 9, "/snapshot") == 0;
  const size_t size = m.payload.size() + m.topic.size();
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m.payload.size() > (snapshot ? kMaxSnapshotPayload : kMaxJsonPayload)) {
    ++m_dropped.too_large;
    return false;
  }
  if (urgent_topic(m.topic)) {
    size_t& n = m_urgent_per_camera[camera_of(m.topic)];
    if (n >= kMaxUrgentPerCamera) {
      ++m_dropped.over_camera;
      return false;
    }
    if (m_urgent_bytes + size > kMaxUrgentBytes) {
      ++m_dropped.over_total;
      return false;
    }
    ++n;
    m_urgent_bytes += size;
    m_urgent.push_back(std::move(m));
    return true;
  }
  auto it = m_latest.find(m.topic);
  // The topic's bytes are counted already, so only the payload's change; its place in
  // m_latest_order stays, and frequent updates do not cost a topic its turn.
  if (it != m_latest.end()) {
    // The newer state replaces the one not taken yet.
    m_latest_bytes = m_latest_bytes - it->second.payload.size() + m.payload.size();
    it->second = std::move(m);
    return true;
  }
  if (m_latest.size() >= kMaxLatestTopics || m_latest_bytes + size > kMaxLatestBytes) {
    ++m_dropped.over_total;
    return false;
  }
  m_latest_bytes += size;
  m_latest_order.push_back(m.topic);
  m_latest.emplace(m.topic, std::move(m));
  return true;
}

std::vector<Message> Inbox::take(size_t max, bool& more_left) {
  std::vector<Message> out;
  std::lock_guard<std::mutex> lock(m_mutex);
  while (out.size() < max && !m_urgent.empty()) {
    Message& m = m_urgent.front();
    // The sizes and the camera are read before the message is moved out, as its strings cannot be
    // relied on afterwards.
    m_urgent_bytes -= m.payload.size() + m.topic.size();
    auto c = m_urgent_per_camera.find(camera_of(m.topic));
    if (c != m_urgent_per_camera.end() && --c->second == 0) m_urgent_per_camera.erase(c);
    out.push_back(std::move(m));
    m_urgent.pop_front();
  }
  while (out.size() < max && !m_latest_order.empty()) {
    auto it = m_latest.find(m_latest_order.front());
    m_latest_order.pop_front();
    if (it == m_latest.end()) continue;
    m_latest_bytes -= it->second.payload.size() + it->second.topic.size();
    out.push_back(std::move(it->second));
    m_latest.erase(it);
  }
  more_left = !m_urgent.empty() || !m_latest_order.empty();
  return out;
}

Inbox::Dropped Inbox::dropped() {
  std::lock_guard<std::mutex> lock(m_mutex);
  const Dropped d = m_dropped;
  m_dropped = {};
  return d;
}

size_t Inbox::bytes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_urgent_bytes + m_latest_bytes;
}

}  // namespace ward
