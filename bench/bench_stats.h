// Timing helpers shared by the benchmarks.
#pragma once

#include <glib.h>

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

}  // namespace bench
