/*
 * Drives the real server over loopback sockets and checks its answers, what the handler saw, and
 * that connections and descriptors are released. The fixture writes a package and a login file,
 * sets the device profile and registers test_handler, which starts the server; TearDown stops it.
 * The handler runs on the default main context, which the test thread has to iterate, so tests
 * that send raw control requests put the client on another thread and turn the loop until it is
 * done. Limits apply to the next start, so tests of other limits restart the server.
 */
#include "platform/http/http_server.h"

#include <cairo.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>
#include <map>
#include <string>

#include "platform/event/cam_event.h"
#include "platform/event/event_bus.h"
#include "platform/event/event_log.h"
#include "platform/overlay/camoverlay.h"
#include "platform/http/cam_http.h"
#include "platform/http/http_credentials.h"
#include "platform/http/http_test_client.h"
#include "platform/log/cam_log.h"
#include "tests/support/test_support.h"

namespace camplatform {
namespace {

using ostrel_test::form_encode;
using ostrel_test::http_fetch;
using ostrel_test::HttpRequest;
using ostrel_test::HttpResponse;

constexpr const char kUser[] = "installer";
constexpr const char kPassword[] = "Ward-7-Password";

// Makes the parent folders too and overwrites an existing file. The stream is a temporary, so the
// file is closed, and thereby complete, when the function returns.
void write_file(const std::string& path, const std::string& text) {
  gchar* dir = g_path_get_dirname(path.c_str());
  g_mkdir_with_parents(dir, 0700);
  g_free(dir);
  std::ofstream(path) << text;
}

// What the handler saw and what it answers.
struct Exchange {
  // Needs no lock: test_handler runs on the main context, on the same thread as the test that
  // reads this. calls counts up over a test, while method and params hold the last call only.
  int calls = 0;
  std::map<std::string, std::string> params;
  std::string method;
  std::string reply;
};

void test_handler(const gchar*, const gchar* method, const gchar*, GHashTable* params, GOutputStream* out,
                  gpointer user_data) {
  auto* ex = static_cast<Exchange*>(user_data);
  ++ex->calls;
  ex->method = method;
  ex->params.clear();
  GHashTableIter it;
  gpointer k, v;
  g_hash_table_iter_init(&it, params);
  while (g_hash_table_iter_next(&it, &k, &v))
    ex->params[static_cast<const char*>(k)] = v ? static_cast<const char*>(v) : "";
  // reply goes out as it is; headers and status are part of its text. An empty one is valid too
  // and gives an empty 200.
  g_output_stream_write_all(out, ex->reply.data(), ex->reply.size(), nullptr, nullptr, nullptr);
}

// A package with a manifest and a page, a login file, and the server on a
// free loopback port.
class HttpServerTest : public ::testing::Test {
 protected:
  // The order counts: start_server reads the profile, the manifest and the login file, so all
  // three have to be in place before cam_http_handler_new. The base URL can be asked for only
  // afterwards, when the system has picked the port.
  void SetUp() override {
    DeviceProfile p = ostrel_test::use_test_profile(m_dir.path());
    p.package_dir = m_dir.path() + "/package/";
    // 0 lets the system choose a free port, so runs side by side do not collide.
    p.http.port = 0;
    p.http.credentials_file = m_dir.file("logins");
    set_device_profile(p);
    write_file(p.package_dir + "manifest.json",
               R"({"name": "ostrel", "controlPath": "/app/ostrel/control.cgi", "webPage": "index.html"})");
    write_file(p.package_dir + "html/index.html", "<!doctype html><title>page</title>");
    write_file(p.package_dir + "html/js/app.js", "console.log(1);");
    write_file(p.package_dir + "html/.hidden", "hidden");
    write_file(p.package_dir + "secret.txt", "outside the page folder");
    std::string error;
    ASSERT_TRUE(HttpCredentials::store_login(p.http.credentials_file, kUser, p.http.realm, kPassword, error));
    m_handler = cam_http_handler_new(test_handler, &m_ex);
    ASSERT_NE(m_handler, nullptr);
    ASSERT_GT(http_server_port(), 0);
    m_base = http_server_url();
  }
  // Stops the server and joins its thread while m_ex is still alive. A null handler, left by a
  // start that failed, is accepted.
  void TearDown() override { cam_http_handler_free(m_handler); }

  HttpRequest req(const std::string& path) {
    HttpRequest r;
    r.url = m_base + path;
    r.user = kUser;
    r.password = kPassword;
    return r;
  }
  std::string own_origin() const { return m_base; }

  ostrel_test::TempDir m_dir{"http"};
  CamHttpHandler* m_handler = nullptr;
  Exchange m_ex;
  std::string m_base;
};

// Goes through the control path, the page, the redirect at "/" and platform paths, so the login
// check has to come before the routing. The handler's count of 0 at the end covers both the
// missing and the wrong login.
TEST_F(HttpServerTest, EveryPathNeedsALogin) {
  for (const char* path : {"/app/ostrel/control.cgi?action=get_status_code", "/app/ostrel/", "/",
                           "/platform/events", "/platform/snapshot.jpg"}) {
    HttpRequest r = req(path);
    r.user.clear();
    HttpResponse none = http_fetch(r);
    EXPECT_EQ(none.status, 401u) << path;
    EXPECT_NE(none.header("www-authenticate").find("Digest"), std::string::npos) << path;
    r = req(path);
    r.password = "wrong-password";
    EXPECT_EQ(http_fetch(r).status, 401u) << path;
  }
  EXPECT_EQ(m_ex.calls, 0);
}

TEST_F(HttpServerTest, BasicLoginIsTakenOnLoopback) {
  HttpRequest r = req("/app/ostrel/control.cgi?action=x");
  // Cleared so that the header built by hand below is the only login in the request. 25 is the
  // length of the literal without its terminator: 9 for the user, 1 for the colon, 15 for the
  // password.
  r.user.clear();
  gchar* token = g_base64_encode(reinterpret_cast<const guchar*>("installer:Ward-7-Password"), 25);
  r.headers = {{"Authorization", std::string("Basic ") + token}};
  g_free(token);
  EXPECT_EQ(http_fetch(r).status, 200u);
  EXPECT_EQ(m_ex.calls, 1);
}

TEST_F(HttpServerTest, ANewPasswordIsTakenWithoutARestart) {
  std::string error;
  // Written to the file the running server was started with, without any call to the server, so it
  // has to notice the change by itself. The realm must match the profile's, under which SetUp
  // stored the first login.
  ASSERT_TRUE(HttpCredentials::store_login(m_dir.file("logins"), kUser, "ostrel", "Another-Pass-8", error));
  HttpRequest old_login = req("/app/ostrel/control.cgi?action=x");
  HttpRequest new_login = old_login;
  new_login.password = "Another-Pass-8";
  EXPECT_EQ(http_fetch(new_login).status, 200u);
  EXPECT_EQ(http_fetch(old_login).status, 401u);
}

// One text written by the handler and the response it must turn into. name becomes part of the
// test's name, where gtest takes only letters, digits and underscores.
struct ReplyCase {
  const char* name;
  std::string handler_reply;
  guint status;
  std::string content_type;
  std::string body;
};

class HttpReplyTest : public HttpServerTest, public ::testing::WithParamInterface<ReplyCase> {};

// no-store is expected in each case, the 502 included: serve_control sets it before the job
// leaves, and finish_job replaces only headers the reply names.
TEST_P(HttpReplyTest, TheGatewayReplyBecomesTheResponse) {
  m_ex.reply = GetParam().handler_reply;
  HttpResponse r = http_fetch(req("/app/ostrel/control.cgi?action=a"));
  EXPECT_EQ(r.status, GetParam().status);
  EXPECT_EQ(r.header("content-type"), GetParam().content_type);
  EXPECT_EQ(r.body, GetParam().body);
  EXPECT_EQ(r.header("cache-control"), "no-store");
}

// "Nothing" has no header at all and still gives 200, while "<app>", text without a header block,
// gives 502. The 502 body ends in a newline because reply_text adds one. "NotAcceptable" has a tab
// after 406, which has to part the number from the reason.
INSTANTIATE_TEST_SUITE_P(
    Replies, HttpReplyTest,
    ::testing::Values(ReplyCase{"Nothing", "", 200, "text/plain", ""},
                      ReplyCase{"Plain", "Content-Type: text/plain\r\nStatus: 200 OK\r\n\r\n408", 200,
                                "text/plain", "408"},
                      ReplyCase{"Xml", "Content-Type: text/xml\r\nStatus: 200 OK\r\n\r\n<app></app>", 200,
                                "text/xml", "<app></app>"},
                      ReplyCase{"NotAcceptable", "Content-Type: text/plain\r\nStatus: 406\tNot Acceptable\r\n\r\n",
                                406, "text/plain", ""},
                      ReplyCase{"Unreadable", "<app>", 502, "text/plain; charset=utf-8",
                                "The application gave an unreadable reply\n"}),
    [](const ::testing::TestParamInfo<ReplyCase>& i) { return std::string(i.param.name); });

// Two pairs come in the URL and two in the body, and the handler must find all four in one table.
// The note holds '&', '=', '<' and a space: sent unescaped, the '&' would split it into two pairs.
TEST_F(HttpServerTest, ParametersOfQueryAndFormBodyReachTheHandler) {
  HttpRequest r = req("/app/ostrel/control.cgi?action=set_all_parameters&SDO=1920x1080");
  r.method = "POST";
  r.body = form_encode({{"SN", "0.35"}, {"note", "a&b=c <x>"}});
  ASSERT_EQ(http_fetch(r).status, 200u);
  ASSERT_EQ(m_ex.calls, 1);
  EXPECT_EQ(m_ex.method, "POST");
  EXPECT_EQ(m_ex.params["action"], "set_all_parameters");
  EXPECT_EQ(m_ex.params["SDO"], "1920x1080");
  EXPECT_EQ(m_ex.params["SN"], "0.35");
  EXPECT_EQ(m_ex.params["note"], "a&b=c <x>");
}

// Each refused header goes out alone with a valid login, so the 403 comes from that header.
// Another port on the same host is another origin, "same-site" is not close enough, and Origin
// "null" does not count as the page.
TEST_F(HttpServerTest, CrossSiteRequestsAreRefusedBeforeTheHandler) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"Origin", "http://evil.example"},
      {"Origin", "null"},
      {"Referer", "http://evil.example/page.html"},
      {"Referer", "http://127.0.0.1:1/other-port"},
      {"Sec-Fetch-Site", "cross-site"},
      {"Sec-Fetch-Site", "same-site"},
  };
  for (const auto& [name, value] : refused) {
    HttpRequest r = req("/app/ostrel/control.cgi?action=enable_fall_detection");
    r.headers = {{name, value}};
    EXPECT_EQ(http_fetch(r).status, 403u) << name << ": " << value;
  }
  EXPECT_EQ(m_ex.calls, 0);
  HttpRequest same = req("/app/ostrel/control.cgi?action=enable_fall_detection");
  same.headers = {{"Origin", own_origin()},
                  {"Referer", own_origin() + "/app/ostrel/index.html"},
                  {"Sec-Fetch-Site", "same-origin"}};
  EXPECT_EQ(http_fetch(same).status, 200u);
  EXPECT_EQ(m_ex.calls, 1);
}

TEST_F(HttpServerTest, OversizedRequestsAreRefusedAndReachNothing) {
  struct Case {
    const char* name;
    std::string query;
    std::string body;
    guint status;
  };
  std::string many;
  // The loop includes the limit itself: i runs from 0 to 256, which gives 257 pairs, and
  // "action=a" makes 258. At under 2 KiB the text stays far below the query limit, so the count is
  // what refuses it.
  for (size_t i = 0; i <= kHttpMaxParameters; ++i) many += "&k" + std::to_string(i) + "=1";
  // Each row goes just over the bound it is named after: the body has 65538 bytes, the query
  // 16395, the value and the key 1025. The long body and query also hold an overlong value, but
  // their own checks come first, hence 413 and 414 and not 400.
  const std::vector<Case> cases = {
      {"body", "action=a", "x=" + std::string(kHttpMaxBodyBytes, 'a'), 413},
      {"query", "action=a&x=" + std::string(kHttpMaxQueryBytes, 'a'), "", 414},
      {"count", "action=a" + many, "", 400},
      {"value", "action=a&x=" + std::string(kHttpMaxValueBytes + 1, 'a'), "", 400},
      {"key", "action=a&" + std::string(kHttpMaxValueBytes + 1, 'k') + "=1", "", 400},
  };
  for (const Case& c : cases) {
    HttpRequest r = req("/app/ostrel/control.cgi?" + c.query);
    if (!c.body.empty()) {
      r.method = "POST";
      r.body = c.body;
    }
    EXPECT_EQ(http_fetch(r).status, c.status) << c.name;
  }
  EXPECT_EQ(m_ex.calls, 0);
  // The server still answers afterwards.
  EXPECT_EQ(http_fetch(req("/app/ostrel/control.cgi?action=a")).status, 200u);
}

// A NUL byte, raw or as %00, would cut the value short ("1%00abc" taken as
// "1"): the request is refused whole.
TEST_F(HttpServerTest, ANulByteInAKeyOrValueIsRefused) {
  struct Case {
    const char* name;
    std::string query;
    std::string body;
  };
  // The first three hold the escape %00, found by a search of the undecoded text; the last holds a
  // real NUL, found in the body itself. Its length of 12 is given because the std::string would
  // otherwise end at the NUL: "POB_ON=1" is 8, then come the NUL and "abc".
  const std::vector<Case> cases = {
      {"value in the body", "action=set_all_parameters", "POB_ON=1%00abc"},
      {"value in the query", "action=set_all_parameters&POB_ON=1%00", ""},
      {"key", "action=a&PO%00B=1", ""},
      {"raw byte in the body", "action=set_all_parameters", std::string("POB_ON=1\0abc", 12)},
  };
  for (const Case& c : cases) {
    HttpRequest r = req("/app/ostrel/control.cgi?" + c.query);
    r.method = "POST";
    r.body = c.body;
    const auto res = http_fetch(r);
    EXPECT_EQ(res.status, 400u) << c.name;
    EXPECT_NE(res.body.find("NUL"), std::string::npos) << c.name << ": " << res.body;
  }
  EXPECT_EQ(m_ex.calls, 0);
  // Other escapes still reach the handler as they were meant.
  HttpRequest ok = req("/app/ostrel/control.cgi?action=a&note=%41%2500");
  // %41 decodes to 'A' and %25 to '%', so the value is the four characters "A%00" and holds no NUL
  // byte.
  EXPECT_EQ(http_fetch(ok).status, 200u);
  EXPECT_EQ(m_ex.params["note"], "A%00");
}

// PUT fails at the method check, before the query and body are looked at. The POST has a method
// that is allowed but a non-empty body of another type, which gives 415; neither gets to the
// handler.
TEST_F(HttpServerTest, OtherMethodsAndBodiesAreRefused) {
  HttpRequest put = req("/app/ostrel/control.cgi?action=a");
  put.method = "PUT";
  EXPECT_EQ(http_fetch(put).status, 405u);
  HttpRequest json = req("/app/ostrel/control.cgi?action=a");
  json.method = "POST";
  json.body = "{}";
  json.content_type = "application/json";
  EXPECT_EQ(http_fetch(json).status, 415u);
  EXPECT_EQ(m_ex.calls, 0);
}

// Checks both directions: the page and a file in a subfolder come with their types, and names that
// lead elsewhere give nothing away.
TEST_F(HttpServerTest, ServesThePageAndNothingOutsideIt) {
  HttpResponse root = http_fetch(req("/"));
  EXPECT_EQ(root.status, 200u) << "the redirect to the page is followed";
  EXPECT_EQ(root.body, "<!doctype html><title>page</title>");
  HttpResponse page = http_fetch(req("/app/ostrel/"));
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.header("content-security-policy").find("frame-ancestors 'none'"), std::string::npos);
  HttpResponse js = http_fetch(req("/app/ostrel/js/app.js"));
  EXPECT_EQ(js.status, 200u);
  EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.body, "console.log(1);");
  // Dots and slashes are percent-encoded because a client may tidy a plain ".." away before it
  // sends the request. Either 404 or 400 is accepted, whichever layer refuses; the body check
  // looks for the text of secret.txt itself.
  for (const char* path : {"/app/ostrel/%2e%2e/secret.txt", "/app/ostrel/js/%2e%2e/%2e%2e/secret.txt",
                           "/app/ostrel/.hidden", "/app/ostrel/missing.html", "/app/ostrel/%2fetc%2fpasswd",
                           "/secret.txt", "/app/secret.txt"}) {
    HttpResponse r = http_fetch(req(path));
    EXPECT_TRUE(r.status == 404u || r.status == 400u) << path << " gave " << r.status;
    EXPECT_EQ(r.body.find("outside the page folder"), std::string::npos) << path;
  }
  HttpRequest post = req("/app/ostrel/index.html");
  post.method = "POST";
  EXPECT_EQ(http_fetch(post).status, 405u);
}

// The fixture holds a handler already, so this second one gets null. The first stays registered,
// and TearDown frees it.
TEST_F(HttpServerTest, OnlyOneHandlerAtATime) {
  EXPECT_EQ(cam_http_handler_new(test_handler, &m_ex), nullptr);
}

TEST_F(HttpServerTest, WithoutAnyLoginEveryRequestIsRefused) {
  // The logins vanish while the server runs. An empty list must mean that nobody gets in, not that
  // no login is needed.
  std::ofstream(m_dir.file("logins"), std::ios::trunc) << "# no logins\n";
  EXPECT_EQ(http_fetch(req("/app/ostrel/control.cgi?action=a")).status, 401u);
  EXPECT_EQ(m_ex.calls, 0);
}

// On the IPv6 loopback the page's own origin is written with brackets.
TEST(HttpServerStart, OwnOriginOnIpv6Loopback) {
  // Built without the fixture because the address has to be in the profile before the server
  // starts. The manifest here names no webPage, so the default is taken.
  ostrel_test::TempDir dir("http6");
  DeviceProfile p = ostrel_test::use_test_profile(dir.path());
  p.package_dir = dir.path() + "/package/";
  p.http.address = "::1";
  p.http.port = 0;
  p.http.credentials_file = dir.file("logins");
  set_device_profile(p);
  write_file(p.package_dir + "manifest.json", R"({"controlPath": "/app/ostrel/control.cgi"})");
  std::string error;
  ASSERT_TRUE(HttpCredentials::store_login(p.http.credentials_file, kUser, p.http.realm, kPassword, error));
  Exchange ex;
  CamHttpHandler* h = cam_http_handler_new(test_handler, &ex);
  ASSERT_NE(h, nullptr);
  const std::string base = http_server_url();
  EXPECT_EQ(base.rfind("http://[::1]:", 0), 0u) << base;
  HttpRequest r;
  r.url = base + "/app/ostrel/control.cgi?action=a";
  r.user = kUser;
  r.password = kPassword;
  r.headers = {{"Origin", base}};
  EXPECT_EQ(http_fetch(r).status, 200u);
  // From the last colon on, base is the port, as the colons inside the brackets come earlier. The
  // foreign origin thus differs from the server's in the host alone.
  r.headers = {{"Origin", "http://[::2]" + base.substr(base.rfind(':'))}};
  EXPECT_EQ(http_fetch(r).status, 403u);
  cam_http_handler_free(h);
}

// Two failures at different depths: without a manifest start_server gives up before it makes a
// thread, while a busy port is found on the server thread and comes back through the promise. Both
// must end in null and port 0.
TEST(HttpServerStart, AMissingManifestOrABusyPortGivesNoHandler) {
  ostrel_test::TempDir dir("http");
  DeviceProfile p = ostrel_test::use_test_profile(dir.path());
  p.package_dir = dir.path() + "/empty/";
  p.http.port = 0;
  p.http.credentials_file = dir.file("logins");
  set_device_profile(p);
  Exchange ex;
  EXPECT_EQ(cam_http_handler_new(test_handler, &ex), nullptr);
  EXPECT_EQ(http_server_port(), 0);

  write_file(p.package_dir + "manifest.json", R"({"controlPath": "/app/ostrel/control.cgi"})");
  GSocketListener* taken = g_socket_listener_new();
  // The system picks a free port and this listener holds it, so the server's own bind to it has to
  // fail.
  const guint16 port = g_socket_listener_add_any_inet_port(taken, nullptr, nullptr);
  ASSERT_GT(port, 0);
  p.http.port = port;
  set_device_profile(p);
  EXPECT_EQ(cam_http_handler_new(test_handler, &ex), nullptr);
  EXPECT_EQ(http_server_port(), 0);
  g_socket_listener_close(taken);
  g_object_unref(taken);
}

// Server-sent events: the current state of every declared event first, then
// each change as it is sent.
TEST_F(HttpServerTest, EventStreamStartsWithTheCurrentStateThenChanges) {
  CamEventHandler* events = cam_event_handler_new();
  CamEventKeyValueSet* set = cam_event_key_value_set_new();
  const gboolean off = FALSE;
  ASSERT_TRUE(cam_event_key_value_set_add_key_values(set, nullptr, "topic0", nullptr, "Ostrel", CAM_VALUE_TYPE_STRING,
                                                     "topic1", nullptr, "FallDetected", CAM_VALUE_TYPE_STRING,
                                                     "active", nullptr, &off, CAM_VALUE_TYPE_BOOL, nullptr));
  cam_event_key_value_set_mark_as_data(set, "active", nullptr, nullptr);
  cam_event_key_value_set_add_nice_names(set, "topic1", nullptr, nullptr, "Fall Detected", nullptr);
  guint decl = 0;
  ASSERT_TRUE(cam_event_handler_declare(events, set, FALSE, &decl, nullptr, nullptr, nullptr));
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);

  struct Sender {
    CamEventHandler* h;
    guint decl;
    CamEventKeyValueSet* set;
  } sender{events, decl, set};
  // The 300 ms give the stream time to open and send its first state, which is still false. sender
  // is on the stack, so the callback must have run before the test returns.
  g_timeout_add(
      300,
      [](gpointer p) -> gboolean {
        auto* s = static_cast<Sender*>(p);
        const gboolean on = TRUE;
        cam_event_key_value_set_add_key_value(s->set, "active", nullptr, &on, CAM_VALUE_TYPE_BOOL, nullptr);
        CamEvent* e = cam_event_new2(s->set, nullptr);
        cam_event_handler_send_event(s->h, s->decl, e, nullptr);
        cam_event_free(e);
        return G_SOURCE_REMOVE;
      },
      &sender);
  HttpResponse r = ostrel_test::http_fetch_prefix(req("/platform/events"), "\"active\":true", 1 << 20, 5000);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  const size_t first = r.body.find("\"active\":false");
  const size_t second = r.body.find("\"active\":true");
  ASSERT_NE(first, std::string::npos) << r.body;
  ASSERT_NE(second, std::string::npos) << r.body;
  EXPECT_LT(first, second);
  EXPECT_NE(r.body.find("event: state\ndata: {"), std::string::npos);
  EXPECT_NE(r.body.find("Fall Detected"), std::string::npos);
  cam_event_key_value_set_free(set);
  cam_event_handler_free(events);
}

// A declared "Fall Detected" event whose state the test sets.
class FallEvent {
 public:
  // Declares the event as inactive. The key-value set is kept, because send changes "active" in it
  // and makes each new event from the same topics.
  FallEvent() {
    m_events = cam_event_handler_new();
    m_set = cam_event_key_value_set_new();
    const gboolean off = FALSE;
    cam_event_key_value_set_add_key_values(m_set, nullptr, "topic0", nullptr, "Ostrel", CAM_VALUE_TYPE_STRING, "topic1",
                                           nullptr, "FallDetected", CAM_VALUE_TYPE_STRING, "active", nullptr, &off,
                                           CAM_VALUE_TYPE_BOOL, nullptr);
    cam_event_key_value_set_mark_as_data(m_set, "active", nullptr, nullptr);
    cam_event_key_value_set_add_nice_names(m_set, "topic1", nullptr, nullptr, "Fall Detected", nullptr);
    cam_event_handler_declare(m_events, m_set, FALSE, &m_decl, nullptr, nullptr, nullptr);
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  }
  ~FallEvent() {
    cam_event_key_value_set_free(m_set);
    cam_event_handler_free(m_events);
  }
  // Each call adds one line to the event log, and the tests below count on that for the ids. The
  // line may not be written yet on return; event_log_flush waits for it.
  void send(bool active) {
    const gboolean v = active;
    cam_event_key_value_set_add_key_value(m_set, "active", nullptr, &v, CAM_VALUE_TYPE_BOOL, nullptr);
    CamEvent* e = cam_event_new2(m_set, nullptr);
    cam_event_handler_send_event(m_events, m_decl, e, nullptr);
    cam_event_free(e);
  }

 private:
  CamEventHandler* m_events = nullptr;
  CamEventKeyValueSet* m_set = nullptr;
  guint m_decl = 0;
};

// The ids of the "id" members of a history answer, in order.
std::vector<int> ids_of(const std::string& json) {
  // Reads the number right after each {"id": which is 6 characters long; atoi stops at the comma
  // behind it. An answer with the ids 6 and 5 in that order gives {6, 5}.
  std::vector<int> out;
  for (size_t at = json.find("{\"id\":"); at != std::string::npos; at = json.find("{\"id\":", at + 1))
    out.push_back(std::atoi(json.c_str() + at + 6));
  return out;
}

TEST_F(HttpServerTest, EventHistoryComesFromTheLogWithStableIds) {
  // Lines of an earlier run, one of them cut off by a crash.
  const std::string log = event_log_path();
  write_file(log,
             "{\"event\":\"Fall Detected\",\"active\":true,\"time\":\"2026-12-18T10:00:00.000Z\"}\n"
             "{\"event\":\"Fall Detected\",\"active\":false,\"time\":\"2026-12-18T10:00:05.000Z\"}\n"
             "{\"event\":\"Fall Det\n"
             "{\"event\":\"Patient Out of Bed\",\"active\":true,\"time\":\"2026-12-18T10:01:00.000Z\"}\n");
  // The lines above have the ids 1 to 4, the cut-off third included, so the two events sent here
  // become 5 and 6.
  FallEvent fall;
  fall.send(true);
  fall.send(false);
  ASSERT_TRUE(event_log_flush(2000));

  HttpResponse all = http_fetch(req("/platform/events/history"));
  EXPECT_EQ(all.status, 200u);
  EXPECT_EQ(all.header("content-type"), "application/json");
  // Newest first, and without 3: the broken line keeps its number but is not shown, so the ids of
  // later lines do not shift.
  EXPECT_EQ(ids_of(all.body), (std::vector<int>{6, 5, 4, 2, 1})) << all.body;
  EXPECT_NE(all.body.find("\"more\":false"), std::string::npos);
  EXPECT_NE(all.body.find("{\"id\":4,\"event\":\"Patient Out of Bed\",\"active\":true,\"time\":\"2026-12-18T10:01:00.000Z\"}"),
            std::string::npos);

  HttpResponse page = http_fetch(req("/platform/events/history?limit=2"));
  EXPECT_EQ(ids_of(page.body), (std::vector<int>{6, 5}));
  EXPECT_NE(page.body.find("\"more\":true"), std::string::npos);
  HttpResponse older = http_fetch(req("/platform/events/history?limit=2&before=5"));
  EXPECT_EQ(ids_of(older.body), (std::vector<int>{4})) << "the cut-off line 3 is left out";
  EXPECT_NE(older.body.find("\"more\":true"), std::string::npos);
  HttpResponse oldest = http_fetch(req("/platform/events/history?before=2"));
  EXPECT_EQ(ids_of(oldest.body), (std::vector<int>{1}));
  EXPECT_NE(oldest.body.find("\"more\":false"), std::string::npos);

  // Values outside the range and text that is not a plain positive number. An empty value is
  // refused too and does not count as left out.
  for (const char* bad : {"limit=0", "limit=201", "limit=abc", "limit=", "before=0", "before=-1", "before=1e3"})
    EXPECT_EQ(http_fetch(req(std::string("/platform/events/history?") + bad)).status, 400u) << bad;
  HttpRequest post = req("/platform/events/history");
  post.method = "POST";
  EXPECT_EQ(http_fetch(post).status, 405u);
}

TEST_F(HttpServerTest, EventStreamIdsResumeFromTheLog) {
  FallEvent fall;
  fall.send(true);   // line 1
  fall.send(false);  // line 2
  fall.send(true);   // line 3
  ASSERT_TRUE(event_log_flush(2000));
  // A new client: the current state, as of the newest line.
  HttpResponse fresh = ostrel_test::http_fetch_prefix(req("/platform/events"), "id: 3\nevent: state\ndata: {", 1 << 16, 3000);
  EXPECT_NE(fresh.body.find("id: 3\nevent: state\ndata: {\"event\":\"Fall Detected\",\"key\":\"FallDetected\",\"active\":true"),
            std::string::npos)
      << fresh.body;
  // A client back after a break gets what it missed, with ids, and no more.
  HttpRequest back = req("/platform/events");
  back.headers = {{"Last-Event-ID", "1"}};
  HttpResponse resumed = ostrel_test::http_fetch_prefix(back, "id: 3\n", 1 << 16, 3000);
  const size_t two = resumed.body.find("id: 2\nevent: state\ndata: {\"event\":\"Fall Detected\",\"key\":\"FallDetected\",\"active\":false");
  const size_t three = resumed.body.find("id: 3\nevent: state\ndata: {\"event\":\"Fall Detected\",\"key\":\"FallDetected\",\"active\":true");
  ASSERT_NE(two, std::string::npos) << resumed.body;
  ASSERT_NE(three, std::string::npos) << resumed.body;
  EXPECT_LT(two, three);
  EXPECT_EQ(resumed.body.find("id: 1\n"), std::string::npos);
  // Live changes go on with the next id.
  g_timeout_add(200, [](gpointer f) -> gboolean { static_cast<FallEvent*>(f)->send(false); return G_SOURCE_REMOVE; },
                &fall);
  HttpResponse live = ostrel_test::http_fetch_prefix(back, "id: 4\n", 1 << 16, 3000);
  EXPECT_NE(live.body.find("id: 4\nevent: state\ndata: {\"event\":\"Fall Detected\",\"key\":\"FallDetected\",\"active\":false"),
            std::string::npos)
      << live.body;
  // An id the log does not have (another camera's, a log cleared): the state.
  back.headers = {{"Last-Event-ID", "99"}};
  // The log ends at 4, so there is nothing to resume from at 99. The client is treated like a new
  // one and gets the state with id 4.
  HttpResponse unknown = ostrel_test::http_fetch_prefix(back, "id: 4\n", 1 << 16, 3000);
  EXPECT_NE(unknown.body.find("id: 4\nevent: state\ndata: {\"event\":\"Fall Detected\""), std::string::npos)
      << unknown.body;
}

// A captured Digest header of a POST to the control path cannot be sent
// again, nor one made up for a nonce the server never issued.
TEST_F(HttpServerTest, ACapturedControlRequestCannotBeReplayed) {
  const int port = http_server_port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string target = "/app/ostrel/control.cgi?action=disable_fall_detection";
  auto md5 = [](const std::string& t) {
    gchar* h = g_compute_checksum_for_string(G_CHECKSUM_MD5, t.c_str(), -1);
    std::string out = h;
    g_free(h);
    return out;
  };
  // Sends a raw request so that the Authorization header is exactly the given one. The client has
  // its own thread, because the handler can answer only while this thread turns the main context.
  // answer is written before done is set and read after the join.
  auto post = [&](const std::string& auth) {
    std::string answer;
    std::atomic<bool> done{false};
    std::thread t([&] {
      ostrel_test::RawConnection c(port);
      c.send("POST " + target + " HTTP/1.1\r\n" + host + (auth.empty() ? "" : "Authorization: " + auth + "\r\n") +
             "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n\r\n");
      answer = c.read_response();
      done = true;
    });
    while (!done) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
    t.join();
    return answer;
  };
  const std::string challenge = post("");
  const size_t at = challenge.find("nonce=\"");
  ASSERT_NE(at, std::string::npos) << challenge;
  // The text nonce=" is 7 characters long, so the value starts at at + 7, and its length is the
  // position of the closing quote less at and 7.
  const std::string nonce = challenge.substr(at + 7, challenge.find('"', at + 7) - at - 7);
  // Works out the Digest answer by hand from the login, the nonce, the request count and the
  // target. Both n and nc are free, so a correct answer can be made for any nonce, also one the
  // server never gave out.
  auto header = [&](const std::string& n, const char* nc) {
    const std::string ha1 = md5(std::string(kUser) + ":ostrel:" + kPassword);
    const std::string response = md5(ha1 + ":" + n + ":" + nc + ":abc:auth:" + md5("POST:" + target));
    return "Digest username=\"" + std::string(kUser) + "\", realm=\"ostrel\", nonce=\"" + n + "\", uri=\"" + target +
           "\", response=\"" + response + "\", qop=auth, nc=" + nc + ", cnonce=\"abc\"";
  };
  m_ex.reply = "Content-Type: text/plain\r\n\r\nDisabled fall detection";
  EXPECT_EQ(post(header(nonce, "00000001")).rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(m_ex.calls, 1);
  // Byte for byte the header that was just accepted. The login in it is still right, so the
  // refusal can come only from the nonce and count being used up.
  EXPECT_EQ(post(header(nonce, "00000001")).rfind("HTTP/1.1 401", 0), 0u) << "the same header again";
  // The hash is right for the nonce "x", so the server has to refuse it for the nonce alone.
  EXPECT_EQ(post(header("x", "00000001")).rfind("HTTP/1.1 401", 0), 0u) << "a nonce never issued";
  EXPECT_EQ(m_ex.calls, 1) << "the handler saw neither";
}

TEST_F(HttpServerTest, StreamsOfAStoppedOverlayServiceAreNotFound) {
  // No overlay service runs in this test. The list is then an empty JSON array and not an error,
  // while a single picture or stream is 404.
  HttpResponse list = http_fetch(req("/platform/streams"));
  EXPECT_EQ(list.status, 200u);
  EXPECT_EQ(list.body, "[]");
  EXPECT_EQ(http_fetch(req("/platform/snapshot.jpg")).status, 404u);
  EXPECT_EQ(http_fetch(req("/platform/mjpeg?stream=800x450")).status, 404u);
  HttpRequest cross = req("/platform/snapshot.jpg");
  cross.headers = {{"Sec-Fetch-Site", "cross-site"}};
  EXPECT_EQ(http_fetch(cross).status, 403u);
}

// Draws an opaque red rectangle, 40 x 30 at (10, 10). The tests need some picture to send and do
// not look at its pixels.
void paint(gpointer cr, gint, camoverlay_stream_data*, camoverlay_position_type, gfloat, gfloat, gint, gint,
           gpointer) {
  cairo_set_source_rgba(static_cast<cairo_t*>(cr), 1, 0, 0, 1);
  cairo_rectangle(static_cast<cairo_t*>(cr), 10, 10, 40, 30);
  cairo_fill(static_cast<cairo_t*>(cr));
}

// The overlay service with one 800 x 450 overlay that paint draws.
::testing::AssertionResult start_painted_overlay() {
  // Leaves the overlay service running, so a test that starts it ends with camoverlay_cleanup.
  // Errors come back as text, for ASSERT_TRUE to print.
  camoverlay_settings settings;
  camoverlay_init_camoverlay_settings(&settings);
  settings.render_callback = paint;
  if (!camoverlay_init(&settings, nullptr)) return ::testing::AssertionFailure() << "camoverlay_init failed";
  camoverlay_overlay_data data;
  camoverlay_init_overlay_data(&data);
  data.width = 800;
  data.height = 450;
  if (camoverlay_create_overlay(&data, nullptr, nullptr) <= 0)
    return ::testing::AssertionFailure() << "camoverlay_create_overlay failed";
  return ::testing::AssertionSuccess();
}

// Snapshots and MJPEG of the overlay service's composited pictures.
TEST_F(HttpServerTest, OverlayStreamsAsSnapshotAndMjpeg) {
  ASSERT_TRUE(start_painted_overlay());
  ASSERT_TRUE(camoverlay_redraw(nullptr));
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);

  HttpResponse list = http_fetch(req("/platform/streams"));
  EXPECT_EQ(list.status, 200u);
  EXPECT_NE(list.body.find("\"resolution\":\"800x450\""), std::string::npos) << list.body;

  HttpResponse snap = http_fetch(req("/platform/snapshot.jpg?stream=800x450"));
  EXPECT_EQ(snap.status, 200u);
  EXPECT_EQ(snap.header("content-type"), "image/jpeg");
  ASSERT_GE(snap.body.size(), 4u);
  EXPECT_EQ(static_cast<unsigned char>(snap.body[0]), 0xFFu);
  EXPECT_EQ(static_cast<unsigned char>(snap.body[1]), 0xD8u);
  EXPECT_EQ(http_fetch(req("/platform/snapshot.jpg?stream=17x17")).status, 404u);

  // New pictures reach an open MJPEG stream as further parts.
  guint redraws = g_timeout_add(40, [](gpointer) -> gboolean { camoverlay_redraw(nullptr); return G_SOURCE_CONTINUE; },
                                nullptr);
  // The text looked for is not meant to turn up: no picture of this size comes near 9999999 bytes.
  // The fetch therefore goes on to one of its limits and gathers several parts.
  HttpResponse mjpeg = ostrel_test::http_fetch_prefix(req("/platform/mjpeg?index=0"), "--ostrelframe\r\nContent-Type: image/jpeg\r\nContent-Length: 9999999", 400000, 3000);
  g_source_remove(redraws);
  EXPECT_EQ(mjpeg.status, 200u);
  EXPECT_EQ(mjpeg.header("content-type"), "multipart/x-mixed-replace; boundary=ostrelframe");
  size_t parts = 0;
  for (size_t at = mjpeg.body.find("--ostrelframe\r\nContent-Type: image/jpeg\r\n"); at != std::string::npos;
       at = mjpeg.body.find("--ostrelframe\r\nContent-Type: image/jpeg\r\n", at + 1))
    ++parts;
  EXPECT_GE(parts, 3u) << "the first picture and later ones";
  camoverlay_cleanup();
}


// The process's open descriptors and what each one is ("socket:[…]",
// "anon_inode:[eventfd]", a path).
std::map<int, std::string> open_descriptors() {
  // Reads the links in /proc/self/fd. The listing has the folder's own descriptor in it; since
  // that is so each time, the counts of two calls can be compared.
  std::map<int, std::string> fds;
  GDir* dir = g_dir_open("/proc/self/fd", 0, nullptr);
  while (const char* name = g_dir_read_name(dir)) {
    const std::string path = std::string("/proc/self/fd/") + name;
    char* target = g_file_read_link(path.c_str(), nullptr);
    fds[std::atoi(name)] = target ? target : "?";
    g_free(target);
  }
  g_dir_close(dir);
  return fds;
}

// The descriptors of now that were not open before, as text.
std::string new_descriptors(const std::map<int, std::string>& before, const std::map<int, std::string>& now) {
  std::string text;
  for (const auto& [fd, target] : now) {
    auto it = before.find(fd);
    // A number that was open before but now leads elsewhere is new as well, since the system gives
    // freed numbers out again.
    if (it == before.end() || it->second != target) text += " " + std::to_string(fd) + "=" + target;
  }
  return text;
}

// Thousands of requests of every kind, many of them from clients that go
// away halfway; afterwards the server holds no connection and the process no
// more descriptors than before.
TEST_F(HttpServerTest, EveryConnectionIsReleased) {
  // Each kind opens its own connection, which goes away at the end of its scope in whatever state
  // the exchange is. The warm-up round, the baseline of descriptors and the 3000 requests have to
  // come in this order.
  ASSERT_TRUE(start_painted_overlay());
  ASSERT_TRUE(camoverlay_redraw(nullptr));
  guint redraws = g_timeout_add(50, [](gpointer) -> gboolean { camoverlay_redraw(nullptr); return G_SOURCE_CONTINUE; },
                                nullptr);
  m_ex.reply = "Content-Type: text/plain\r\n\r\nstatus 0";
  const int port = http_server_port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string login = "Authorization: " + ostrel_test::basic_auth(kUser, kPassword) + "\r\n";
  auto get = [&](const std::string& target, bool with_login = true, bool close = true) {
    return "GET " + target + " HTTP/1.1\r\n" + host + (with_login ? login : "") +
           (close ? "Connection: close\r\n" : "") + "\r\n";
  };
  // One request of a kind; true when it went as that kind goes.
  const std::vector<std::pair<const char*, std::function<bool()>>> kinds = {
      {"page", [&] {
         ostrel_test::RawConnection c(port);
         return c.send(get("/app/ostrel/")) && c.read_response().find("<title>page</title>") != std::string::npos;
       }},
      {"control", [&] {
         ostrel_test::RawConnection c(port);
         return c.send(get("/app/ostrel/control.cgi?action=get_status_code")) &&
                c.read_response().find("status 0") != std::string::npos;
       }},
      {"no login", [&] {
         ostrel_test::RawConnection c(port);
         return c.send(get("/app/ostrel/", false)) && c.read_response().rfind("HTTP/1.1 401", 0) == 0;
       }},
      {"snapshot", [&] {
         ostrel_test::RawConnection c(port);
         return c.send(get("/platform/snapshot.jpg")) && c.read_response().rfind("HTTP/1.1 200", 0) == 0;
       }},
      {"mjpeg, gone after the first part", [&] {
         ostrel_test::RawConnection c(port);
         return c.send(get("/platform/mjpeg", true, false)) &&
                c.read_until("Content-Type: image/jpeg").find("image/jpeg\r\n") != std::string::npos;
       }},
      {"events, gone after the first", [&] {
         ostrel_test::RawConnection c(port);
         return c.send(get("/platform/events", true, false)) &&
                c.read_until("retry:").find("retry:") != std::string::npos;
       }},
      {"page, gone before the reply", [&] {
         ostrel_test::RawConnection c(port);
         // Success is the sending alone; the connection closes while the server may still be
         // writing its reply.
         return c.send(get("/app/ostrel/js/app.js"));
       }},
      {"headers cut off", [&] {
         ostrel_test::RawConnection c(port);
         return c.send("GET /app/ostrel/ HTTP/1.1\r\n" + host + "Accept: text/ht");
       }},
      {"keep-alive asked, closed after the reply", [&] {
         ostrel_test::RawConnection c(port);
         // The request asks for no close, yet the server has to announce one and do it: after the
         // reply, reading further gives nothing.
         const std::string r = c.send(get("/app/ostrel/js/app.js", true, false)) ? c.read_response() : "";
         return r.find("Connection: close\r\n") != std::string::npos && r.find("console.log(1);") != std::string::npos &&
                c.read_until("more").empty();
       }},
      {"form body cut off", [&] {
         ostrel_test::RawConnection c(port);
         // Promises 1000 bytes and sends 10, so the server is left waiting for a body whose sender
         // is gone.
         return c.send("POST /app/ostrel/control.cgi HTTP/1.1\r\n" + host + login +
                       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\naction=get");
       }},
  };
  // A first round opens whatever the process keeps for good (threads' and
  // libraries' descriptors).
  std::atomic<bool> done{false};
  std::vector<int> failures(kinds.size(), 0);
  // Takes the kinds in turn, so n = 3000 with 10 kinds is 300 of each. The main thread turns the
  // loop meanwhile, for the control handler and the redraws.
  auto rounds = [&](int n) {
    done = false;
    std::thread client([&] {
      for (int i = 0; i < n; ++i)
        if (!kinds[static_cast<size_t>(i) % kinds.size()].second()) ++failures[static_cast<size_t>(i) % kinds.size()];
      done = true;
    });
    while (!done) g_main_context_iteration(nullptr, FALSE), g_usleep(200);
    client.join();
  };
  // Waits up to 20 seconds for the server to let go of what the clients left, as it may take a
  // while to notice that one is gone. It ends without a verdict, which the EXPECTs at the end
  // give.
  auto settle = [&](size_t fds) {
    const gint64 until = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < until && (http_server_open_connections() != 0 || open_descriptors().size() > fds)) {
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(10000);
    }
  };
  rounds(static_cast<int>(kinds.size()));
  // SIZE_MAX is never exceeded, so this waits for the connections alone; there is no baseline of
  // descriptors yet.
  settle(SIZE_MAX);
  const auto fds_before = open_descriptors();
  rounds(3000);
  settle(fds_before.size());
  g_source_remove(redraws);
  for (size_t k = 0; k < kinds.size(); ++k) EXPECT_EQ(failures[k], 0) << kinds[k].first;
  EXPECT_EQ(http_server_open_connections(), 0u);
  const auto fds_after = open_descriptors();
  EXPECT_LE(fds_after.size(), fds_before.size()) << "new:" << new_descriptors(fds_before, fds_after);
  camoverlay_cleanup();
}


// Clients that reset their connection (before sending a byte, halfway
// through a request, or after it) leave the server no connection and the
// process no descriptor.
TEST_F(HttpServerTest, ResetConnectionsAreReleased) {
  m_ex.reply = "Content-Type: text/plain\r\n\r\nstatus 0";
  const int port = http_server_port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string login = "Authorization: " + ostrel_test::basic_auth(kUser, kPassword) + "\r\n";
  const std::string request = "GET /app/ostrel/control.cgi?action=get_status_code HTTP/1.1\r\n" + host + login + "\r\n";
  auto served = [&] {
    ostrel_test::RawConnection c(port);
    return c.send(request) && c.read_response().find("status 0") != std::string::npos;
  };
  // Runs fn on its own thread while this one turns the main context, which the handler needs to
  // answer.
  auto with_loop = [](const std::function<void()>& fn) {
    std::atomic<bool> done{false};
    std::thread t([&] { fn(); done = true; });
    while (!done) g_main_context_iteration(nullptr, FALSE), g_usleep(200);
    t.join();
  };
  auto settle = [](size_t fds) {
    const gint64 until = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < until && (http_server_open_connections() != 0 || open_descriptors().size() > fds)) {
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(10000);
    }
  };
  with_loop([&] { EXPECT_TRUE(served()); });
  settle(SIZE_MAX);
  const auto fds_before = open_descriptors();
  with_loop([&] {
    // 100 connections of each sort: i % 3 == 0 resets without a byte sent, 1 after unfinished
    // headers, 2 after a whole request. The 2 ms pause gives the last sort time to reach the
    // server, so the reset can meet a request under way or just answered.
    for (int i = 0; i < 300; ++i) {
      ostrel_test::RawConnection c(port);
      if (i % 3 == 1) c.send("GET /app/ostrel/ HTTP/1.1\r\n" + host);
      if (i % 3 == 2) c.send(request), g_usleep(2000);
      c.reset();
    }
  });
  settle(fds_before.size());
  EXPECT_EQ(http_server_open_connections(), 0u);
  const auto fds_after = open_descriptors();
  EXPECT_LE(fds_after.size(), fds_before.size()) << "new:" << new_descriptors(fds_before, fds_after);
  with_loop([&] { EXPECT_TRUE(served()) << "served after the resets"; });
}

// With every descriptor of the process taken, connections wait in the
// listen queue: the server says so once (no busy loop of failed accepts)
// and serves them when descriptors are free again.
TEST_F(HttpServerTest, OutOfDescriptorsTheServerWaitsAndSaysSoOnce) {
  m_ex.reply = "Content-Type: text/plain\r\n\r\nstatus 0";
  const int port = http_server_port();
  // Every message of the libraries is counted; the server's own lines go to
  // the log.
  static std::atomic<int> accept_failures;
  // Static because the log callback is a plain function pointer and cannot capture; set to 0
  // because a static outlives a repeated run of the test.
  accept_failures = 0;
  const guint handler = g_log_set_handler(
      "GLib-GIO", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL),
      [](const gchar*, GLogLevelFlags, const gchar* text, gpointer) {
        if (strstr(text, "accept")) ++accept_failures;
      },
      nullptr);
  log_capture_start();
  // The clients are another process, which keeps descriptors of its own.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child waits 300 ms so that the parent has time to lower its limit before the clients
    // come. The child of a process with threads may make only async-signal-safe calls, so it uses
    // no GLib, no gtest and no allocation, and leaves by _exit.
    struct timespec pause {0, 300 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    int fds[20];
    for (int& fd : fds) {
      fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The kernel completes the connect from the listen queue, without an accept by the server.
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    struct timespec hold {2, 0};
    nanosleep(&hold, nullptr);
    for (int fd : fds) close(fd);
    _exit(0);
  }
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  // Only the soft limit is lowered, so it can be raised again below. With 30 descriptors listed it
  // becomes 33, and the 20 clients are more than the few that fit.
  low.rlim_cur = open_descriptors().size() + 3;  // the listing itself takes one
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // 3 seconds outlast the child's 0.3 and 2, so the server meets the whole shortage within this
  // loop.
  const gint64 until = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
  while (g_get_monotonic_time() < until) g_main_context_iteration(nullptr, FALSE), g_usleep(10000);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  int status = 0;
  waitpid(child, &status, 0);
  std::atomic<bool> ok{false}, done{false};
  std::thread t([&] {
    ostrel_test::RawConnection c(port);
    ok = c.send("GET /app/ostrel/control.cgi?action=get_status_code HTTP/1.1\r\nHost: 127.0.0.1:" +
                std::to_string(port) + "\r\nAuthorization: " + ostrel_test::basic_auth(kUser, kPassword) + "\r\n\r\n") &&
         c.read_response().find("status 0") != std::string::npos;
    done = true;
  });
  while (!done) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
  t.join();
  const std::vector<LogLine> lines = log_capture_stop();
  g_log_remove_handler("GLib-GIO", handler);
  EXPECT_TRUE(ok) << "served once descriptors are free";
  // An accept that fails for want of a descriptor leaves the connection in the queue, where the
  // listener is at once ready again; a server that just retried would log here over and over.
  EXPECT_EQ(accept_failures.load(), 0) << "failed accepts are not repeated in a loop";
  int said = 0;
  for (const LogLine& l : lines) said += l.text.find("out of descriptors") != std::string::npos;
  EXPECT_EQ(said, 1);
}

// Idle connections from one client address, however many, keep no more
// than that address's share once they are idle: clients at other addresses
// are served, and so are new ones while every place is taken.
TEST_F(HttpServerTest, OneClientAddressCannotTakeEverySlot) {
  const int port = http_server_port();
  const std::string page = "GET /app/ostrel/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nAuthorization: " + ostrel_test::basic_auth(kUser, kPassword) + "\r\n\r\n";
  // The defaults, which are the ones the fixture's server runs with. The sleep below is in
  // microseconds: idle_after_ms times 1500 is one and a half times the idle time.
  const HttpLimits limits;
  std::vector<std::unique_ptr<ostrel_test::RawConnection>> idle;
  // On Linux all of 127/8 is loopback, so a client can bind to another address there and pass for
  // a different one.
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<ostrel_test::RawConnection>(port, 5000, false, "127.0.0.2"));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // (Whether the last ones were told 503 depends on how fast the server took
  // the first ones; the ward's test and SlowAndGreedyClientsAreBounded hold
  // the 503.) Once idle, a new client takes the place of one of them ...
  g_usleep(static_cast<gulong>(limits.idle_after_ms) * 1500);
  // The page is served by the server thread alone, so this test may block in read_response without
  // turning the main context.
  ostrel_test::RawConnection first(port, 5000, false, "127.0.0.3");
  EXPECT_TRUE(first.send(page) && first.read_response().rfind("HTTP/1.1 200", 0) == 0) << "served while all was taken";
  // ... and the address keeps its share of idle ones only.
  const gint64 until = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  while (g_get_monotonic_time() < until && http_server_open_connections() > limits.max_idle_per_address)
    g_usleep(10000);
  EXPECT_LE(http_server_open_connections(), limits.max_idle_per_address);
  int served = 0;
  for (int i = 0; i < 20; ++i) {
    ostrel_test::RawConnection c(port);
    served += c.send(page) && c.read_response().rfind("HTTP/1.1 200", 0) == 0;
  }
  EXPECT_EQ(served, 20) << "another address is served meanwhile";
}

// A picture stream whose client took its first picture and then stopped
// reading is ended once its client takes nothing for the stall time,
// although new pictures keep coming at the pace of the analysis.
TEST_F(HttpServerTest, APictureStreamWhoseClientStopsReadingIsEnded) {
  // Limits are read at the start of the server, so the fixture's one is stopped and a new one
  // started. The defaults are put back at once, before the ASSERT: the running server keeps its
  // copy, and later tests are not affected even if this one ends early.
  cam_http_handler_free(m_handler);
  HttpLimits limits;
  limits.stall_seconds = 2;
  http_server_set_limits(limits);
  m_handler = cam_http_handler_new(test_handler, &m_ex);
  http_server_set_limits(HttpLimits());
  ASSERT_NE(m_handler, nullptr);
  const int port = http_server_port();
  ASSERT_TRUE(start_painted_overlay());
  ASSERT_TRUE(camoverlay_redraw(nullptr));
  // Pictures keep coming every 500 ms, more often than the stall time of 2 seconds; a check that
  // only asked whether a new picture was queued lately would not fire.
  guint redraws = g_timeout_add(500, [](gpointer) -> gboolean { camoverlay_redraw(nullptr); return G_SOURCE_CONTINUE; },
                                nullptr);
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE), g_usleep(5000);
  ostrel_test::RawConnection stopped(port);
  ASSERT_TRUE(stopped.send("GET /platform/mjpeg HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nAuthorization: " + ostrel_test::basic_auth(kUser, kPassword) + "\r\n\r\n"));
  // Read once and never again; the connection stays open, so the server has to find out by itself.
  ASSERT_NE(stopped.read_until("image/jpeg").find("image/jpeg"), std::string::npos);
  const gint64 start = g_get_monotonic_time();
  // Its receive buffer takes pictures for a few seconds more; then nothing
  // is taken.
  while (g_get_monotonic_time() - start < 40 * G_USEC_PER_SEC && http_server_open_connections() > 0)
    g_main_context_iteration(nullptr, FALSE), g_usleep(5000);
  const double seconds = static_cast<double>(g_get_monotonic_time() - start) / G_USEC_PER_SEC;
  g_source_remove(redraws);
  EXPECT_EQ(http_server_open_connections(), 0u);
  EXPECT_LT(seconds, 20.0) << "ended soon after the client stopped taking pictures";
  camoverlay_cleanup();
}

// Slow, greedy and absent-minded clients are cut off; the others are served
// all along.
TEST_F(HttpServerTest, SlowAndGreedyClientsAreBounded) {
  cam_http_handler_free(m_handler);
  HttpLimits limits;
  limits.max_connections = 6;
  limits.request_wait_ms = 600;
  limits.stall_seconds = 2;
  http_server_set_limits(limits);
  m_handler = cam_http_handler_new(test_handler, &m_ex);
  http_server_set_limits(HttpLimits());
  ASSERT_NE(m_handler, nullptr);
  m_base = http_server_url();
  const int port = http_server_port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string login = "Authorization: " + ostrel_test::basic_auth(kUser, kPassword) + "\r\n";
  const std::string page = "GET /app/ostrel/ HTTP/1.1\r\n" + host + login + "\r\n";
  // A page request needs no handler, so it may be made from this thread without turning the loop.
  auto served = [&] {
    ostrel_test::RawConnection c(port);
    return c.send(page) && c.read_response().rfind("HTTP/1.1 200", 0) == 0;
  };

  // Clients that send their headers slowly fill every place ...
  std::vector<std::unique_ptr<ostrel_test::RawConnection>> slow;
  // Each sends a request line and one header but no blank line, and so holds its place without
  // ever becoming a whole request.
  for (size_t i = 0; i < limits.max_connections; ++i) {
    slow.push_back(std::make_unique<ostrel_test::RawConnection>(port));
    ASSERT_TRUE(slow.back()->send("GET /app/ostrel/ HTTP/1.1\r\n" + host));
  }
  // Allows up to half a second for the server to accept them all; sending alone does not show that
  // it has.
  for (int i = 0; i < 50 && http_server_open_connections() < limits.max_connections; ++i) g_usleep(10000);
  // ... so one more is told at once that the server is busy ...
  {
    ostrel_test::RawConnection extra(port);
    ASSERT_TRUE(extra.send(page));
    EXPECT_EQ(extra.read_response().rfind("HTTP/1.1 503", 0), 0u);
  }
  // ... until the slow ones are cut off after the header time.
  for (auto& c : slow) EXPECT_EQ(c->read_until("never"), "") << "closed without an answer";
  EXPECT_TRUE(served());

  // A picture stream whose client never reads is ended after the stall time,
  // and others are served meanwhile.
  ASSERT_TRUE(start_painted_overlay());
  guint redraws = g_timeout_add(20, [](gpointer) -> gboolean { camoverlay_redraw(nullptr); return G_SOURCE_CONTINUE; },
                                nullptr);
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE), g_usleep(5000);
  // An event stream that is read lives on past the stall time although
  // nothing is sent on it meanwhile.
  ostrel_test::RawConnection reader(port);
  ASSERT_TRUE(reader.send("GET /platform/events HTTP/1.1\r\n" + host + login + "\r\n"));
  ASSERT_NE(reader.read_until("retry: 3000").find("retry: 3000"), std::string::npos);
  ostrel_test::RawConnection greedy(port);
  ASSERT_TRUE(greedy.send("GET /platform/mjpeg HTTP/1.1\r\n" + host + login + "\r\n"));
  const gint64 until = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
  bool others_served = true;
  // Ends when one connection is left, which should be the reader's. Each round turns the loop for
  // 10 x 5 ms, so pictures keep coming, and then tries one page request on its own thread.
  while (g_get_monotonic_time() < until && http_server_open_connections() > 1) {
    for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE), g_usleep(5000);
    std::atomic<bool> ok{false}, done{false};
    std::thread t([&] { ok = served(); done = true; });
    while (!done) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
    t.join();
    others_served = others_served && ok;
  }
  g_source_remove(redraws);
  EXPECT_TRUE(others_served);
  EXPECT_LE(http_server_open_connections(), 1u) << "the stream of the client that never reads was ended";
  // The reader's stream is still there, past several stall times.
  ASSERT_NE(reader.read_until("retry: 3000").find("retry: 3000"), std::string::npos);
  // 300 x 10 ms are 3 seconds in which the test sends no event, longer than the stall time of 2.
  for (int i = 0; i < 300; ++i) g_main_context_iteration(nullptr, FALSE), g_usleep(10000);
  HttpRequest again = req("/platform/events/history?limit=1");
  EXPECT_EQ(http_fetch(again).status, 200u);
  EXPECT_GE(http_server_open_connections(), 1u) << "the event stream that is read lives on";
  reader.close();
  camoverlay_cleanup();
}

}  // namespace
}  // namespace camplatform
