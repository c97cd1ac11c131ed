#include "platform/event/alarm_snapshot.h"

#include <syslog.h>

#include <string>

#include "platform/clock/cam_clock.h"
#include "platform/device/device_profile.h"
#include "platform/event/mqtt_bridge.h"
#include "platform/overlay/overlay_frames.h"

namespace camplatform {
namespace {

// A picture composited later than this after the alarm no longer shows it.
constexpr gint64 kWaitUs = 10 * G_USEC_PER_SEC;

bool g_pending = false;
gint64 g_since_us = 0;
unsigned g_listener = 0;

void on_picture(int) {
  if (!g_pending) return;
  overlay_frames::Picture pic;
  if (overlay_frames::latest_anonymized_jpeg(kSnapshotWidth, pic) && pic.time_us >= g_since_us) {
    g_pending = false;
    mqtt_bridge_publish_other("snapshot", std::string(pic.jpeg->begin(), pic.jpeg->end()),
                              device_profile_or_exit().mqtt.snapshot_expiry_s);
    return;
  }
  if (cam_clock_realtime_us() - g_since_us > kWaitUs) {
    g_pending = false;
    syslog(LOG_WARNING, "event service: no anonymized picture within %d s of the alarm; no snapshot sent (no video)",
           static_cast<int>(kWaitUs / G_USEC_PER_SEC));
  }
}

}  // namespace

void alarm_snapshot_alarm_started(gint64 time_us) {
  if (!mqtt_bridge_running()) return;
  if (!g_listener) g_listener = overlay_frames::add_listener(on_picture);
  g_pending = true;
  g_since_us = time_us;
  // Drawn for the snapshot when no stream is drawn anonymized anyway.
  overlay_frames::want_anonymized_picture();
}

}  // namespace camplatform
