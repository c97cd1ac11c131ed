// Timing helpers shared by the benchmarks.
#pragma once

#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <type_traits>
#include <vector>

namespace bench {

inline double now_ms() { return static_cast<double>(g_get_monotonic_time()) / 1000.0; }

// The median; the mean of the middle two for an even count, 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Median milliseconds of runs calls of fn(i).
template <typename Fn>
double timed(int runs, Fn&& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const double a = now_ms();
    if constexpr (std::is_invocable_v<Fn, int>)
      fn(i);
    else
      fn();
    t.push_back(now_ms() - a);
  }
  return median(t);
}

// Runs this program again once per compute-thread count ("1", then "2"),
// the count as its only argument: the count is fixed when the inference
// service starts, so each needs a process of its own. 0 when every run
// exited with 0.
inline int run_per_thread_count(const char* argv0) {
  int rc = 0;
  for (const char* threads : {"1", "2"}) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      execl("/proc/self/exe", argv0, threads, static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
  }
  return rc;
}

}  // namespace bench
