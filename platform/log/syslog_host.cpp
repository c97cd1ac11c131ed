// Host stand-in for the camera's system log. These definitions take the
// place of the C library's openlog/syslog/closelog in the executables.
//
// Under systemd (JOURNAL_STREAM names the standard error in use) each line
// is written once to standard error with its priority as a "<N>" prefix,
// which journald reads; the host's syslog socket is left alone, as journald
// listens there too. Elsewhere each line goes to standard error and to the
// host's own syslog daemon when there is one. Lines also go to the capture
// buffer of tests when one is open.
//
// A warning or error that comes again within a minute is not written again:
// the first is, and each minute of repeats is summarised in one line, so a
// fault that recurs every analysis cycle costs two lines a minute, not 120.
#include <dlfcn.h>
#include <glib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/clock/cam_clock.h"
#include "platform/log/cam_log.h"

namespace {

constexpr gint64 kRepeatWindowUs = 60 * G_USEC_PER_SEC;
constexpr size_t kRepeatTableMax = 256;

struct Repeat {
  gint64 window_start;  // start of the minute whose repeats are counted
  gint64 last_seen;
  int count;            // repeats in this minute, not written
};

std::mutex g_mutex;
std::string g_ident = "ostrel";
int g_option = 0;
int g_facility = LOG_USER;
bool g_capturing = false;
bool g_stderr = true;
int g_journal = -1;  // -1: not yet known
std::vector<camplatform::LogLine> g_lines;
std::map<std::string, Repeat> g_repeats;  // key: priority and text
gint64 g_last_sweep = 0;

const char* level_name(int pri) {
  switch (LOG_PRI(pri)) {
    case LOG_EMERG: return "EMERG";
    case LOG_ALERT: return "ALERT";
    case LOG_CRIT: return "CRIT";
    case LOG_ERR: return "ERR";
    case LOG_WARNING: return "WARNING";
    case LOG_NOTICE: return "NOTICE";
    case LOG_INFO: return "INFO";
    default: return "DEBUG";
  }
}

using real_openlog_t = void (*)(const char*, int, int);
using real_syslog_t = void (*)(int, const char*, ...);
using real_closelog_t = void (*)();

// True when standard error is the journal's stream: JOURNAL_STREAM holds
// "device:inode" of the stream systemd connected (systemd.exec(5)).
bool stderr_is_journal() {
  const char* stream = getenv("JOURNAL_STREAM");
  if (!stream || !*stream) return false;
  unsigned long long dev = 0, ino = 0;
  if (sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st;
  if (fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

bool journal() {
  if (g_journal < 0) g_journal = stderr_is_journal() ? 1 : 0;
  return g_journal == 1;
}

bool host_daemon() {
  static const bool present = access("/dev/log", W_OK) == 0;
  return present;
}

// One line out, with g_mutex held.
void write_line(int pri, const std::string& text) {
  if (g_capturing) g_lines.push_back({LOG_PRI(pri), text});
  if (journal()) {
    std::string line = "<" + std::to_string(LOG_PRI(pri)) + ">" + text + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
    return;
  }
  if (g_stderr) {
    std::string line = g_ident + "[" + std::to_string(getpid()) + "] " + level_name(pri) + ": " + text + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
  }
  if (host_daemon()) {
    static auto real = reinterpret_cast<real_syslog_t>(dlsym(RTLD_NEXT, "syslog"));
    if (real) real(pri, "%s", text.c_str());
  }
}

std::string summary(const std::string& text, int count, gint64 span_us) {
  const long long seconds = std::max<gint64>(1, (span_us + G_USEC_PER_SEC / 2) / G_USEC_PER_SEC);
  return text + " [" + std::to_string(count) + (count == 1 ? " more time" : " more times") + " in " +
         std::to_string(seconds) + " s]";
}

// Writes the summaries of repeats that have stopped, with g_mutex held.
void sweep(gint64 now) {
  if (now >= g_last_sweep && now - g_last_sweep < G_USEC_PER_SEC && g_repeats.size() < kRepeatTableMax) return;
  g_last_sweep = now;
  for (auto it = g_repeats.begin(); it != g_repeats.end();) {
    const Repeat& r = it->second;
    const gint64 quiet = now - r.last_seen;
    if (quiet >= 0 && quiet <= kRepeatWindowUs && g_repeats.size() < kRepeatTableMax) {
      ++it;
      continue;
    }
    if (r.count > 0) {
      const int pri = it->first[0];
      write_line(pri, summary(it->first.substr(1), r.count, r.last_seen - r.window_start));
    }
    it = g_repeats.erase(it);
  }
}

void emit(int pri, const char* fmt, va_list ap) {
  char buf[4096];
  vsnprintf(buf, sizeof buf, fmt, ap);
  std::string text = buf;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::lock_guard<std::mutex> lock(g_mutex);
  // The platform clock: in a replay the minute is one of the recording.
  const gint64 now = cam_clock_monotonic_us();
  sweep(now);
  if (LOG_PRI(pri) > LOG_WARNING) {
    write_line(pri, text);
    return;
  }
  const std::string key = std::string(1, static_cast<char>(LOG_PRI(pri))) + text;
  auto it = g_repeats.find(key);
  if (it != g_repeats.end() && now < it->second.last_seen) {  // the clock was switched
    if (it->second.count > 0) write_line(pri, summary(text, it->second.count, it->second.last_seen - it->second.window_start));
    g_repeats.erase(it);
    it = g_repeats.end();
  }
  if (it == g_repeats.end()) {
    g_repeats[key] = Repeat{now, now, 0};
    write_line(pri, text);
    return;
  }
  Repeat& r = it->second;
  r.last_seen = now;
  ++r.count;
  if (now - r.window_start >= kRepeatWindowUs) {
    write_line(pri, summary(text, r.count, now - r.window_start));
    r.count = 0;
    r.window_start = now;
  }
}

}  // namespace

extern "C" {

void openlog(const char* ident, int option, int facility) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_ident = ident ? ident : "";
    g_option = option;
    g_facility = facility;
    g_journal = stderr_is_journal() ? 1 : 0;
  }
  if (host_daemon()) {
    static auto real = reinterpret_cast<real_openlog_t>(dlsym(RTLD_NEXT, "openlog"));
    // LOG_CONS would write to the host's console when the daemon is gone;
    // LOG_PERROR would write each line to standard error a second time.
    if (real) real(ident, option & ~(LOG_CONS | LOG_PERROR), facility);
  }
}

void closelog(void) {
  if (host_daemon()) {
    static auto real = reinterpret_cast<real_closelog_t>(dlsym(RTLD_NEXT, "closelog"));
    if (real) real();
  }
}

void vsyslog(int pri, const char* fmt, va_list ap) { emit(pri, fmt, ap); }

void syslog(int pri, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit(pri, fmt, ap);
  va_end(ap);
}

// Fortified builds call these in place of syslog/vsyslog.
void __syslog_chk(int pri, int, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit(pri, fmt, ap);
  va_end(ap);
}

void __vsyslog_chk(int pri, int, const char* fmt, va_list ap) { emit(pri, fmt, ap); }

}  // extern "C"

namespace camplatform {

void log_capture_start() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_capturing = true;
  g_lines.clear();
  g_repeats.clear();
}

std::vector<LogLine> log_capture_stop() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_capturing = false;
  return std::move(g_lines);
}

std::vector<LogLine> log_captured() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}

bool log_contains(int priority, const std::string& text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const auto& l : g_lines)
    if (l.priority == priority && l.text.find(text) != std::string::npos) return true;
  return false;
}

void log_set_stderr(bool on) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_stderr = on;
}

}  // namespace camplatform
