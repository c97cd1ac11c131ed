#include "platform/http/http_login.h"

#include <arpa/inet.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <algorithm>
#include <thread>
#include <vector>

#include "platform/http/http_credentials.h"
#include "platform/http/http_test_client.h"
#include "tests/support/test_support.h"

namespace camplatform {
namespace {

// Some tests spell these values out again: the Basic test encodes "nurse:Night-Shift-42" with its
// length 20 and expects realm "ward", and the log tests look for "nurse". Change them together.
constexpr const char kRealm[] = "ward";
constexpr const char kUser[] = "nurse";
constexpr const char kPassword[] = "Night-Shift-42";

// A status of 0 means that no complete answer came back, for example after a failed connect or a
// timeout before the end of the headers.
struct Answer {
  int status = 0;
  std::map<std::string, std::vector<std::string>> headers;  // lower-case names
  std::string body;
  // Gives the earliest value when a header was repeated, and an empty string when it is missing,
  // so a search in the result simply finds nothing.
  std::string first(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() || it->second.empty() ? std::string() : it->second.front();
  }
};

// Runs fn on a thread while this thread turns the default main context (where
// the server under test lives).
template <typename F>
void with_loop(F fn) {
  // Written by the client thread and read by the loop below without a lock, hence atomic.
  std::atomic<bool> done{false};
  std::thread t([&] {
    fn();
    done = true;
    // The main thread may be asleep inside a blocking iteration with no event due. The flag is set
    // before this wakeup, so the loop sees it when the iteration returns; the other way round it
    // could go back to sleep.
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  // After the join, whatever fn wrote through its captures can be read by the caller without a
  // lock.
  t.join();
}

// Sends exactly `text` on a fresh connection (from the local address `from`
// when one is given) and reads the answer until the server closes it.
std::string raw_text_exchange(int port, const std::string& text, const std::string& from) {
  // Stays empty when the bind, the connect or the send fails; parse_answer turns that into status
  // 0, so the caller's status check reports it.
  std::string got;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return got;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Limits each recv to 10 seconds, not the exchange as a whole. It must be longer than a
  // throttled login may wait for its turn.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // MSG_NOSIGNAL makes a send on a closed connection return an error instead of ending the test
  // process with SIGPIPE. A partial send counts as failure, and nothing is read then.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got;
}

// Takes the status from fixed offsets: in "HTTP/1.1 401 Unauthorized" the three digits start at
// offset 9, so 12 characters are the least that can hold them. The body is the remaining bytes as
// they came, with no transfer encoding undone.
Answer parse_answer(const std::string& got) {
  Answer r;
  const size_t end = got.find("\r\n\r\n");
  if (got.size() < 12 || end == std::string::npos) return r;
  r.status = std::stoi(got.substr(9, 3));
  r.body = got.substr(end + 4);
  // Starts behind the status line. The last header ends exactly at end, so its step of eol + 2
  // moves pos past end and stops the loop; an answer without headers never enters it.
  size_t pos = got.find("\r\n") + 2;
  while (pos < end) {
    const size_t eol = got.find("\r\n", pos);
    const std::string line = got.substr(pos, eol - pos);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = g_ascii_tolower(c);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // Repeated headers are kept in the order they arrived. The Basic test depends on this to see
      // two separate WWW-Authenticate challenges.
      r.headers[name].push_back(value);
    }
    pos = eol + 2;
  }
  return r;
}

// Call it on the thread that runs the test, not from inside with_loop, since it turns the main
// context itself until the answer is in.
Answer raw_exchange(int port, const std::string& text, const std::string& from = "") {
  std::string got;
  with_loop([&] { got = raw_text_exchange(port, text, from); });
  return parse_answer(got);
}

// Times come from the monotonic clock, so those taken on different client threads can be compared.
struct Timed {
  Answer answer;
  gint64 at_us = 0;  // when the answer was complete
};

// Sends each (from, text) on its own connection at once, each one
// spacing_ms after the one before, and waits for every answer.
std::vector<Timed> exchange_all(int port, const std::vector<std::pair<std::string, std::string>>& sent,
                                int spacing_ms) {
  // Sized in advance so that each client thread writes to its own element and the vector never
  // reallocates under them; no lock is needed.
  std::vector<Timed> got(sent.size());
  with_loop([&] {
    std::vector<std::thread> clients;
    for (size_t i = 0; i < sent.size(); ++i) {
      // i is captured by value because the loop moves on while the thread still uses it.
      clients.emplace_back([&, i] {
        got[i].answer = parse_answer(raw_text_exchange(port, sent[i].second, sent[i].first));
        got[i].at_us = g_get_monotonic_time();
      });
      // Sleeps on the thread that launches the clients, not on the one that turns the server's
      // loop, so earlier requests are handled during the pause.
      g_usleep(static_cast<gulong>(spacing_ms) * 1000);
    }
    for (std::thread& t : clients) t.join();
  });
  return got;
}

// Returns lower-case hex, the form in which Digest feeds one hash into the next.
std::string md5(const std::string& s) {
  gchar* h = g_compute_checksum_for_string(G_CHECKSUM_MD5, s.c_str(), -1);
  std::string out = h;
  g_free(h);
  return out;
}

// Finds quoted parameters only: from nonce="abc" it returns abc. An unquoted one such as
// stale=true is not found, so the tests search the header text for that.
std::string param_of(const std::string& header, const std::string& name) {
  const std::string key = name + "=\"";
  const size_t at = header.find(key);
  if (at == std::string::npos) return {};
  const size_t start = at + key.size();
  return header.substr(start, header.find('"', start) - start);
}

// The defaults describe a correct login for GET /x once nonce is filled in, so a test changes just
// the field it is about.
struct DigestParts {
  std::string method = "GET";
  std::string uri = "/x";
  std::string user = kUser;
  std::string password = kPassword;
  std::string realm = kRealm;
  std::string nonce;
  unsigned nc = 1;
  std::string qop = "auth";
};

// The method and the password enter only the hashes and are not written to the header. That is why
// a header made for GET can be sent with POST: the text looks normal, but the server computes
// another response.
std::string digest_header(const DigestParts& d) {
  char nc[9];
  // Eight hex digits plus the terminator fill the buffer: 0x150 becomes "00000150". The same text
  // goes into the hash and the header, as the server hashes what it receives.
  g_snprintf(nc, sizeof nc, "%08x", d.nc);
  const std::string cnonce = "c0ffee";
  const std::string ha1 = md5(d.user + ":" + d.realm + ":" + d.password);
  const std::string ha2 = md5(d.method + ":" + d.uri);
  // An empty qop selects the old form, which hashes neither counter nor cnonce; the header then
  // leaves out those parameters too.
  const std::string response = d.qop.empty() ? md5(ha1 + ":" + d.nonce + ":" + ha2)
                                             : md5(ha1 + ":" + d.nonce + ":" + nc + ":" + cnonce + ":" + d.qop + ":" + ha2);
  std::string h = "Digest username=\"" + d.user + "\", realm=\"" + d.realm + "\", nonce=\"" + d.nonce + "\", uri=\"" +
                  d.uri + "\", response=\"" + response + "\"";
  if (!d.qop.empty()) h += ", qop=" + d.qop + ", nc=" + nc + ", cnonce=\"" + cnonce + "\"";
  return h;
}

// A bare server on a free loopback port that answers "ok" to whatever it lets
// in, with the login rules attached.
class LoginTest : public ::testing::Test {
 protected:
  // Stores the login once per test. A later stop and start reuse the file, so the password stays
  // valid across a restart.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(HttpCredentials::store_login(m_file, kUser, kRealm, kPassword, error)) << error;
    start(default_options());
  }
  void TearDown() override { stop(); }

  HttpLoginOptions default_options() {
    HttpLoginOptions o;
    o.credentials_file = m_file;
    o.realm = kRealm;
    o.host_names = {"camera.ward-3"};
    // Called while the test thread turns the loop, so m_log needs no lock. It is not cleared by
    // stop or start and collects the lines of each server a test runs.
    o.log = [this](int, const std::string& text) { m_log.push_back(text); };
    return o;
  }
  // Overwrites m_server, m_login and m_port, so a running server must be stopped first. The rules
  // are attached before the server listens, so no request can slip in ahead of them.
  void start(HttpLoginOptions o) {
    m_server = soup_server_new(nullptr, nullptr);
    m_login = http_login_attach(m_server, std::move(o));
    soup_server_add_handler(
        m_server, nullptr,
        [](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer) {
          // Answers 200 for whatever path it is given. A 200 in a test therefore means that the
          // rules let the request through, and a 4xx that they refused it.
          soup_server_message_set_status(msg, 200, nullptr);
          soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "ok", 2);
        },
        nullptr, nullptr);
    GError* err = nullptr;
    // Port 0 lets the kernel choose a free port, read back from the server's URI below. It can
    // differ after a restart, so tests take m_port when they build a request.
    ASSERT_TRUE(soup_server_listen_local(m_server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err));
    GSList* uris = soup_server_get_uris(m_server);
    m_port = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  // Detaches while clients are still connected, so that waiting logins can get their answer.
  // Clearing m_server makes a second call do nothing, as when TearDown follows a test that stopped
  // the server itself.
  void stop() {
    if (!m_server) return;
    http_login_detach(m_login);
    soup_server_disconnect(m_server);
    g_object_unref(m_server);
    m_server = nullptr;
  }

  // Connection: close matters here: raw_text_exchange reads until the server closes, and a
  // connection kept alive would hold it until the receive timeout.
  std::string request(const std::string& method, const std::string& target, const std::string& auth = "",
                      const std::string& host = "") {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: " +
                       (host.empty() ? "127.0.0.1:" + std::to_string(m_port) : host) + "\r\nConnection: close\r\n";
    if (!auth.empty()) text += "Authorization: " + auth + "\r\n";
    if (method == "POST") text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n";
    return text + "\r\n";
  }
  // from: the client's own address ("127.0.0.2"); empty: any.
  Answer send(const std::string& method, const std::string& target, const std::string& auth = "",
              const std::string& host = "", const std::string& from = "") {
    return raw_exchange(m_port, request(method, target, auth, host), from);
  }
  // A nonce the server issued, from its challenge.
  std::string fresh_nonce() {
    // Costs one request without credentials. The throttle tests call it between guesses and expect
    // it not to count as a failed login.
    const Answer a = send("GET", "/x");
    EXPECT_EQ(a.status, 401);
    for (const std::string& h : a.headers.at("www-authenticate"))
      if (h.rfind("Digest ", 0) == 0) return param_of(h, "nonce");
    return {};
  }
  bool log_has(const std::string& text) const {
    for (const std::string& l : m_log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // Must stay declared before m_file, whose initializer uses it; members are initialized in the
  // order of their declaration.
  ostrel_test::TempDir m_dir{"login"};
  std::string m_file = m_dir.file("logins");
  SoupServer* m_server = nullptr;
  HttpLogin* m_login = nullptr;
  int m_port = 0;
  std::vector<std::string> m_log;
};

TEST_F(LoginTest, ADigestLoginWithAFreshNonceAndGrowingCounterIsTaken) {
  DigestParts d;
  d.nonce = fresh_nonce();
  ASSERT_FALSE(d.nonce.empty());
  EXPECT_EQ(send("GET", "/x", digest_header(d)).status, 200);
  d.nc = 2;
  EXPECT_EQ(send("GET", "/x", digest_header(d)).status, 200);
  d.nc = 7;  // counters may skip (requests the client gave up on)
  // The hashed uri includes the query and has to equal the request target character for character.
  d.uri = "/y?a=1";
  EXPECT_EQ(send("GET", "/y?a=1", digest_header(d)).status, 200);
}

// The login file is read again when it changes. A passing failure to read
// it (here a directory in its place) leaves the logins read before
// standing, and the file is read again once it can be; a file that is gone
// leaves no login.
TEST_F(LoginTest, APassingFailureToReadTheLoginFileLocksNoOneOut) {
  DigestParts d;
  d.nonce = fresh_nonce();
  ASSERT_FALSE(d.nonce.empty());
  ASSERT_EQ(send("GET", "/x", digest_header(d)).status, 200);

  const std::string aside = m_file + ".aside";
  ASSERT_EQ(g_rename(m_file.c_str(), aside.c_str()), 0);
  ASSERT_EQ(g_mkdir(m_file.c_str(), 0700), 0);
  d.nc = 2;
  EXPECT_EQ(send("GET", "/x", digest_header(d)).status, 200);
  EXPECT_TRUE(log_has("cannot read the login file " + m_file));
  EXPECT_TRUE(log_has("the logins read before stand until it can be read"));

  ASSERT_EQ(g_rmdir(m_file.c_str()), 0);
  ASSERT_EQ(g_rename(aside.c_str(), m_file.c_str()), 0);
  d.nc = 3;
  EXPECT_EQ(send("GET", "/x", digest_header(d)).status, 200);
  EXPECT_TRUE(log_has("read the logins of " + m_file + " again"));

  ASSERT_EQ(g_unlink(m_file.c_str()), 0);
  d.nc = 4;
  EXPECT_EQ(send("GET", "/x", digest_header(d)).status, 401);
}

// A browser's "uri" is the request target exactly as it sends it; each of
// these, with the right password, is let in.
TEST_F(LoginTest, ADigestLoginIsTakenForEveryFormOfRequestTarget) {
  DigestParts d;
  d.nonce = fresh_nonce();
  ASSERT_FALSE(d.nonce.empty());
  const char* targets[] = {
      "/x",         "/x/?a=%20b&c=d", "/x/%7Euser", "/x;y",
      "//x",        "//x/y",  // a doubled slash at the start is a path, not a host
      "/x//y",      "/x?u=//y",
  };
  for (const char* target : targets) {
    d.nc++;
    d.uri = target;
    EXPECT_EQ(send("GET", target, digest_header(d)).status, 200) << target;
  }
  EXPECT_FALSE(log_has("failed login"));
}

// Each forged or replayed header, made with the right password where it says
// so, is refused; "stale" tells whether the client is invited to retry with a
// new nonce (only one who knows the password can).
TEST_F(LoginTest, ForgedAndReplayedDigestHeadersAreRefused) {
  DigestParts used;
  used.nonce = fresh_nonce();
  used.nc = 0x150;
  ASSERT_EQ(send("POST", "/x", digest_header([&] { DigestParts p = used; p.method = "POST"; return p; }())).status,
            200);
  struct Case {
    const char* name;
    std::function<void(DigestParts&)> change;
    std::string sent_as;  // the method the request goes out with; empty: the header's
    bool stale;
  };
  const std::vector<Case> cases = {
      {"the same header again (same counter)", [](DigestParts& p) { p.method = "POST"; }, "", true},
      {"a counter far below the highest", [](DigestParts& p) { p.method = "POST"; p.nc = 0x100; }, "", true},
      {"a nonce the server never issued", [](DigestParts& p) { p.nonce = "x"; }, "", true},
      {"a wrong password", [](DigestParts& p) { p.nc = 0x159; p.password = "guess"; }, "", false},
      {"an unknown user", [](DigestParts& p) { p.nc = 0x159; p.user = "root"; }, "", false},
      {"another realm", [](DigestParts& p) { p.nc = 0x159; p.realm = "other"; }, "", false},
      {"no qop (the old form without a counter)", [](DigestParts& p) { p.qop = ""; }, "", false},
      {"a header made for another path", [](DigestParts& p) { p.nc = 0x159; p.uri = "/other"; }, "", false},
      {"a header made for //x sent for /x", [](DigestParts& p) { p.nc = 0x159; p.uri = "//x"; }, "", false},
      {"a header made for GET sent with POST", [](DigestParts& p) { p.nc = 0x15a; }, "POST", false},
  };
  for (const Case& c : cases) {
    DigestParts p = used;
    p.method = "GET";
    c.change(p);
    const Answer a = send(c.sent_as.empty() ? p.method : c.sent_as, "/x", digest_header(p));
    EXPECT_EQ(a.status, 401) << c.name;
    bool stale = false;
    for (const std::string& h : a.headers.at("www-authenticate")) stale = stale || h.find("stale=true") != std::string::npos;
    EXPECT_EQ(stale, c.stale) << c.name;
  }
}

// Requests of one browser on parallel connections arrive out of order: each
// count is taken once, in any order, within 64 of the highest.
TEST_F(LoginTest, CountersArrivingOutOfOrderAreTakenOnce) {
  DigestParts d;
  d.nonce = fresh_nonce();
  const struct {
    // 1 and 2 arrive after 3 but are unused, so they pass once and fail when repeated. 100 then
    // moves the window: 37 is 63 below and is taken, 36 is 64 below and is refused, and the second
    // 37 fails as already used.
    unsigned nc;
    int status;
  } sequence[] = {{3, 200}, {1, 200}, {2, 200}, {2, 401}, {1, 401}, {100, 200}, {37, 200}, {36, 401}, {37, 401}};
  for (const auto& step : sequence) {
    d.nc = step.nc;
    EXPECT_EQ(send("GET", "/x", digest_header(d)).status, step.status) << "nc " << step.nc;
  }
}

TEST_F(LoginTest, AHeaderCapturedBeforeARestartIsRefused) {
  DigestParts d;
  d.nonce = fresh_nonce();
  ASSERT_EQ(send("GET", "/x", digest_header(d)).status, 200);
  stop();
  start(default_options());
  // A count not used before, so the refusal can only come from the nonce, which the new server
  // does not know.
  d.nc = 2;
  const Answer a = send("GET", "/x", digest_header(d));
  EXPECT_EQ(a.status, 401);
  EXPECT_NE(a.first("www-authenticate").find("stale=true"), std::string::npos);
}

TEST_F(LoginTest, AnExpiredNonceIsStaleAndARealClientRetriesSilently) {
  stop();
  HttpLoginOptions o = default_options();
  o.nonce_lifetime_ms = 300;
  start(o);
  DigestParts d;
  d.nonce = fresh_nonce();
  ASSERT_EQ(send("GET", "/x", digest_header(d)).status, 200);
  // Outlasts the 300 ms lifetime by 100 ms. The loop need not turn meanwhile, since the test
  // expects age to go by the clock.
  g_usleep(400 * 1000);
  d.nc = 2;
  const Answer a = send("GET", "/x", digest_header(d));
  EXPECT_EQ(a.status, 401);
  EXPECT_NE(a.first("www-authenticate").find("stale=true"), std::string::npos);

  ostrel_test::HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(m_port) + "/x";
  r.user = kUser;
  r.password = kPassword;
  const ostrel_test::HttpResponse got = ostrel_test::http_fetch(r);  // turns this thread's loop itself
  EXPECT_EQ(got.status, 200u) << got.error;
  EXPECT_EQ(got.body, "ok");
}

// Guesses for one account from many addresses: after the first few, each
// answer goes out one turn after the one before, none is 429, and the right
// password still gets in.
TEST_F(LoginTest, GuessesForAnAccountAreAnsweredOneTurnApartFromAnyAddress) {
  stop();
  HttpLoginOptions o = default_options();
  o.throttle_interval_ms = 200;
  start(o);
  DigestParts wrong;
  wrong.password = "not-the-password";
  std::vector<gint64> answered;
  for (int i = 0; i < 14; ++i) {
    wrong.nonce = fresh_nonce();
    const Answer a = send("GET", "/x", digest_header(wrong), "", "127.0.0." + std::to_string(2 + i / 2));
    EXPECT_EQ(a.status, 401) << i;
    answered.push_back(g_get_monotonic_time());
  }
  // Guesses 0 to 4 are the free ones. From index 6 on, both answers of a pair are throttled, so a
  // full turn of 200 ms lies between them; 150 ms leaves slack for timing.
  for (size_t i = 6; i < answered.size(); ++i)
    EXPECT_GE(answered[i] - answered[i - 1], 150 * 1000) << "answer " << i << " waited its turn";
  DigestParts right;
  right.nonce = fresh_nonce();
  EXPECT_EQ(send("GET", "/x", digest_header(right), "", "127.0.0.2").status, 200);
  // The sixth failure is the first beyond the free five: i = 5 comes from 127.0.0.(2 + 5 / 2),
  // which is 127.0.0.4.
  EXPECT_TRUE(log_has("failed login as \"nurse\" from 127.0.0.4 (6 for this account); logins for it are answered one "
                      "at a time now"));
  for (const std::string& l : m_log) EXPECT_EQ(l.find("not-the-password"), std::string::npos) << l;
}

// While guesses for the account wait their turns, the user's browser (a
// Digest session that proved the password before) is answered at once,
// and a new login with the right password from another address gets in
// ahead of the guesses that came before it.
TEST_F(LoginTest, TheUserIsServedWhileGuessesWait) {
  stop();
  HttpLoginOptions o = default_options();
  o.throttle_interval_ms = 200;
  start(o);
  DigestParts user;
  user.nonce = fresh_nonce();
  ASSERT_EQ(send("GET", "/x", digest_header(user)).status, 200);
  DigestParts wrong;
  wrong.password = "not-the-password";
  // Six failures exceed the five free ones, so the account is already throttled when the parallel
  // requests start.
  for (int i = 0; i < 6; ++i) {
    wrong.nonce = fresh_nonce();
    EXPECT_EQ(send("GET", "/x", digest_header(wrong), "", "127.0.0.2").status, 401);
  }
  // Ten guesses at once from one address, then the user's next request and
  // a fresh login from another address.
  std::vector<std::pair<std::string, std::string>> sent;
  for (int i = 0; i < 10; ++i) {
    wrong.nonce = fresh_nonce();
    sent.push_back({"127.0.0.3", request("GET", "/x", digest_header(wrong))});
  }
  // Same nonce as the login that succeeded above, with the next count: this is what marks the
  // request as part of a proven session.
  user.nc = 2;
  sent.push_back({"127.0.0.1", request("GET", "/x", digest_header(user))});
  DigestParts fresh;
  fresh.nonce = fresh_nonce();
  sent.push_back({"127.0.0.4", request("GET", "/x", digest_header(fresh))});
  // Guesses start at about 0 to 900 ms, the session at 1000 and the new login at 1100. At one turn
  // per 200 ms, ten guesses need about 2 s, so several still wait when the last two arrive.
  const std::vector<Timed> got = exchange_all(m_port, sent, 100);
  gint64 last_guess = 0;
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(got[i].answer.status, 401) << i;
    // Takes the latest time of the ten, as the order in which they finish is not fixed.
    last_guess = std::max(last_guess, got[i].at_us);
  }
  EXPECT_EQ(got[10].answer.status, 200);
  EXPECT_LT(got[10].at_us, last_guess) << "the session did not wait for the guesses";
  EXPECT_EQ(got[11].answer.status, 200);
  EXPECT_LT(got[11].at_us, last_guess) << "the other address had its turn before the last guesses";
}

// A few failed logins are logged one by one; the rest of the window is
// summed up in one line.
TEST_F(LoginTest, FailedLoginsAreLoggedAFewAtATimeThenSummedUp) {
  stop();
  HttpLoginOptions o = default_options();
  // Keeps throttling out of this test; delayed answers would spread the twelve failures beyond the
  // 1.5 s window.
  o.free_failures = 100;
  o.failure_lines_per_window = 3;
  o.failure_log_window_ms = 1500;
  start(o);
  DigestParts wrong;
  wrong.password = "not-the-password";
  for (int i = 0; i < 12; ++i) {
    wrong.nonce = fresh_nonce();
    EXPECT_EQ(send("GET", "/x", digest_header(wrong), "", "127.0.0." + std::to_string(2 + i % 4)).status, 401);
  }
  // The summary is due when the window ends, with no request to trigger it, so the loop is turned
  // here by hand. Iterations do not block, which keeps the 3 s limit effective even when nothing
  // happens.
  const gint64 until = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
  while (g_get_monotonic_time() < until && !log_has("further failed logins"))
    g_main_context_iteration(nullptr, FALSE), g_usleep(10000);
  int lines = 0;
  for (const std::string& l : m_log) lines += l.find("failed login as") != std::string::npos;
  EXPECT_EQ(lines, 3);
  EXPECT_TRUE(log_has("9 further failed logins in the last 2 s, as \"nurse\", from 4 addresses"));
}

TEST_F(LoginTest, BasicIsTakenOnLoopbackOnlyWhenOffered) {
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>("nurse:Night-Shift-42"), 20);
  const std::string basic = std::string("Basic ") + b64;
  g_free(b64);
  EXPECT_EQ(send("GET", "/x", basic).status, 200);
  const Answer none = send("GET", "/x");
  // The order is checked as well: Digest comes first, and Basic follows it as the second
  // challenge.
  ASSERT_EQ(none.headers.at("www-authenticate").size(), 2u);
  EXPECT_EQ(none.headers.at("www-authenticate")[1], "Basic realm=\"ward\"");
  stop();
  HttpLoginOptions o = default_options();
  o.basic_on_loopback = false;
  start(o);
  const Answer refused = send("GET", "/x", basic);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.headers.at("www-authenticate").size(), 1u);
}

TEST_F(LoginTest, OnlyTheServersOwnNamesAreTakenAsHost) {
  const std::string port = std::to_string(m_port);
  const struct {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 401},     {"localhost:" + port, 401},       {"LOCALHOST.:" + port, 401},
      {"camera.ward-3:" + port, 401}, {"attacker.example:" + port, 421}, {"127.0.0.1:1", 421},
      {"127.0.0.1", 421},             {"127.0.0.2:" + port, 421},        {"[::1]:" + port, 421},
  };
  for (const auto& c : cases) EXPECT_EQ(send("GET", "/x", "", c.host).status, c.status) << c.host;
}

// Two Host headers are refused whatever they say: a check that took one and
// a handler that took the other would disagree.
TEST_F(LoginTest, TwoHostHeadersAreRefused) {
  const std::string own = "127.0.0.1:" + std::to_string(m_port);
  // Written by hand because request() puts in exactly one Host. The single header is the control
  // case; the last pair shows that equal values and a lower-case name are refused just the same.
  const struct {
    std::string hosts;
    int status;
  } cases[] = {
      {"Host: " + own + "\r\n", 401},
      {"Host: " + own + "\r\nHost: attacker.example\r\n", 400},
      {"Host: attacker.example\r\nHost: " + own + "\r\n", 400},
      {"Host: " + own + "\r\nhost: " + own + "\r\n", 400},
  };
  for (const auto& c : cases) {
    const std::string text = "GET /x HTTP/1.1\r\n" + c.hosts + "Connection: close\r\n\r\n";
    EXPECT_EQ(raw_exchange(m_port, text).status, c.status) << c.hosts;
  }
}

TEST_F(LoginTest, CrossSiteRequestsAreRefusedBeforeTheLogin) {
  const std::string own = "http://127.0.0.1:" + std::to_string(m_port);
  // default_options leaves same_origin_needed empty, so even a plain GET is checked. Without
  // credentials, 401 shows that the request got as far as the login and 403 that it was stopped
  // before. The server's own origin includes its port.
  const struct {
    std::string header;
    int status;
  } cases[] = {
      {"Origin: " + own, 401},
      {"Origin: http://attacker.example", 403},
      {"Referer: " + own + "/page", 401},
      {"Referer: http://attacker.example/x", 403},
      {"Sec-Fetch-Site: same-origin", 401},
      {"Sec-Fetch-Site: cross-site", 403},
  };
  for (const auto& c : cases) {
    const std::string text = "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) +
                             "\r\nConnection: close\r\n" + c.header + "\r\n\r\n";
    EXPECT_EQ(raw_exchange(m_port, text).status, c.status) << c.header;
  }
}

}  // namespace
}  // namespace camplatform
