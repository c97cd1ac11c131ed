// The camera program over HTTPS with its metrics: a real process on a room
// recording, a real broker, a certificate the test makes, a client that
// trusts only the test's authority, and the metrics read by a parser of
// the exposition format.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "platform/event/test_broker.h"
#include "platform/http/http_test_client.h"
#include "platform/param/cam_param.h"
#include "tests/support/app_process.h"
#include "tests/support/metrics_text.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Starts the built program as a child process on a generated JSON profile and judges it from
// outside, by its HTTP answers, log output and exit code. The fixture supplies ports, certificates
// and paths, and write_profile joins them into the profile, which must exist before the process
// starts. One test follows a full run: prepare the state directory, wait for the listening line,
// poll the metrics until cycles and the broker connection show, then stop it. The other expects
// start-up to fail.
constexpr char kToken[] = "camera-metrics-token-5f2a9c";

// Members are initialised in declaration order, so dir has to stay ahead of the paths and
// certificates derived from it.
struct HttpsFixture : ::testing::Test {
  ostrel_test::TempDir dir{"https"};
  std::string profile = dir.file("profile.json");
  std::string state = dir.file("state");
  std::string token_file = dir.file("metrics-token");
  ostrel_test::TestCertificates certs = ostrel_test::make_test_certificates(dir.path());
  const std::string exe = std::string(OSTREL_BINARY_DIR) + "/ostrel";
  int http_port = ostrel_test::free_loopback_port();
  int https_port = ostrel_test::free_loopback_port();

  // The certificate and token paths are parameters so that a test can name a file that doesn't
  // exist; the key is the fixture's own in both tests. An mqtt_port of 0 leaves the mqtt section
  // out of the profile.
  void write_profile(const std::string& certificate, const std::string& token, int mqtt_port) {
    std::ofstream out(profile);
    out << "{\"state_dir\": \"" << state << "\", \"package_dir\": \"" << ostrel_test::package_dir() << "\","
        << " \"http\": {\"port\": " << http_port << ", \"https_port\": " << https_port << ", \"tls_certificate\": \""
        << certificate << "\", \"tls_key\": \"" << certs.key << "\"},"
        << " \"metrics\": {\"token_file\": \"" << token << "\"},"
        << (mqtt_port ? " \"mqtt\": {\"host\": \"127.0.0.1\", \"port\": " + std::to_string(mqtt_port) + "}," : "")
        << " \"camera_id\": \"room-7\", \"focal_length_um\": 4000, \"inference_threads\": 2,"
        << " \"video\": {\"kind\": \"file\", \"location\": \"" << ostrel_test::testdata("rooms/S3_Fall_01.mp4")
        << "\"}}";
  }

  // An empty argument sends no Authorization header at all, a different case from a header with a
  // wrong token.
  ostrel_test::HttpResponse metrics(const std::string& authorization) {
    ostrel_test::HttpRequest r;
    r.url = "https://127.0.0.1:" + std::to_string(https_port) + "/metrics";
    r.ca_file = certs.ca;
    if (!authorization.empty()) r.headers.emplace_back("Authorization", authorization);
    return ostrel_test::http_fetch(r);
  }
};

TEST_F(HttpsFixture, ServesHttpsRedirectsPlainHttpAndReportsItsCyclesAsMetrics) {
  // The fixture only keeps the error text when it makes the certificates. Checking it first keeps
  // that failure from looking like a start-up failure of the camera.
  ASSERT_EQ(certs.error, "");
  std::ofstream(token_file) << kToken << "\n";
  event_test::Broker broker(dir.path(), event_test::free_port());
  ASSERT_TRUE(broker.start());
  write_profile(certs.certificate, token_file, broker.port());
  // The installer has accepted the licence: the cycle analyses frames.
  ostrel_test::use_test_profile(state);
  CamParam* params = cam_param_new("ostrel", nullptr);
  ASSERT_NE(params, nullptr);
  // Without this, analyse() ends each cycle early with status 408 and no stage times are reported,
  // while the checks below need complete cycles. It is stored before the process starts.
  ASSERT_TRUE(cam_param_add(params, "EulaAccepted", "true", "bool", nullptr));
  cam_param_free(params);

  // A login of the installer's (htdigest: user:realm:md5 of user:realm:password).
  g_autofree gchar* hash = g_compute_checksum_for_string(G_CHECKSUM_MD5, "nurse:ostrel:Night-Shift-42", -1);
  // The realm is part of the hashed text, so it must equal the realm in the server's challenge,
  // checked further down; a digest client would otherwise compute a different hash.
  std::ofstream(state + "/http-credentials") << "nurse:ostrel:" << hash << "\n";

  ostrel_test::AppProcess app(exe, profile);
  ASSERT_TRUE(app.wait_for_line("cam_http: listening on https://127.0.0.1:" + std::to_string(https_port), 120s))
      << app.output();

  // Cycles on the recording and the broker's connection show.
  ostrel_test::ParsedMetrics m;
  // Declared outside the loop so that the failure messages below can print the last page read.
  std::string text;
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < end) {
    const ostrel_test::HttpResponse r = metrics(std::string("Bearer ") + kToken);
    ASSERT_EQ(r.status, 200u) << r.error << r.body;
    text = r.body;
    m = ostrel_test::parse_metrics_text(text);
    // A missing sample counts as 0 cycles or as not connected, so early pages just lead to another
    // poll. Running out of time doesn't fail here; the checks on both values after the loop do
    // that.
    if (m.value("ostrel_cycle_duration_seconds_count").value_or(0) >= 4 && m.value("ostrel_mqtt_connected") == 1) break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(m.errors.empty()) << ::testing::PrintToString(m.errors) << text;
  for (const auto& [family, type] : m.types) EXPECT_TRUE(family.starts_with("ostrel_")) << family;
  const std::map<std::string, std::string> expected_types = {
      {"ostrel_cycle_duration_seconds", "histogram"}, {"ostrel_cycle_stage_seconds_total", "counter"},
      {"ostrel_cycles_incomplete_total", "counter"},  {"ostrel_status_code", "gauge"},
      {"ostrel_event_active", "gauge"},               {"ostrel_video_ok", "gauge"},
      {"ostrel_mqtt_connected", "gauge"}};
  // A family missing from the page yields an empty type here, which fails the comparison.
  for (const auto& [family, type] : expected_types) EXPECT_EQ(m.types[family], type) << family;
  EXPECT_GE(m.value("ostrel_cycle_duration_seconds_count").value_or(0), 4) << text;
  EXPECT_GT(m.value("ostrel_cycle_duration_seconds_sum").value_or(0), 0) << text;
  EXPECT_GT(m.value("ostrel_cycle_stage_seconds_total", {{"stage", "inference_0"}}).value_or(0), 0) << text;
  EXPECT_EQ(m.value("ostrel_video_ok"), 1) << text;
  EXPECT_EQ(m.value("ostrel_mqtt_connected"), 1) << text;
  // These are the four results of choose_cycle_status. A 401 or 408 would mean that the latest
  // cycle stopped early, and a missing sample becomes -1, which isn't in the set.
  EXPECT_TRUE(std::set<double>({200, 502, 503, 600}).count(m.value("ostrel_status_code").value_or(-1))) << text;
  for (const char* event : {"Fall Detected", "Patient Out of Bed", "Video Stream Inaccessible"}) {
    // An absent sample equals neither 0 nor 1, so this also requires a series for an event that
    // isn't active.
    const auto v = m.value("ostrel_event_active", {{"event", event}});
    EXPECT_TRUE(v == 0 || v == 1) << event << "\n" << text;
  }

  // The token or nothing; the page keeps its login over TLS.
  EXPECT_EQ(metrics("").status, 401u);
  // Same length as the real token and different only in the last character, so comparing just the
  // length or a prefix would not be enough to reject it.
  EXPECT_EQ(metrics("Bearer camera-metrics-token-5f2a9d").status, 401u);
  ostrel_test::HttpRequest page;
  page.url = "https://127.0.0.1:" + std::to_string(https_port) + "/app/ostrel/";
  page.ca_file = certs.ca;
  const ostrel_test::HttpResponse login = ostrel_test::http_fetch(page);
  EXPECT_EQ(login.status, 401u) << login.error;
  EXPECT_NE(login.header("www-authenticate").find("Digest realm=\"ostrel\""), std::string::npos);
  page.user = "nurse";
  page.password = "Night-Shift-42";
  EXPECT_EQ(ostrel_test::http_fetch(page).status, 200u);
  // The event stream flows over TLS.
  page.url = "https://127.0.0.1:" + std::to_string(https_port) + "/platform/events";
  // An event stream has no natural end, so the fetch stops once the first state event is seen. The
  // request still carries the login set above.
  const ostrel_test::HttpResponse events = ostrel_test::http_fetch_prefix(page, "event: state", 1 << 20, 20000);
  EXPECT_NE(events.body.find("event: state"), std::string::npos) << events.status << events.error << events.body;
  // Plain HTTP only redirects.
  ostrel_test::HttpRequest plain;
  plain.url = "http://127.0.0.1:" + std::to_string(http_port) + "/metrics";
  // Following the redirect would hide the 301 and its location. The valid token is sent so that
  // the lack of metrics in the body can't be put down to missing authorization.
  plain.follow_redirects = false;
  plain.headers.emplace_back("Authorization", std::string("Bearer ") + kToken);
  const ostrel_test::HttpResponse moved = ostrel_test::http_fetch(plain);
  EXPECT_EQ(moved.status, 301u);
  EXPECT_EQ(moved.header("location"), "https://127.0.0.1:" + std::to_string(https_port) + "/metrics");
  EXPECT_EQ(moved.body.find("ostrel_"), std::string::npos);

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(30s), 0) << app.output();
  // Searched after the exit, so that messages written during shutdown are covered too.
  EXPECT_EQ(app.output().find(kToken), std::string::npos) << "the token in the log";
}

// A certificate or a token file that cannot be read stops the camera, with
// the file named; it never serves plain HTTP instead.
TEST_F(HttpsFixture, AMissingCertificateOrTokenFileStopsStartUp) {
  ASSERT_EQ(certs.error, "");
  std::ofstream(token_file) << kToken << "\n";
  const std::string no_certificate = dir.file("gone.pem"), no_token = dir.file("gone-token");
  // Each case has one missing file and one good one, so the failure belongs to the path in named.
  // No broker is configured, as the process should stop during start-up.
  for (const auto& [certificate, token, named] :
       {std::tuple{no_certificate, token_file, no_certificate}, std::tuple{certs.certificate, no_token, no_token}}) {
    write_profile(certificate, token, 0);
    ostrel_test::AppProcess app(exe, profile);
    const int rc = app.wait_exit(120s);
    EXPECT_NE(rc, 0) << app.output();
    // A process that never exits gives -2000, which would pass the non-zero check above, so it
    // needs its own check.
    EXPECT_NE(rc, -2000) << "still running";
    EXPECT_NE(app.output().find(named), std::string::npos) << app.output();
    // The text leaves out the scheme, so a listening line for either HTTP or HTTPS fails the test.
    EXPECT_EQ(app.output().find("listening on"), std::string::npos) << app.output();
  }
}

}  // namespace
