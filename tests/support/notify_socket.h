// A service manager's notification socket (what systemd hands over in
// NOTIFY_SOCKET), for tests of what a program tells it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/test_support.h"

namespace ostrel_test {

class NotifySocket {
 public:
  NotifySocket();  // a datagram socket bound in a fresh folder
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The setting for the program's environment: "NOTIFY_SOCKET=PATH".
  std::string env() const { return "NOTIFY_SOCKET=" + m_path; }
  // The next message, or nothing within timeout.
  std::optional<std::string> next(std::chrono::milliseconds timeout);
  // Reads messages until one holds the line text ("READY=1"); false on
  // timeout. Every message read is counted in count().
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout);
  // How many messages read so far held the line text.
  int count(const std::string& text) const;

 private:
  TempDir m_dir{"notify"};
  std::string m_path;
  int m_fd = -1;
  std::string m_seen;  // every line read, one per line
};

}  // namespace ostrel_test
