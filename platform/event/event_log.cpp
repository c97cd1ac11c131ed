#include "platform/event/event_log.h"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace camplatform {
namespace {

constexpr size_t kMaxQueued = 10000;

struct Line {
  std::string path;
  std::string text;
};

// Lives until the process ends; its thread is never joined.
class LogWriter {
 public:
  void append(const std::string& path, const std::string& text) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_queue.size() >= kMaxQueued) {
      if (!m_dropping) syslog(LOG_ERR, "event log %s: writing is too slow, dropping lines", path.c_str());
      m_dropping = true;
      return;
    }
    m_dropping = false;
    m_queue.push_back({path, text});
    m_cv.notify_all();
  }

  bool flush(int timeout_ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return m_queue.empty() && !m_busy; });
  }

  void start() {
    std::thread([this] { run(); }).detach();
  }

 private:
  void run() {
    for (;;) {
      Line line;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return !m_queue.empty(); });
        line = std::move(m_queue.front());
        m_queue.pop_front();
        m_busy = true;
      }
      write_line(line);
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_busy = false;
      }
      m_cv.notify_all();
    }
  }

  bool open_for(const std::string& path) {
    if (m_fd >= 0 && path == m_path) return true;
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    m_path = path;
    gchar* dir = g_path_get_dirname(path.c_str());
    g_mkdir_with_parents(dir, 0700);
    g_free(dir);
    m_fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0) {
      failed(path, "cannot be opened", errno);
      return false;
    }
    return true;
  }

  void failed(const std::string& path, const char* what, int err) {
    // One message per kind of failure, not one per line.
    std::string text = path + " " + what + ": " + strerror(err);
    if (!m_failing || text != m_lastFailure) syslog(LOG_ERR, "event log %s", text.c_str());
    m_failing = true;
    m_lastFailure = text;
  }

  void write_line(const Line& line) {
    if (!open_for(line.path)) return;
    std::string text = line.text + "\n";
    struct stat st;
    const bool sized = fstat(m_fd, &st) == 0;
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(m_fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : ENOSPC;
        // A part of a line would spoil the next one: cut it off again, or
        // at least end it so that the lines after it stay readable.
        if (done > 0 && !(sized && ftruncate(m_fd, st.st_size) == 0)) {
          ssize_t ignored = write(m_fd, "\n", 1);
          (void)ignored;
        }
        failed(line.path, "cannot be written", err);
        close(m_fd);
        m_fd = -1;  // opened again for the next line
        return;
      }
      done += static_cast<size_t>(n);
    }
    if (fdatasync(m_fd) != 0 && errno != EINVAL) {
      failed(line.path, "cannot be synchronised", errno);
      return;
    }
    if (m_failing) syslog(LOG_INFO, "event log %s is written again", line.path.c_str());
    m_failing = false;
  }

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<Line> m_queue;
  bool m_busy = false;
  bool m_dropping = false;
  // Writer thread only:
  int m_fd = -1;
  std::string m_path;
  bool m_failing = false;
  std::string m_lastFailure;
};

LogWriter& writer() {
  static LogWriter* w = [] {
    auto* created = new LogWriter();
    created->start();
    // Lines of the last moments are on disk before the process ends.
    std::atexit([] { writer().flush(2000); });
    return created;
  }();
  return *w;
}

}  // namespace

void event_log_append(const std::string& path, const std::string& line) { writer().append(path, line); }

bool event_log_flush(int timeout_ms) { return writer().flush(timeout_ms); }

}  // namespace camplatform
