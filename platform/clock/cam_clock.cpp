/*
 * Answers time queries from GLib's clocks or from a pair of simulated counters, as one shared flag
 * decides at each call. Simulation has to be switched on before advancing has an effect.
 * Formatting depends only on its arguments, not on that flag.
 */
#include "platform/clock/cam_clock.h"

#include <algorithm>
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
  // The flag is set last, so a thread that sees it also sees the new start times.
  g_simulated = true;
}

void cam_clock_advance_us(gint64 delta_us) {
  if (!g_simulated) return;
  g_sim_realtime += delta_us;
  g_sim_monotonic += delta_us;
}

void cam_clock_use_real(void) { g_simulated = false; }

gboolean cam_clock_is_simulated(void) { return g_simulated ? TRUE : FALSE; }

std::string cam_clock_iso8601_utc(gint64 us, int fraction_digits) {
  gint64 secs = us / G_USEC_PER_SEC;
  gint64 rest = us % G_USEC_PER_SEC;
  // Division rounds towards zero; for -1 this turns second 0, rest -1 into second -1, rest 999999.
  if (rest < 0) {
    rest += G_USEC_PER_SEC;
    --secs;
  }
  GDateTime* t = g_date_time_new_from_unix_utc(secs);
  if (!t) return "";
  gchar* text = g_date_time_format(t, "%Y-%m-%dT%H:%M:%S");
  g_date_time_unref(t);
  if (!text) return "";
  std::string out = text;
  g_free(text);
  const int digits = std::clamp(fraction_digits, 0, 6);
  if (digits > 0) {
    char fraction[8];
    g_snprintf(fraction, sizeof fraction, "%06" G_GINT64_FORMAT, rest);
    out += '.';
    // The six padded digits are cut, not rounded: 250999 with three digits gives "250".
    out.append(fraction, static_cast<size_t>(digits));
  }
  return out + 'Z';
}
