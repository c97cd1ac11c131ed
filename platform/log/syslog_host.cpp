// Host stand-in for the camera's system log. These definitions take the
// place of the C library's openlog/syslog/closelog in the executables: each
// line goes to standard error, to the capture buffer of tests when one is
// open, and to the host's own syslog daemon when there is one.
#include <dlfcn.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/log/cam_log.h"

namespace {

std::mutex g_mutex;
std::string g_ident = "ostrel";
int g_option = 0;
int g_facility = LOG_USER;
bool g_capturing = false;
bool g_stderr = true;
std::vector<camplatform::LogLine> g_lines;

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
using real_vsyslog_t = void (*)(int, const char*, va_list);
using real_closelog_t = void (*)();

bool host_daemon() {
  static const bool present = access("/dev/log", W_OK) == 0;
  return present;
}

void emit(int pri, const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char buf[4096];
  vsnprintf(buf, sizeof buf, fmt, ap);
  std::string text = buf;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_capturing) g_lines.push_back({LOG_PRI(pri), text});
    if (g_stderr) {
      std::string line = g_ident + "[" + std::to_string(getpid()) + "] " + level_name(pri) + ": " + text;
      while (!line.empty() && line.back() == '\n') line.pop_back();
      line += '\n';
      fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  if (host_daemon()) {
    static auto real = reinterpret_cast<real_vsyslog_t>(dlsym(RTLD_NEXT, "vsyslog"));
    if (real) real(pri, fmt, copy);
  }
  va_end(copy);
}

}  // namespace

extern "C" {

void openlog(const char* ident, int option, int facility) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_ident = ident ? ident : "";
    g_option = option;
    g_facility = facility;
  }
  if (host_daemon()) {
    static auto real = reinterpret_cast<real_openlog_t>(dlsym(RTLD_NEXT, "openlog"));
    // LOG_CONS would write to the host's console when the daemon is gone.
    if (real) real(ident, option & ~LOG_CONS, facility);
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
