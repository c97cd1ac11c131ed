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
#include <map>
#include <mutex>
#include <thread>

namespace camplatform {
namespace {

constexpr size_t kMaxQueued = 10000;

// Lines of a file: a partial last line counts as one (it is ended before the
// next line is written).
std::uint64_t whole_lines(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // not a file of lines (a device, a folder)
    close(fd);
    return 0;
  }
  std::uint64_t lines = 0;
  char buf[65536];
  char last = '\n';
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    last = buf[n - 1];
  }
  close(fd);
  return lines + (last != '\n' ? 1 : 0);
}

// Where each whole line of a file starts, read on demand as the file grows.
class LineIndex {
 public:
  // Brings the index up to the file's end; false when it cannot be read.
  bool refresh(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      m_starts.clear();
      m_end = 0;
      return errno == ENOENT;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return false;
    }
    if (static_cast<std::uint64_t>(st.st_size) < m_end || st.st_ino != m_inode) {  // replaced or cut
      m_starts.clear();
      m_end = 0;
      m_inode = st.st_ino;
    }
    char buf[65536];
    std::uint64_t at = m_end;
    std::uint64_t line_start = m_end;
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(at))) > 0) {
      for (ssize_t i = 0; i < n; ++i)
        if (buf[i] == '\n') {
          m_starts.push_back(line_start);
          line_start = at + static_cast<std::uint64_t>(i) + 1;
        }
      at += static_cast<std::uint64_t>(n);
    }
    m_end = line_start;  // a line still being written is read next time
    close(fd);
    return true;
  }
  std::uint64_t count() const { return m_starts.size(); }
  // The text of line id (1-based), without its newline.
  std::string line(const std::string& path, std::uint64_t id) const {
    const std::uint64_t start = m_starts[id - 1];
    const std::uint64_t end = id < m_starts.size() ? m_starts[id] : m_end;
    std::string text(end - start, '\0');
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const ssize_t n = pread(fd, text.data(), text.size(), static_cast<off_t>(start));
    close(fd);
    if (n != static_cast<ssize_t>(text.size())) return {};
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  std::vector<std::uint64_t> m_starts;
  std::uint64_t m_end = 0;
  ino_t m_inode = 0;
};

std::mutex g_index_mutex;
std::map<std::string, LineIndex> g_indexes;

struct Line {
  std::string path;
  std::string text;
};

// Lives until the process ends; its thread is never joined.
class LogWriter {
 public:
  std::uint64_t append(const std::string& path, const std::string& text) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_queue.size() >= kMaxQueued) {
      if (!m_dropping) syslog(LOG_ERR, "event log %s: writing is too slow, dropping lines", path.c_str());
      m_dropping = true;
      return 0;
    }
    m_dropping = false;
    const std::uint64_t id = next_id_locked(path);
    m_next_id[path] = id + 1;
    m_queue.push_back({path, text});
    m_cv.notify_all();
    return id;
  }

  std::uint64_t next_id(const std::string& path) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return next_id_locked(path);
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
    m_fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0) {
      failed(path, "cannot be opened", errno);
      return false;
    }
    // A line cut off by a crash is ended, so that it stays one (unreadable)
    // line and the next line stays whole; the line count includes it.
    struct stat st;
    char last = '\n';
    if (fstat(m_fd, &st) == 0 && st.st_size > 0 && pread(m_fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
      ssize_t ignored = write(m_fd, "\n", 1);
      (void)ignored;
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

  // The lines in the file (counted once per run) plus those queued.
  std::uint64_t next_id_locked(const std::string& path) {
    auto it = m_next_id.find(path);
    if (it != m_next_id.end()) return it->second;
    const std::uint64_t id = whole_lines(path) + 1;
    m_next_id[path] = id;
    return id;
  }

  std::mutex m_mutex;
  std::map<std::string, std::uint64_t> m_next_id;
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

std::uint64_t event_log_append(const std::string& path, const std::string& line) { return writer().append(path, line); }

std::uint64_t event_log_next_id(const std::string& path) { return writer().next_id(path); }

std::vector<EventLogLine> event_log_read(const std::string& path, std::uint64_t before, std::size_t limit,
                                         bool& more) {
  std::lock_guard<std::mutex> lock(g_index_mutex);
  LineIndex& index = g_indexes[path];
  std::vector<EventLogLine> out;
  more = false;
  if (!index.refresh(path)) return out;
  std::uint64_t id = before == 0 || before > index.count() + 1 ? index.count() : before - 1;
  for (; id >= 1 && out.size() < limit; --id) out.push_back({id, index.line(path, id)});
  more = id >= 1;
  return out;
}

bool event_log_read_after(const std::string& path, std::uint64_t after, std::size_t limit,
                          std::vector<EventLogLine>& out) {
  std::lock_guard<std::mutex> lock(g_index_mutex);
  LineIndex& index = g_indexes[path];
  out.clear();
  if (!index.refresh(path) || after > index.count() || index.count() - after > limit) return false;
  for (std::uint64_t id = after + 1; id <= index.count(); ++id) out.push_back({id, index.line(path, id)});
  return true;
}

bool event_log_flush(int timeout_ms) { return writer().flush(timeout_ms); }

}  // namespace camplatform
