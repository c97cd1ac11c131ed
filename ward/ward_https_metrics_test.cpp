// The station over HTTPS with its metrics: a real mosquitto with a camera's
// messages on it (and one the station refuses), certificates the test makes,
// a client that trusts only the test's authority, and the metrics read by a
// parser of the exposition format.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <string>
#include <tuple>

#include "platform/event/test_broker.h"
#include "platform/http/http_credentials.h"
#include "platform/http/http_test_client.h"
#include "tests/support/app_process.h"
#include "tests/support/metrics_text.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_support.h"
#include "ward/ward_config.h"
#include "ward/ward_station.h"

namespace {

using namespace std::chrono_literals;

constexpr char kUser[] = "nurse";
constexpr char kPassword[] = "Ward-Test-4411";
constexpr char kToken[] = "ward-metrics-token-77c1e0";

// Turns the main context (the station runs on it) until pred holds.
bool turn_until(const std::function<bool()>& pred, int timeout_ms) {
  // The deadline is looked at only between rounds, so a slow pred or a busy loop can carry the
  // wait past timeout_ms.
  const gint64 end = g_get_monotonic_time() + static_cast<gint64>(timeout_ms) * 1000;
  while (g_get_monotonic_time() < end) {
    if (pred()) return true;
    // One round turns the loop for at least 25 × 2 ms = 50 ms before pred is asked again, which
    // keeps a costly pred, such as an HTTPS fetch, from running on every turn.
    for (int i = 0; i < 25; ++i) {
      // FALSE means do not block: the ready sources run until none is left, then the short sleep
      // gives other threads and processes time.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      g_usleep(2000);
    }
  }
  // A last look, since the final round of turning may have brought the result after the loop's own
  // check.
  return pred();
}

// Members are built in this order and destroyed in reverse: dir comes first because the broker,
// the certificates and the token file live in it, and broker_port must be set before broker takes
// it.
struct WardHttps : ::testing::Test {
  ostrel_test::TempDir dir{"ward-https"};
  int broker_port = event_test::free_port();
  event_test::Broker broker{dir.path(), broker_port};
  ostrel_test::TestCertificates certs = ostrel_test::make_test_certificates(dir.path());
  std::string token_file = dir.file("metrics-token");
  int http_port = event_test::free_port();
  int https_port = event_test::free_port();

  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test meets a missing
    // certificate or a dead broker.
    ASSERT_EQ(certs.error, "");
    ASSERT_TRUE(broker.start());
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // station reads it. The newline is not part of the token the client sends.
    std::ofstream(token_file) << kToken << "\n";
  }

  int payloads = 0;
  // One message as a camera puts it on the broker, retained.
  void pub(const std::string& topic, const std::string& payload) {
    // A file for each message (pub-0, pub-1, ...) keeps the quotes of a JSON payload out of the
    // command line.
    const std::string f = dir.file("pub-" + std::to_string(payloads++));
    std::ofstream(f, std::ios::binary) << payload;
    // Retained, so a message published before the station has subscribed still reaches it. A
    // failed assertion leaves only pub(); the calling test runs on with the failure recorded.
    ASSERT_TRUE(event_test::run("/usr/bin/mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker_port) +
                                " -q 1 -r -t '" + topic + "' -f '" + f + "'"))
        << topic;
  }

  std::string https(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(https_port) + path; }

  // A failed fetch does not stop the test: its status goes into errors and the missing values come
  // back empty, which compares unequal to any number, so a polling caller just tries again.
  ostrel_test::ParsedMetrics metrics(guint* status = nullptr, const std::string& token = kToken) const {
    ostrel_test::HttpRequest r;
    r.url = https("/metrics");
    r.ca_file = certs.ca;
    r.headers.emplace_back("Authorization", "Bearer " + token);
    const ostrel_test::HttpResponse got = ostrel_test::http_fetch(r);
    if (status) *status = got.status;
    ostrel_test::ParsedMetrics m = ostrel_test::parse_metrics_text(got.body);
    if (got.status != 200) m.errors.push_back("status " + std::to_string(got.status) + " " + got.error);
    return m;
  }

  // The certificate and the token file are parameters so that a test can name one that is missing;
  // the key is the good one in both cases.
  std::string config_json(const std::string& certificate, const std::string& token) const {
    return "{\"mqtt\": {\"host\": \"127.0.0.1\", \"port\": " + std::to_string(broker_port) +
           "}, \"http\": {\"address\": \"127.0.0.1\", \"port\": " + std::to_string(http_port) +
           ", \"https_port\": " + std::to_string(https_port) + ", \"tls_certificate\": \"" + certificate +
           "\", \"tls_key\": \"" + certs.key + "\"}, \"metrics\": {\"token_file\": \"" + token +
           "\"}, \"state_dir\": \"" + dir.file("state") + "\", \"station_id\": \"nurses-1\"}";
  }
};

TEST_F(WardHttps, ServesHttpsRedirectsPlainHttpAndCountsAlarmsAndMessages) {
  ward::Config config = ward::parse_config(config_json(certs.certificate, token_file), "ward.json", dir.path());
  g_mkdir_with_parents(config.state_dir.c_str(), 0700);
  std::string why;
  ASSERT_TRUE(camplatform::HttpCredentials::store_login(config.http_credentials_file(), kUser, "ostrel", kPassword, why));
  ward::Station station(config, std::string(OSTREL_SOURCE_DIR) + "/ward/web");
  ASSERT_TRUE(station.start(why)) << why;
  // With TLS configured http_port() is the HTTPS port, and the plain port only redirects.
  EXPECT_EQ(station.http_port(), https_port);
  EXPECT_EQ(station.redirect_port(), http_port);

  // A camera online with a fall, and a message the station refuses.
  const std::string base = "ostrel/room-4/";
  pub(base + "status", "online");
  pub(base + "info", R"({"camera_id":"room-4","room":"Room 4","status":{"code":200,"text":"AI"},"cycle_ms":300})");
  pub(base + "event/AppPlatform/OstrelApplication/FallDetected",
      R"({"event":"Fall Detected","key":"FallDetected","active":true,"time":"2026-01-01T00:00:00Z","data":{"active":true}})");
  // A topic of its own: on the fall's topic this payload would replace the retained event on the
  // broker.
  pub(base + "event/AppPlatform/OstrelApplication/FallDetected2", "not json");

  // Declared outside the lambda so that the last reading, the one that ended the wait, is what the
  // checks below see.
  ostrel_test::ParsedMetrics m;
  ASSERT_TRUE(turn_until(
      [&] {
        m = metrics();
        return m.value("ostrel_ward_alarms_unacknowledged") == 1 && m.value("ostrel_ward_messages_refused_total") >= 1 &&
               m.value("ostrel_ward_broker_connected") == 1;
      },
      20000))
      << ::testing::PrintToString(m.errors);
  EXPECT_TRUE(m.errors.empty()) << ::testing::PrintToString(m.errors);
  for (const auto& [family, type] : m.types) EXPECT_TRUE(family.starts_with("ostrel_")) << family;
  EXPECT_EQ(m.value("ostrel_ward_rooms"), 1);
  EXPECT_EQ(m.value("ostrel_ward_rooms_online"), 1);
  EXPECT_EQ(m.value("ostrel_ward_alarms_open"), 1);
  // The fallback of -1 makes a missing sample fail; 0 would let it pass.
  EXPECT_GE(m.value("ostrel_ward_alarm_oldest_unacknowledged_seconds").value_or(-1), 0);
  // A lower bound: status, info and the fall make three, and the station's subscription matches
  // its own status topic too.
  EXPECT_GE(m.value("ostrel_ward_messages_taken_total").value_or(0), 3);

  // A nurse acknowledges over HTTPS, with the station's login as before.
  ostrel_test::HttpRequest rooms;
  rooms.url = https("/api/rooms");
  rooms.ca_file = certs.ca;
  EXPECT_EQ(ostrel_test::http_fetch(rooms).status, 401u) << "no login, no rooms";
  rooms.user = kUser;
  rooms.password = kPassword;
  const std::string listed = ostrel_test::http_fetch(rooms).body;
  const auto id_at = listed.find("\"alarm_id\":\"");
  ASSERT_NE(id_at, std::string::npos) << listed;
  // The searched text is 12 characters long, so the id starts at id_at + 12 and runs to the next
  // quote. With id_at 100 and that quote at 120, this takes 8 characters from 112.
  const std::string alarm_id = listed.substr(id_at + 12, listed.find('"', id_at + 12) - id_at - 12);
  // The copy carries the CA file and the login along.
  ostrel_test::HttpRequest ack = rooms;
  ack.method = "POST";
  ack.url = https("/api/ack");
  ack.content_type = "application/json";
  ack.body = "{\"alarm_id\":\"" + alarm_id + "\"}";
  const ostrel_test::HttpResponse acked = ostrel_test::http_fetch(ack);
  EXPECT_EQ(acked.status, 200u) << acked.body << acked.error;
  // Read once, without turn_until: the acknowledgement must already count when the POST is
  // answered.
  m = metrics();
  EXPECT_EQ(m.value("ostrel_ward_alarms_unacknowledged"), 0);
  EXPECT_EQ(m.value("ostrel_ward_alarms_open"), 1) << "active still, though answered";
  EXPECT_EQ(m.value("ostrel_ward_alarm_oldest_unacknowledged_seconds"), 0);

  guint status = 0;
  // Differs from the real token in its last character only, so a comparison of length or beginning
  // would not be enough.
  metrics(&status, "ward-metrics-token-77c1e1");
  EXPECT_EQ(status, 401u);
  ostrel_test::HttpRequest plain;
  plain.url = "http://127.0.0.1:" + std::to_string(http_port) + "/api/rooms?x=1";
  // Otherwise the client would go on to the HTTPS address and the 301 would not be seen.
  plain.follow_redirects = false;
  const ostrel_test::HttpResponse moved = ostrel_test::http_fetch(plain);
  EXPECT_EQ(moved.status, 301u);
  // Path and query must survive the redirect, and it is given without a login.
  EXPECT_EQ(moved.header("location"), https("/api/rooms?x=1"));
}

// The station as a process: a certificate or a token file that cannot be
// read stops it with the file named; it never serves plain HTTP instead.
TEST_F(WardHttps, AMissingCertificateOrTokenFileStopsTheStation) {
  const std::string config = dir.file("ward.json");
  const std::string no_certificate = dir.file("gone.pem"), no_token = dir.file("gone-token");
  // Each pass breaks one file and keeps the other good; the third value is the path the output
  // must name.
  for (const auto& [certificate, token, named] :
       {std::tuple{no_certificate, token_file, no_certificate}, std::tuple{certs.certificate, no_token, no_token}}) {
    std::ofstream(config) << config_json(certificate, token);
    ostrel_test::AppProcess ward(std::string(OSTREL_BINARY_DIR) + "/ostrel-ward", "", {"--config", config});
    // 1 is the code for a station that cannot run; a wrong configuration field would give 2.
    EXPECT_EQ(ward.wait_exit(60s), 1) << ward.output();
    EXPECT_NE(ward.output().find(named), std::string::npos) << ward.output();
    EXPECT_FALSE(event_test::port_open(http_port)) << "plain HTTP served";
  }
}

}  // namespace
