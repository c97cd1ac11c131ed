#include "platform/clock/cam_clock.h"

#include <atomic>

namespace {
std::atomic<bool> g_simulated{false};
std::atomic<gint64> g_sim_realtime{0};
std::atomic<gint64> g_sim_monotonic{0};
}  // namespace

gint64 cam_clock_realtime_us(void) {
  return g_simulated ? g_sim_realtime.load() : g_get_real_time();
}

gint64 cam_clock_monotonic_us(void) {
  return g_simulated ? g_sim_monotonic.load() : g_get_monotonic_time();
}

void cam_clock_simulate(gint64 start_realtime_us) {
  g_sim_realtime = start_realtime_us;
  g_sim_monotonic = 0;
  g_simulated = true;
}

void cam_clock_advance_us(gint64 delta_us) {
  if (!g_simulated) return;
  g_sim_realtime += delta_us;
  g_sim_monotonic += delta_us;
}

void cam_clock_use_real(void) { g_simulated = false; }

gboolean cam_clock_is_simulated(void) { return g_simulated ? TRUE : FALSE; }
