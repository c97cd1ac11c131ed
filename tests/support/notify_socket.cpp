/*
 * Plays the receiving side of a notification socket, one datagram per read. next() also appends
 * what it reads to m_seen, which count() searches, so messages still queued in the socket are not
 * counted.
 */
#include "tests/support/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace ostrel_test {

NotifySocket::NotifySocket() : m_path(m_dir.file("notify")) {
  m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  EXPECT_LT(m_path.size(), sizeof addr.sun_path) << m_path;
  strncpy(addr.sun_path, m_path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
}

NotifySocket::~NotifySocket() {
  if (m_fd >= 0) close(m_fd);
}

std::optional<std::string> NotifySocket::next(std::chrono::milliseconds timeout) {
  pollfd p{m_fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char buf[4096];
  const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  std::string message(buf, static_cast<size_t>(n));
  m_seen += message;
  // Keeps the last line of one message apart from the first line of the next.
  if (m_seen.empty() || m_seen.back() != '\n') m_seen += '\n';
  return message;
}

bool NotifySocket::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each round gets only the time left, so unrelated messages cannot prolong the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto m = next(left);
    if (!m) return false;
    // The added newlines make this a whole-line match: "READY=1" is not found in "READY=10".
    if (("\n" + *m + "\n").find("\n" + text + "\n") != std::string::npos) return true;
  }
}

int NotifySocket::count(const std::string& text) const {
  int n = 0;
  const std::string seen = "\n" + m_seen;
  // Steps on by one character, not past the match, because the newline ending one line also starts
  // the next.
  for (size_t at = seen.find("\n" + text + "\n"); at != std::string::npos; at = seen.find("\n" + text + "\n", at + 1))
    ++n;
  return n;
}

}  // namespace ostrel_test
