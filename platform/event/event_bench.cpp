// How long one event send takes on the main loop's thread: with no broker,
// with a broker that accepts and never answers, and with a real broker.
//   cmake --build build --target bench_events && build/bench_events
#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/device/device_profile.h"
#include "platform/event/cam_event.h"
#include "platform/event/event_log.h"
#include "platform/event/test_broker.h"
#include "platform/log/cam_log.h"

namespace {

// Returns the median rather than the mean, so a few slow sends hardly move the figure; n must be
// at least 1, as an empty vector has no middle element.
double median_send_us(CamEventHandler* h, guint id, int n) {
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    CamEventKeyValueSet* set = cam_event_key_value_set_new();
    // The state flips at every send, starting with true for i = 0, so each send carries a change.
    gboolean active = i % 2 == 0;
    cam_event_key_value_set_add_key_value(set, "active", nullptr, &active, CAM_VALUE_TYPE_BOOL, nullptr);
    // The timed span covers making the event and sending it; building the key-value set and
    // freeing both stay outside.
    const auto t0 = std::chrono::steady_clock::now();
    CamEvent* ev = cam_event_new2(set, nullptr);
    cam_event_handler_send_event(h, id, ev, nullptr);
    const auto t1 = std::chrono::steady_clock::now();
    cam_event_free(ev);
    cam_event_key_value_set_free(set);
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  // With n = 2000 this is index 1000, the upper of the two middle values.
  return us[us.size() / 2];
}

guint declare(CamEventHandler* h) {
  CamEventKeyValueSet* set = cam_event_key_value_set_new();
  gboolean initial = FALSE;
  // Each entry is a key, a namespace, a value and its type; the nullptr at the end closes the
  // list.
  cam_event_key_value_set_add_key_values(set, nullptr, "topic0", "tnscam", "AppPlatform", CAM_VALUE_TYPE_STRING,
                                         "topic1", "tnscam", "OstrelApplication", CAM_VALUE_TYPE_STRING, "topic2",
                                         "tnscam", "FallDetected", CAM_VALUE_TYPE_STRING, "active", nullptr,
                                         &initial, CAM_VALUE_TYPE_BOOL, nullptr);
  cam_event_key_value_set_mark_as_data(set, "active", nullptr, nullptr);
  guint id = 0;
  cam_event_handler_declare(h, set, FALSE, &id, nullptr, nullptr, nullptr);
  cam_event_key_value_set_free(set);
  return id;
}

void run(const char* what, camplatform::DeviceProfile profile, const std::string& host, int port) {
  // The profile is a copy, so the host and port set here do not reach the caller's next run.
  profile.mqtt.host = host;
  profile.mqtt.port = port;
  camplatform::set_device_profile(profile);
  CamEventHandler* h = cam_event_handler_new();
  const guint id = declare(h);
  const double median = median_send_us(h, id, 2000);
  // Waits up to 10 s for log lines still queued, so that their disk writes do not run into the
  // next measurement.
  camplatform::event_log_flush(10000);
  cam_event_handler_free(h);
  printf("%-28s median %.1f us per send\n", what, median);
}

}  // namespace

int main() {
  camplatform::log_set_stderr(false);
  gchar* tmp = g_dir_make_tmp("ostrel-bench-events-XXXXXX", nullptr);
  const std::string dir = tmp;
  g_free(tmp);
  camplatform::DeviceProfile profile =
      camplatform::parse_device_profile(camplatform::default_device_profile_json(), "(bench)", dir);
  profile.state_dir = dir;

  // An empty host keeps the MQTT bridge from being made, so the port plays no part here.
  run("no broker", profile, "", 1883);
  {
    event_test::SilentListener hung;
    run("broker that never answers", profile, "127.0.0.1", hung.port());
  }
  {
    // The inner block ends the broker object's life before its folder is removed below.
    event_test::Broker broker(dir, event_test::free_port());
    if (broker.start())
      run("mosquitto on loopback", profile, "127.0.0.1", broker.port());
    else
      printf("mosquitto on loopback        not run (mosquitto did not start)\n");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
