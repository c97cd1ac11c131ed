// The host's system log. The application logs with openlog/syslog/closelog
// as on the camera; on the host every line is also written to standard error
// and can be captured by tests.
#pragma once

#include <string>
#include <vector>

namespace camplatform {

struct LogLine {
  int priority;  // LOG_ERR, LOG_INFO, ...
  std::string text;
};

// Starts keeping every logged line (clearing what was kept before).
void log_capture_start();
// Stops keeping lines and returns those logged since log_capture_start.
std::vector<LogLine> log_capture_stop();
// The lines kept so far, without stopping.
std::vector<LogLine> log_captured();
// True when a captured line at the given priority contains text.
bool log_contains(int priority, const std::string& text);
// Silences the copy on standard error (for noisy tests and benchmarks).
void log_set_stderr(bool on);

}  // namespace camplatform
