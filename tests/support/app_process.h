// Runs build/ostrel as a child process with a device profile of the test's
// own, collecting what it logs on standard error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel_test {

// A free TCP port on the loopback interface (bound and released).
int free_loopback_port();

class AppProcess {
 public:
  // profile_path: JSON device profile handed over in CAM_DEVICE_PROFILE
  // (none when empty); args: the arguments; env: "NAME=VALUE" settings of
  // the child's environment besides the test's own.
  AppProcess(const std::string& executable, const std::string& profile_path,
             const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {});
  ~AppProcess();  // kills the process if it still runs
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  // Waits until a logged line contains text; false on timeout or exit.
  bool wait_for_line(const std::string& text, std::chrono::milliseconds timeout);
  // Sends a signal.
  void signal(int signo);
  // Waits for the exit; the exit code, or -1000 - signal, or -2000 on timeout.
  int wait_exit(std::chrono::milliseconds timeout);
  std::string output();
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  int m_stderr = -1;
  bool m_exited = false;
  int m_status = 0;
  std::mutex m_mutex;
  std::string m_output;
  std::thread m_reader;
};

}  // namespace ostrel_test
