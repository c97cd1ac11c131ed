/* The platform's clock. Scene time (when something was seen, how long a bed
 * has been empty, when an event changed) is read from cam_clock_realtime_us:
 * the wall clock on a running camera, a simulated clock in tests and replays.
 * Work time (how long a cycle took) is read from cam_clock_monotonic_us. */
#pragma once
#include <glib.h>

G_BEGIN_DECLS

/* Microseconds since the Unix epoch: wall clock, or the simulated time. */
gint64 cam_clock_realtime_us(void);
/* Microseconds of a monotonic clock: real, or the simulated one. */
gint64 cam_clock_monotonic_us(void);

/* Switches both clocks to simulated time starting at start_realtime_us. */
void cam_clock_simulate(gint64 start_realtime_us);
/* Moves the simulated clocks forward. No effect on the real clocks. */
void cam_clock_advance_us(gint64 delta_us);
/* Back to the real clocks. */
void cam_clock_use_real(void);
gboolean cam_clock_is_simulated(void);

G_END_DECLS

#ifdef __cplusplus
#include <chrono>
#include <string>

/* A time of microseconds since the Unix epoch as ISO 8601 in UTC with
 * fraction_digits (0 to 6) digits of the second, truncated:
 * "2026-12-18T10:41:07.250Z". Empty for a time GLib cannot represent. */
std::string cam_clock_iso8601_utc(gint64 us, int fraction_digits = 6);
/* Scene time as a system clock time point. */
inline std::chrono::system_clock::time_point cam_clock_now() {
  return std::chrono::system_clock::time_point(std::chrono::microseconds(cam_clock_realtime_us()));
}
#endif
