/*
 * Starts a program with fork and exec and ties its standard error to a pipe, which a reader thread
 * drains into one string. m_mutex guards that string; the exit flag and status are not touched by
 * the reader and need no lock. Once the child is reaped, the reader is joined before the result is
 * given, so that the last lines written are in the string too.
 */
#include "tests/support/app_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace ostrel_test {

int free_loopback_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick an unused port; getsockname below reads back which one.
  addr.sin_port = 0;
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(s);
  return port;
}

AppProcess::AppProcess(const std::string& executable, const std::string& profile_path,
                       const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // Everything the child needs is made before the fork.
  std::vector<char*> argv{const_cast<char*>(executable.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> settings = env;
  if (!profile_path.empty()) settings.push_back("CAM_DEVICE_PROFILE=" + profile_path);
  int fds[2];
  if (pipe(fds) != 0) return;
  m_pid = fork();
  if (m_pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    for (auto& s : settings) putenv(s.data());
    execv(executable.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers that the
    // child copied from the test.
    _exit(127);
  }
  // The reader sees end of file only when every write end is closed, this one included.
  close(fds[1]);
  m_stderr = fds[0];
  m_reader = std::thread([this] {
    char buf[4096];
    ssize_t n;
    while ((n = read(m_stderr, buf, sizeof buf)) > 0) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_output.append(buf, static_cast<size_t>(n));
    }
  });
}

AppProcess::~AppProcess() {
  // The order matters: the child's death closes its end of the pipe, which ends the reader's loop
  // and lets join return, and only then may the descriptor be closed.
  if (m_pid > 0 && !m_exited) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  if (m_reader.joinable()) m_reader.join();
  if (m_stderr >= 0) close(m_stderr);
}

bool AppProcess::wait_for_line(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_output.find(text) != std::string::npos) return true;
    }
    // A child can be reaped only once, so m_exited keeps later calls from waiting for, or
    // signalling, a pid that the system may have reused.
    if (!m_exited && waitpid(m_pid, &m_status, WNOHANG) == m_pid) m_exited = true;
    if (m_exited) {
      if (m_reader.joinable()) m_reader.join();
      std::lock_guard<std::mutex> lock(m_mutex);
      return m_output.find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void AppProcess::signal(int signo) {
  if (m_pid > 0 && !m_exited) kill(m_pid, signo);
}

int AppProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!m_exited) {
    if (waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
      m_exited = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return -2000;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (m_reader.joinable()) m_reader.join();
  // Exit code 3 gives 3; death by SIGKILL (9) gives -1009.
  if (WIFEXITED(m_status)) return WEXITSTATUS(m_status);
  if (WIFSIGNALED(m_status)) return -1000 - WTERMSIG(m_status);
  return -3000;
}

std::string AppProcess::output() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_output;
}

}  // namespace ostrel_test
