// HTTPS and /metrics of the web server component (http_service.h): a real
// server, certificates the test makes, a real client over TLS, and the
// metrics read back by a parser of the exposition format.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>
#include <string>

#include "platform/http/http_credentials.h"
#include "platform/http/http_metrics.h"
#include "platform/http/http_service.h"
#include "platform/http/http_test_client.h"
#include "platform/log/cam_log.h"
#include "tests/support/metrics_text.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_support.h"

namespace camplatform {
namespace {

using ostrel_test::http_fetch;
using ostrel_test::HttpRequest;
using ostrel_test::HttpResponse;

constexpr char kRealm[] = "ostrel";
constexpr char kUser[] = "nurse";
constexpr char kPassword[] = "Night-Shift-42";
constexpr char kToken[] = "prometheus-token-0123456789";

// Gives each test its own directory with certificates, a login file and a token file. dir has to
// stay the first member, since the others are built from its path.
struct HttpsAndMetrics : ::testing::Test {
  ostrel_test::TempDir dir{"tls"};
  ostrel_test::TestCertificates certs = ostrel_test::make_test_certificates(dir.path());
  std::string logins = dir.file("http-credentials");
  std::string token_file = dir.file("metrics-token");

  void SetUp() override {
    // The certificates are made while the fixture is constructed, where no assertion can stop the
    // test, so their error is looked at here.
    ASSERT_EQ(certs.error, "");
    std::string error;
    ASSERT_TRUE(HttpCredentials::store_login(logins, kUser, kRealm, kPassword, error)) << error;
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // server reads it. The tests send the token without the newline and expect it to match.
    std::ofstream(token_file) << kToken << "\n";
  }

  // Sets no port; the tests ask the started service which one it has.
  HttpServiceOptions options(const std::string& address = "127.0.0.1") {
    HttpServiceOptions o;
    o.address = address;
    o.login.credentials_file = logins;
    o.login.realm = kRealm;
    return o;
  }

  static void serve_hello(HttpService& http) {
    // The null path makes this the handler for paths without one of their own.
    soup_server_add_handler(
        http.soup(), nullptr,
        [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer) {
          // Echoes who is logged in and the path without its query: /page?x=1 as nurse gives
          // "hello nurse /page", and a request without a login would show "?".
          const std::string body = std::string("hello ") + (http_login_user(msg) ? http_login_user(msg) : "?") + " " + path;
          soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
          // body is a local, so libsoup has to take a copy.
          soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, body.data(), body.size());
        },
        nullptr, nullptr);
  }

  // Turns the loop until the server holds no connection (or 10 s passed).
  static bool all_released(const HttpService& http) {
    const gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (http.open_connections() > 0 && g_get_monotonic_time() < end) {
      // The server shares this thread, so it can notice closed connections only while the loop
      // turns; the sleep below keeps the wait from spinning.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      g_usleep(10000);
    }
    return http.open_connections() == 0;
  }
};

// Without ca the client trusts the system's authorities only, which do not include the test's.
// With follow off, a redirect itself is the response.
HttpResponse get(const std::string& url, const std::string& ca = "", bool login = false, bool follow = true,
                 const std::string& method = "GET") {
  HttpRequest r;
  r.method = method;
  r.url = url;
  r.ca_file = ca;
  r.follow_redirects = follow;
  if (login) {
    r.user = kUser;
    r.password = kPassword;
  }
  return http_fetch(r);
}

TEST_F(HttpsAndMetrics, HttpsServesWithTheLoginRulesAndPlainHttpOnlyRedirects) {
  HttpServiceOptions o = options();
  o.tls_certificate = certs.certificate;
  o.tls_key = certs.key;
  // Asks for any free port; the real number is read back below and must be above 0.
  o.redirect_port = 0;
  std::string why;
  auto http = HttpService::start(o, why);
  ASSERT_TRUE(http) << why;
  serve_hello(*http);
  const std::string https = "https://127.0.0.1:" + std::to_string(http->port());
  const std::string plain = "http://127.0.0.1:" + std::to_string(http->redirect_port());
  EXPECT_EQ(http->url(), https);
  ASSERT_GT(http->redirect_port(), 0);

  HttpResponse r = get(https + "/page?x=1", certs.ca, true);
  EXPECT_EQ(r.status, 200u) << r.error;
  EXPECT_EQ(r.body, "hello nurse /page");
  // No user is set, so the client leaves the challenge unanswered and the 401 itself comes back.
  r = get(https + "/page", certs.ca);
  EXPECT_EQ(r.status, 401u) << "the login is asked for over TLS as before";
  EXPECT_NE(r.header("www-authenticate").find("Digest"), std::string::npos);
  // A client that does not trust the test's authority gets no answer.
  r = get(https + "/page", "", true);
  // The handshake fails before any HTTP is exchanged, so no status exists and the reason is in
  // error.
  EXPECT_EQ(r.status, 0u);
  EXPECT_NE(r.error, "");
  // Plain HTTP on the TLS port is no way in.
  r = get("http://127.0.0.1:" + std::to_string(http->port()) + "/page", "", true);
  // Either a transport error or an error status would do, so only success is ruled out.
  EXPECT_NE(r.status, 200u);

  // The plain port answers every path with a redirect to the same path on
  // the TLS port, and never the page itself, with or without a login.
  struct Case {
    const char* method;
    const char* path;
    guint status;
  };
  // POST expects 308 because that status keeps method and body, while after a 301 clients may go
  // on with a GET. The query has to survive in the location too.
  for (const Case& c : {Case{"GET", "/page?x=1&y=2", 301}, Case{"HEAD", "/", 301}, Case{"POST", "/app/control.cgi", 308}}) {
    // Redirects are not followed, or the client would go on to the TLS port and hide the status.
    // For the POST, the client's login probe runs first and its result is dropped.
    r = get(plain + c.path, "", true, false, c.method);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.header("location"), https + c.path) << c.method;
    EXPECT_EQ(r.body.find("hello"), std::string::npos);
  }
  // The redirect names the host the client asked for, or the service's
  // address without a Host header or when it is not a plain name.
  for (const auto& [host, location] : {std::pair{std::string("room-12.ward-3.example:8080"),
                                                 "https://room-12.ward-3.example:" + std::to_string(http->port()) + "/p"},
                                       std::pair{std::string("under_score.example"), https + "/p"},
                                       std::pair{std::string(""), https + "/p"},
                                       std::pair{std::string("[::1]:80"), "https://[::1]:" + std::to_string(http->port()) + "/p"}}) {
    std::string answer;
    std::atomic<bool> done{false};
    // The raw socket blocks, so it gets a thread while this one turns the loop the server answers
    // from.
    std::thread client([&] {
      ostrel_test::RawConnection raw(http->redirect_port());
      // HTTP/1.1 demands a Host header, so the row without one is sent as HTTP/1.0.
      raw.send(host.empty() ? "GET /p HTTP/1.0\r\n\r\n" : "GET /p HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
      answer = raw.read_response();
      // Set before the wakeup, so the loop cannot wake, miss the flag and block for good.
      done = true;
      g_main_context_wakeup(nullptr);
    });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    client.join();
    // The line breaks on both sides make the whole header value count, not just its beginning.
    EXPECT_NE(answer.find("\r\nLocation: " + location + "\r\n"), std::string::npos) << host << "\n" << answer;
  }
  // A client that follows it lands on HTTPS.
  r = get(plain + "/page", certs.ca, true);
  EXPECT_EQ(r.status, 200u) << r.error;
  EXPECT_EQ(r.body, "hello nurse /page");

  // Each client above has closed its side by now, so a connection still counted is one the server
  // kept.
  EXPECT_TRUE(all_released(*http)) << http->open_connections() << " connections still held";
}

TEST_F(HttpsAndMetrics, AMissingOrWrongCertificateOrKeyStopsTheStartNamingTheFile) {
  const std::string missing = dir.file("missing.pem");
  const std::string not_pem = dir.file("not.pem");
  std::ofstream(not_pem) << "not a certificate\n";
  struct Case {
    // names is the text the error must contain, mostly the path of the file at fault.
    std::string certificate, key, names;
  };
  // Each row spoils one thing: a file that is absent, one that is not PEM, a sound key of another
  // certificate, or no key at all. The last has no path to name, so its wording is checked.
  const Case cases[] = {
      {missing, certs.key, missing},
      {certs.certificate, missing, missing},
      {not_pem, certs.key, not_pem},
      {certs.certificate, not_pem, not_pem},
      {certs.certificate, certs.other_key, certs.other_key + " does not belong to the certificate " + certs.certificate},
      {certs.certificate, "", "without its key"},
  };
  for (const Case& c : cases) {
    HttpServiceOptions o = options();
    o.tls_certificate = c.certificate;
    o.tls_key = c.key;
    o.redirect_port = 0;
    std::string why;
    EXPECT_FALSE(HttpService::start(o, why)) << c.certificate << " " << c.key;
    EXPECT_NE(why.find(c.names), std::string::npos) << why;
  }
}

// Gives the first IPv4 address of this host that is not loopback, or nothing when there is none or
// the list cannot be read.
std::optional<std::string> outside_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    found = text;
  }
  freeifaddrs(list);
  return found;
}

// Who reads /metrics: a bearer token when a file names one, otherwise this
// host only; never a Digest login. The token is never logged.
TEST_F(HttpsAndMetrics, MetricsAnswerTheTokenOrLoopbackOnly) {
  // Connecting to the host's own outside address makes the system use that address as the source
  // as well, so the server sees a peer that is not loopback without a second machine.
  const std::optional<std::string> outside = outside_address();
  struct Case {
    const char* what;
    bool token_set;
    bool from_outside;
    std::string authorization;
    guint status;
  };
  // Without a configured token, a foreign host gets 403, as no credential could help it; with one,
  // a missing or wrong token gets 401. The wrong token differs in its last digit only, and the
  // next row adds one character to the right one.
  const Case cases[] = {
      {"no token set, this host", false, false, "", 200},
      {"no token set, another host", false, true, "", 403},
      {"no token set, a token sent from another host", false, true, std::string("Bearer ") + kToken, 403},
      {"the right token, this host", true, false, std::string("Bearer ") + kToken, 200},
      {"the right token, another host", true, true, std::string("Bearer ") + kToken, 200},
      {"no token sent", true, false, "", 401},
      {"a wrong token", true, false, "Bearer prometheus-token-0123456780", 401},
      {"the token as a prefix", true, false, std::string("Bearer ") + kToken + "x", 401},
      {"a login instead", true, false, ostrel_test::basic_auth(kUser, kPassword), 401},
  };
  // Capturing spans both servers, their starts included, and ends after the last request.
  log_capture_start();
  for (bool token_set : {false, true}) {
    // Listens on every IPv4 address, or the rows from outside could not connect.
    HttpServiceOptions o = options("0.0.0.0");
    o.metrics.serve = true;
    o.metrics.token_file = token_set ? token_file : "";
    o.metrics.text = [] {
      MetricsText t;
      // The third value is the help text, so this "1" ends the HELP line of the expected body,
      // while the sample's 1 ends the last line.
      t.family({"ostrel_test_up", MetricType::kGauge, "1"});
      t.sample(1);
      return t.text();
    };
    std::string why;
    auto http = HttpService::start(o, why);
    ASSERT_TRUE(http) << why;
    // This handler takes any path, so the exact body checked below also shows that it does not
    // replace /metrics.
    serve_hello(*http);
    for (const Case& c : cases) {
      if (c.token_set != token_set) continue;
      if (c.from_outside && !outside) continue;  // said at the end
      HttpRequest req;
      req.url = "http://" + (c.from_outside ? *outside : std::string("127.0.0.1")) + ":" +
                std::to_string(http->port()) + "/metrics";
      // Sent unasked as a plain header; req.user stays empty, so the client answers no challenge
      // by itself.
      if (!c.authorization.empty()) req.headers.emplace_back("Authorization", c.authorization);
      const HttpResponse r = http_fetch(req);
      EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body << r.error;
      EXPECT_EQ(r.header("www-authenticate").find("Digest"), std::string::npos) << c.what;
      if (c.status == 200) {
        EXPECT_EQ(r.header("content-type"), MetricsText::kContentType) << c.what;
        EXPECT_EQ(r.body, "# HELP ostrel_test_up 1\n# TYPE ostrel_test_up gauge\nostrel_test_up 1\n") << c.what;
      }
      if (c.status == 401) {
        EXPECT_EQ(r.header("www-authenticate"), "Bearer realm=\"metrics\"") << c.what;
      }
    }
    // Every other path still asks for the login.
    EXPECT_EQ(get("http://127.0.0.1:" + std::to_string(http->port()) + "/page").status, 401u);
  }
  for (const LogLine& l : log_capture_stop()) EXPECT_EQ(l.text.find(kToken), std::string::npos) << l.text;

  // A token file that cannot be used stops the start, naming it.
  const std::string missing = dir.file("no-token"), short_token = dir.file("short-token");
  // This file can be read, but its content is refused as a token.
  std::ofstream(short_token) << "abc\n";
  for (const std::string& file : {missing, short_token}) {
    HttpServiceOptions o = options();
    o.metrics.serve = true;
    o.metrics.token_file = file;
    std::string why;
    EXPECT_FALSE(HttpService::start(o, why));
    EXPECT_NE(why.find(file), std::string::npos) << why;
  }
  // Skipping comes last, so a host with loopback alone still runs every other check.
  if (!outside) GTEST_SKIP() << "this host has no address but loopback: the rows from another host were not run";
}

// The writer against the reader of the tests: the rules of the format hold
// for every kind, escapes included.
TEST(MetricsText, WritesWhatTheFormatAsks) {
  MetricsText t;
  t.family({"ostrel_cycle_seconds", MetricType::kHistogram, "Cycle \\ time\nin seconds"});
  // Buckets are cumulative: 0.05 and 0.1 give 2 at 0.1, 0.3 makes 3 at 0.5, 0.7 makes 4 at 1, and
  // 3.0 counts only in +Inf, making 5.
  MetricHistogram h({0.1, 0.5, 1});
  for (double v : {0.05, 0.1, 0.3, 0.7, 3.0}) h.observe(v);
  t.histogram(h);
  t.family({"ostrel_stage_seconds_total", MetricType::kCounter, "Stages"});
  // Quotes and a backslash in the label value have to come back unchanged from the parser below.
  t.sample(1.5, {{"stage", "pose \"4\"\\x"}});
  t.sample(0.25, {{"stage", "fusion"}});
  const ostrel_test::ParsedMetrics p = ostrel_test::parse_metrics_text(t.text());
  EXPECT_TRUE(p.errors.empty()) << ::testing::PrintToString(p.errors) << t.text();
  EXPECT_EQ(p.value("ostrel_cycle_seconds_bucket", {{"le", "0.1"}}), 2);  // at most the bound
  EXPECT_EQ(p.value("ostrel_cycle_seconds_bucket", {{"le", "0.5"}}), 3);
  EXPECT_EQ(p.value("ostrel_cycle_seconds_bucket", {{"le", "1"}}), 4);
  EXPECT_EQ(p.value("ostrel_cycle_seconds_bucket", {{"le", "+Inf"}}), 5);
  EXPECT_EQ(p.value("ostrel_cycle_seconds_count"), 5);
  // The sum is 0.05 + 0.1 + 0.3 + 0.7 + 3.0; these fractions are not exact in binary, hence the
  // tolerance.
  EXPECT_NEAR(*p.value("ostrel_cycle_seconds_sum"), 4.15, 1e-9);
  EXPECT_EQ(p.value("ostrel_stage_seconds_total", {{"stage", "pose \"4\"\\x"}}), 1.5);
  // Looks at the raw text, because a writer and a parser with the same escaping mistake would
  // agree with each other.
  EXPECT_NE(t.text().find("# HELP ostrel_cycle_seconds Cycle \\\\ time\\nin seconds\n"), std::string::npos);

  // The reader finds what breaks the rules (so that it checks something).
  for (const char* bad : {"ostrel_x 1\n",
                          "# HELP ostrel_h h\n# TYPE ostrel_h histogram\nostrel_h_bucket{le=\"1\"} 2\n"
                          "ostrel_h_bucket{le=\"+Inf\"} 1\nostrel_h_sum 1\nostrel_h_count 1\n",
                          "# HELP ostrel_h h\n# TYPE ostrel_h histogram\nostrel_h_bucket{le=\"+Inf\"} 2\n"
                          "ostrel_h_sum 1\nostrel_h_count 3\n",
                          "# HELP ostrel_c c\n# TYPE ostrel_c counter\nostrel_c 1\n",
                          "# HELP ostrel_g g\n# TYPE ostrel_g gauge\nostrel_g one\n"})
    EXPECT_FALSE(ostrel_test::parse_metrics_text(bad).errors.empty()) << bad;
}

}  // namespace
}  // namespace camplatform
