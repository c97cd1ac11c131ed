/*
 * Guards a SoupServer: once a request's headers are in, it is refused, challenged for a login,
 * paused or let through. The checks run in order: Host, origin, paths that need no login, then the
 * Authorization header. Digest needs a nonce issued here and an unused counter; Basic is read only
 * on loopback and when enabled. Failures are counted per account, and above a limit its logins are
 * held and answered one per timer turn. Nonces, accounts and log counters have no lock, so
 * attaching, detaching and serving belong on the one thread that turns the server's main context.
 */
#include "platform/http/http_login.h"

#include <glib/gstdio.h>
#include <sys/random.h>
#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>

#include "platform/http/http_credentials.h"

namespace camplatform {

// Issued nonces are bounded; the oldest go first.
constexpr std::size_t kMaxNonces = 4096;
constexpr std::size_t kMaxAuthorizationBytes = 64 * 1024;  // holds the whole URI
// Failures further apart than this do not count together.
constexpr gint64 kFailureMemoryUs = 15 * 60 * G_USEC_PER_SEC;
// What a summary of unlogged failures names at most.
constexpr std::size_t kSummaryNames = 5;
// Bounds the set of addresses kept for one log window, so that a flood from very many clients
// cannot grow it without end.
constexpr std::size_t kSummaryAddresses = 4096;
// The record of the names that are no account of the login file.
const char kNoAccount[] = "";

class HttpLogin {
 public:
  // Takes the main context that is the thread's default at this moment; the timers are attached to
  // it later, so the object has to be created on the thread that will turn that context.
  HttpLogin(SoupServer* server, HttpLoginOptions options)
      : m_server(server), m_opt(std::move(options)), m_context(g_main_context_ref_thread_default()) {
    g_object_ref(m_server);
    m_started_id = g_signal_connect(m_server, "request-started", G_CALLBACK(on_request_started), this);
  }
  // Held requests are still paused here, so each one is answered 503 and resumed; otherwise its
  // client would wait for a turn that never comes. The "finished" handler is disconnected first
  // because it would use the Held that is deleted a few lines further on. The timers go too, since
  // their callbacks point into this object and its accounts.
  ~HttpLogin() {
    g_signal_handler_disconnect(m_server, m_started_id);
    for (auto& [key, a] : m_accounts) {
      drop_source(a.timer);
      for (Held* h : a.held) {
        g_signal_handler_disconnect(h->msg, h->finished_id);
        refuse(h->msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "The server is stopping");
        soup_server_message_unpause(h->msg);
        g_object_unref(h->msg);
        delete h;
      }
    }
    if (m_failures_logged > 0 || m_unlogged > 0) log_summary();
    drop_source(m_summary_timer);
    g_main_context_unref(m_context);
    g_object_unref(m_server);
  }

 private:
  // The counters used with a nonce: the highest, and which of the 64 below
  // it (bit i: highest - i). A browser numbers its requests in the order it
  // sends them but they may arrive out of order on parallel connections, so
  // an unused count just below the highest is taken; a count used before, or
  // one too far below, is not.
  struct Nonce {
    gint64 issued_us = 0;
    guint64 highest_nc = 0;
    guint64 used = 0;
    // A request with this nonce was let in: whoever uses it knows the
    // password, so its further requests need not wait their turn.
    bool proven = false;
    // Marks a counter as used and tells whether it was free. After 5 was the first taken, used is
    // binary 1; 7 shifts it by two and gives 101; a late 6 is one below the highest, finds bit 1
    // clear and is taken, giving 111; a second 5 finds bit 2 set and is refused.
    bool take(guint64 nc) {
      if (nc > highest_nc) {
        const guint64 shift = nc - highest_nc;
        // Shifting a 64-bit value by 64 or more is undefined in C++, so a jump that large clears
        // the window instead; the counts it drops are then too far below the highest to be taken
        // anyway.
        used = shift >= 64 ? 0 : used << shift;
        used |= 1;
        highest_nc = nc;
        return true;
      }
      const guint64 below = highest_nc - nc;
      if (below >= 64 || (used >> below) & 1) return false;
      used |= guint64{1} << below;
      return true;
    }
  };
  // kStale means the password was right but the nonce or its counter could not be used: it leads
  // to a new challenge and is not counted as a failure. kNoLogin, a request without an
  // Authorization header, is not counted either; kFailed is.
  enum class Verdict { kIn, kNoLogin, kFailed, kStale };
  // A login paused until its account's turn.
  struct Account;
  // Created by hold() and deleted in exactly one of three places: its turn, the end of its
  // connection, or the destructor. Each of them disconnects the "finished" handler and gives back
  // the message reference, so a new way out of the queue must do both.
  struct Held {
    SoupServerMessage* msg = nullptr;  // referenced, paused
    Verdict verdict = Verdict::kFailed;
    std::string user, address, nonce;
    bool loopback = false;
    gulong finished_id = 0;
    Account* account = nullptr;
  };
  // The failed logins for one account of the login file, from any address
  // (or for every name that is none, together).
  struct Account {
    HttpLogin* login = nullptr;
    int failures = 0;
    gint64 last_failure_us = 0;
    std::deque<Held*> held;
    std::map<std::string, gint64> answered_us;  // by address, while some wait
    GSource* timer = nullptr;
  };

  static void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer self) {
    // Connected after the server's own handlers, so a status set here stops
    // the request before its body is read and before any handler runs.
    g_signal_connect(msg, "got-headers", G_CALLBACK(on_got_headers), self);
  }
  static void on_got_headers(SoupServerMessage* msg, gpointer self) {
    static_cast<HttpLogin*>(self)->check(msg);
  }

  void log(int priority, const std::string& text) {
    if (m_opt.log)
      m_opt.log(priority, m_opt.log_name + ": " + text);
    else
      syslog(priority, "%s: %s", m_opt.log_name.c_str(), text.c_str());
  }

  // A status set at this stage keeps the request from going further. The body is a local string,
  // which is why libsoup is told to copy it. The no-store header keeps a refusal out of caches,
  // where it could outlive the login that follows.
  static void refuse(SoupServerMessage* msg, guint status, const std::string& text) {
    soup_server_message_set_status(msg, status, nullptr);
    const std::string body = text + "\n";
    soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, body.data(), body.size());
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
  }

  static bool is_loopback(GSocketAddress* a) {
    if (!a || !G_IS_INET_SOCKET_ADDRESS(a)) return false;
    return g_inet_address_get_is_loopback(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(a)));
  }

  // The result is both logged and used as the key for taking turns, so clients without a known
  // address share the one name "unknown" and one place in the rotation.
  static std::string client_address(SoupServerMessage* msg) {
    const char* host = soup_server_message_get_remote_host(msg);
    return host ? host : "unknown";
  }

  void check(SoupServerMessage* msg) {
    if (soup_server_message_get_status(msg) != 0) return;  // refused already
    GSocketAddress* local = soup_server_message_get_local_address(msg);
    // Judged by the server's end of the connection, the address the client connected to, not by
    // the client's own address.
    const bool loopback = is_loopback(local);
    // libsoup takes the last of several; a proxy in front may take the first.
    int hosts = 0;
    soup_message_headers_foreach(
        soup_server_message_get_request_headers(msg),
        [](const char* name, const char*, gpointer n) {
          if (g_ascii_strcasecmp(name, "Host") == 0) ++*static_cast<int*>(n);
        },
        &hosts);
    if (hosts > 1) {
      refuse(msg, SOUP_STATUS_BAD_REQUEST, "More than one Host header");
      return;
    }
    std::string why;
    if (!host_ok(msg, local, loopback, why)) {
      refuse(msg, 421, "Host not served here: " + why);
      return;
    }
    const char* path = g_uri_get_path(soup_server_message_get_uri(msg));
    // The origin check compares against the host in the request's own URI, which comes from the
    // Host header, so it relies on host_ok() having passed. Without a same_origin_needed callback
    // it applies to every request that gets here.
    if ((!m_opt.same_origin_needed || m_opt.same_origin_needed(msg, path ? path : "/")) &&
        !http_login_same_origin(msg, why)) {
      refuse(msg, SOUP_STATUS_FORBIDDEN, "Cross-site request refused: " + why);
      return;
    }
    // Only an exact path matches: an entry "/a" does not cover "/a/" or "/a/b". Such paths have
    // still been through the Host and origin checks above.
    for (const std::string& own : m_opt.paths_without_login)
      if (own == (path ? path : "/")) return;
    refresh_logins();
    const gint64 now = g_get_monotonic_time();
    const std::string address = client_address(msg);
    SoupMessageHeaders* h = soup_server_message_get_request_headers(msg);
    const char* auth = soup_message_headers_get_one(h, "Authorization");
    // Measured before any parsing or hashing, so that the work spent on one header stays bounded.
    if (auth && strlen(auth) > kMaxAuthorizationBytes) {
      refuse(msg, SOUP_STATUS_BAD_REQUEST, "Authorization header too long");
      return;
    }
    std::string user, nonce;
    Verdict v = Verdict::kNoLogin;
    if (auth && g_ascii_strncasecmp(auth, "Digest ", 7) == 0)
      v = check_digest(msg, auth + 7, now, user, nonce);
    else if (auth && g_ascii_strncasecmp(auth, "Basic ", 6) == 0 && loopback && m_opt.basic_on_loopback)
      v = check_basic(auth + 6, user);
    else if (auth)
      v = Verdict::kFailed;  // a scheme that is not offered here
    if (v == Verdict::kNoLogin) {
      challenge(msg, loopback, false, now);
      return;
    }
    Account& a = account_of(user);
    // The count is forgotten only after a quiet quarter of an hour measured from the last failure;
    // a successful login does not reset it. This has to come before failed(), which sets the time
    // of the last failure to now.
    if (now - a.last_failure_us > kFailureMemoryUs) a.failures = 0;
    if (v == Verdict::kFailed) failed(a, user, address, now);
    // With free_failures at 5, the fifth failure is still answered at once and the sixth, which
    // makes the count 6, is the first to be held.
    const bool throttled = a.failures > m_opt.free_failures;
    auto n = nonce.empty() ? m_nonces.end() : m_nonces.find(nonce);
    // Only a Digest login whose nonce was let in before skips the queue, so a user already at work
    // is not slowed by someone else's guesses. A right password on a new nonce, or by Basic, which
    // has no nonce, waits like a wrong one, and the delay does not tell them apart.
    const bool session = v == Verdict::kIn && n != m_nonces.end() && n->second.proven;
    if (!throttled || session) {
      answer(msg, v, user, nonce, loopback);
      return;
    }
    hold(a, msg, v, user, address, nonce, loopback);
  }

  // The answer a checked login gets, at once or in its turn.
  void answer(SoupServerMessage* msg, Verdict v, const std::string& user, const std::string& nonce, bool loopback) {
    // Leaving without a status lets the request go on to its handlers, which can read the name
    // through http_login_user(). The nonce is looked up again because a held login may come here
    // much later, when its nonce has been dropped; the verdict reached on arrival still stands.
    if (v == Verdict::kIn) {
      if (auto n = m_nonces.find(nonce); n != m_nonces.end()) n->second.proven = true;
      g_object_set_data_full(G_OBJECT(msg), "http-login-user", g_strdup(user.c_str()), g_free);
      return;
    }
    challenge(msg, loopback, v == Verdict::kStale, g_get_monotonic_time());
  }

  // ---- the turns of a throttled account ----------------------------------------

  Account& account_of(const std::string& user) {
    // Names without a hash in the login file share one record, so invented names cannot fill the
    // map. They also share its failure count, and are throttled together.
    const std::string key = !user.empty() && !m_logins.digest_hash(user).empty() ? user : kNoAccount;
    Account& a = m_accounts[key];
    a.login = this;
    return a;
  }

  static void drop_source(GSource*& source) {
    if (!source) return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
  }

  // One-shot: on_turn() returns G_SOURCE_REMOVE and arms again only while logins wait. The source
  // carries the account's address, which a std::map leaves unchanged when other entries are added.
  // An interval of zero or less becomes 1 ms.
  void arm(Account& a) {
    a.timer = g_timeout_source_new(static_cast<guint>(std::max(1, m_opt.throttle_interval_ms)));
    g_source_set_callback(a.timer, on_turn, &a, nullptr);
    g_source_attach(a.timer, m_context);
  }

  void hold(Account& a, SoupServerMessage* msg, Verdict v, const std::string& user, const std::string& address,
            const std::string& nonce, bool loopback) {
    auto* h = new Held{static_cast<SoupServerMessage*>(g_object_ref(msg)), v, user, address, nonce, loopback, 0, &a};
    h->finished_id = g_signal_connect(msg, "finished", G_CALLBACK(on_held_finished), h);
    // Pausing keeps libsoup from processing the request further until on_turn() or the destructor
    // resumes it; the reference taken above keeps the message alive meanwhile.
    soup_server_message_pause(msg);
    a.held.push_back(h);
    // A running timer is left alone, otherwise each new arrival would push the next turn back.
    // When the queue was empty, the newcomer waits one full interval.
    if (!a.timer) arm(a);
  }

  // A held login whose connection ended meanwhile leaves its place.
  static void on_held_finished(SoupServerMessage*, gpointer data) {
    auto* h = static_cast<Held*>(data);
    auto& q = h->account->held;
    // The entry is sure to be in the queue, because whoever takes one out disconnects this handler
    // first.
    q.erase(std::find(q.begin(), q.end(), h));
    g_signal_handler_disconnect(h->msg, h->finished_id);
    g_object_unref(h->msg);
    delete h;
  }

  // One held login of the account is answered: the one from the address
  // answered longest ago, the oldest of those.
  static gboolean on_turn(gpointer data) {
    auto* a = static_cast<Account*>(data);
    // Gives up the account's reference and clears the pointer before anything else, so that arm()
    // below can store a new source; returning G_SOURCE_REMOVE destroys this one.
    g_source_unref(a->timer);
    a->timer = nullptr;
    if (a->held.empty()) return G_SOURCE_REMOVE;
    auto next = a->held.begin();
    // An address not answered yet counts as time 0 and so comes before any that was. If A sent
    // three logins and B one, the turns go A, B, A, A when A's came first: one busy address cannot
    // keep the others waiting behind its whole queue.
    auto last = [&](const Held* h) {
      auto it = a->answered_us.find(h->address);
      return it == a->answered_us.end() ? 0 : it->second;
    };
    // The strict comparison keeps the earlier entry on a tie, and entries are appended as they
    // arrive, so equal addresses are served oldest first.
    for (auto it = a->held.begin(); it != a->held.end(); ++it)
      if (last(*it) < last(*next)) next = it;
    Held* h = *next;
    a->held.erase(next);
    a->answered_us[h->address] = g_get_monotonic_time();
    g_signal_handler_disconnect(h->msg, h->finished_id);
    a->login->answer(h->msg, h->verdict, h->user, h->nonce, h->loopback);
    soup_server_message_unpause(h->msg);
    g_object_unref(h->msg);
    delete h;
    // The times matter only for ordering those who wait together; clearing them with the queue
    // keeps the map from collecting addresses.
    if (a->held.empty())
      a->answered_us.clear();
    else
      a->login->arm(*a);
    return G_SOURCE_REMOVE;
  }

  // ---- logging failures ---------------------------------------------------------

  void failed(Account& a, const std::string& user, const std::string& address, gint64 now) {
    a.failures++;
    a.last_failure_us = now;
    // The window opens with its first failure, not at fixed times, so no timer runs while there
    // are no failures.
    if (!m_summary_timer) {
      m_summary_timer = g_timeout_source_new(static_cast<guint>(std::max(1, m_opt.failure_log_window_ms)));
      g_source_set_callback(m_summary_timer, on_log_window_end, this, nullptr);
      g_source_attach(m_summary_timer, m_context);
    }
    // The first failures of a window get a line each; later ones are only counted and appear
    // together in the summary, which bounds the log during a flood of guesses.
    if (m_failures_logged < m_opt.failure_lines_per_window) {
      m_failures_logged++;
      std::string text = "failed login as \"" + printable(user) + "\" from " + address;
      if (a.failures > 1) text += " (" + std::to_string(a.failures) + " for this account)";
      if (a.failures == m_opt.free_failures + 1)
        text += "; logins for it are answered one at a time now, every " +
                std::to_string(m_opt.throttle_interval_ms) + " ms";
      log(LOG_WARNING, text);
      return;
    }
    m_unlogged++;
    if (m_unlogged_names.size() < kSummaryNames) m_unlogged_names.insert(printable(user));
    if (m_unlogged_addresses.size() < kSummaryAddresses) m_unlogged_addresses.insert(address);
  }

  void log_summary() {
    if (m_unlogged > 0) {
      std::string names;
      for (const std::string& n : m_unlogged_names) names += (names.empty() ? "\"" : ", \"") + n + "\"";
      // The window is rounded up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2.
      log(LOG_WARNING, std::to_string(m_unlogged) + " further failed logins in the last " +
                           std::to_string((m_opt.failure_log_window_ms + 999) / 1000) + " s, as " + names +
                           (m_unlogged_names.size() == kSummaryNames ? " and others" : "") + ", from " +
                           std::to_string(m_unlogged_addresses.size()) +
                           (m_unlogged_addresses.size() == kSummaryAddresses ? " or more" : "") + " addresses");
    }
    // Reset even when no summary was written, because the next failure opens a new window with its
    // full number of lines.
    m_failures_logged = 0;
    m_unlogged = 0;
    m_unlogged_names.clear();
    m_unlogged_addresses.clear();
  }

  static gboolean on_log_window_end(gpointer self) {
    auto* l = static_cast<HttpLogin*>(self);
    g_source_unref(l->m_summary_timer);
    l->m_summary_timer = nullptr;
    l->log_summary();
    return G_SOURCE_REMOVE;
  }

  // ---- Host -----------------------------------------------------------------

  bool host_ok(SoupServerMessage* msg, GSocketAddress* local, bool loopback, std::string& why) {
    if (!loopback && m_opt.host_names.empty()) return true;
    const char* host = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Host");
    if (!host || !*host) {
      why = "no Host header";
      return false;
    }
    std::string name = host;
    std::string port = "80";
    // An IPv6 address stands in brackets because it contains colons itself. For "[::1]:8080" the
    // bracket closes at index 4, the port is read from index 6 and the name becomes "::1"; without
    // a port it stays 80.
    if (name[0] == '[') {
      const size_t close = name.find(']');
      if (close == std::string::npos) {
        why = "unreadable Host header";
        return false;
      }
      if (close + 1 < name.size()) {
        if (name[close + 1] != ':') {
          why = "unreadable Host header";
          return false;
        }
        port = name.substr(close + 2);
      }
      name = name.substr(1, close - 1);
    } else if (const size_t colon = name.rfind(':'); colon != std::string::npos) {
      port = name.substr(colon + 1);
      name = name.substr(0, colon);
    }
    for (char& c : name) c = g_ascii_tolower(c);
    // A name may be written with the final dot of a fully qualified one, so "localhost." is
    // compared as "localhost".
    if (!name.empty() && name.back() == '.') name.pop_back();
    int own_port = 0;
    std::string own;
    if (local && G_IS_INET_SOCKET_ADDRESS(local)) {
      own_port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
      gchar* s = g_inet_address_to_string(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(local)));
      own = s;
      g_free(s);
    }
    if (port != std::to_string(own_port)) {
      why = "another port";
      return false;
    }
    if (name == own || (loopback && name == "localhost")) return true;
    for (const std::string& n : m_opt.host_names)
      if (g_ascii_strcasecmp(n.c_str(), name.c_str()) == 0) return true;
    why = "\"" + name + "\" is not a name of this server";
    return false;
  }

  // ---- logins ---------------------------------------------------------------

  // Never a file's stamp: the file is read again at the next request.
  static constexpr gint64 kReadAgain = -2;

  // Folds time and size into one number, so a rewrite within the same clock tick is still noticed
  // when the length changed. -1 stands for a file whose state cannot be read.
  static gint64 mtime_of(const std::string& path) {
    GStatBuf st;
    if (g_stat(path.c_str(), &st) != 0) return -1;
    return static_cast<gint64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec + st.st_size;
  }

  void refresh_logins() {
    // The stamp is taken before the file is loaded. If the file changes in between, the stored
    // stamp is the older one and the next request reads it again.
    const gint64 now = mtime_of(m_opt.credentials_file);
    // The flag is needed besides the stamp: a missing file gives -1, which is also the stamp's
    // initial value, and would otherwise not be looked at even once.
    if (m_logins_read && now == m_logins_mtime) return;
    std::string error;
    HttpCredentials read = HttpCredentials::load(m_opt.credentials_file, m_opt.realm, error);
    if (read.unreadable()) {
      // Tried again at the next request; meanwhile the logins read before
      // stand, so that a passing failure locks no one out.
      if (!m_unreadable_logged)
        log(LOG_ERR, error + (m_logins.empty() ? "; every request is refused until it can be read"
                                               : "; the logins read before stand until it can be read"));
      m_unreadable_logged = true;
      m_logins_read = true;
      m_logins_mtime = kReadAgain;
      return;
    }
    m_unreadable_logged = false;
    // A file that could be read replaces the logins even when it holds none, so emptying it shuts
    // everyone out, unlike a file that cannot be read.
    m_logins = std::move(read);
    m_logins_mtime = now;
    if (m_logins.empty())
      log(LOG_ERR, error + "; every request is refused until a login is set up");
    else if (m_logins_read)
      log(LOG_INFO, "read the logins of " + m_opt.credentials_file + " again");
    m_logins_read = true;
  }

  // Goes through the whole text instead of stopping at the first difference, so the time taken
  // does not show how much of a guessed response was right.
  static bool same_text(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned>(a[i] ^ b[i]);
    return diff == 0;
  }

  static std::string md5(const std::string& text) {
    gchar* s = g_compute_checksum_for_string(G_CHECKSUM_MD5, text.c_str(), static_cast<gssize>(text.size()));
    std::string out = s;
    g_free(s);
    return out;
  }

  // True when the "uri" of a Digest header names the request it came with
  // (compared decoded: the server decodes some escapes of the path). A
  // browser sends the request target as it is, so one that begins with "//"
  // is a path too, not a reference to another host: it is read after a
  // scheme and host of its own, which leave the path as it is.
  static bool names_this_request(SoupServerMessage* msg, const std::string& uri) {
    GUri* req = soup_server_message_get_uri(msg);
    const std::string target = uri.rfind('/', 0) == 0 ? "http://host" + uri : uri;
    GUri* named = g_uri_parse_relative(req, target.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr);
    if (!named) return false;
    auto decoded = [](const char* text) {
      gchar* d = text ? g_uri_unescape_string(text, nullptr) : nullptr;
      std::string out = d ? d : (text ? "\x01" : "");  // undecodable never equals
      g_free(d);
      return out;
    };
    // A missing query and an empty one both become an empty text, so "/a" and "/a?" count as the
    // same request.
    const bool same = decoded(g_uri_get_path(named)) == decoded(g_uri_get_path(req)) &&
                      decoded(g_uri_get_query(named)) == decoded(g_uri_get_query(req));
    g_uri_unref(named);
    return same;
  }

  // Checks the form, then the password, then the nonce. The order matters: a wrong password on an
  // old nonce is a counted failure, while a right one is merely stale. nonce_used is filled only
  // on kIn, so the caller never treats another nonce as a session.
  Verdict check_digest(SoupServerMessage* msg, const char* params_text, gint64 now, std::string& user,
                       std::string& nonce_used) {
    GHashTable* p = soup_header_parse_param_list(params_text);
    auto get = [&](const char* k) -> std::string {
      const char* v = static_cast<const char*>(g_hash_table_lookup(p, k));
      return v ? v : "";
    };
    // Set before anything can fail, so that the caller can charge a failure to the account named.
    user = get("username");
    const std::string realm = get("realm"), nonce = get("nonce"), uri = get("uri"), response = get("response"),
                      qop = get("qop"), nc_text = get("nc"), cnonce = get("cnonce"), algorithm = get("algorithm");
    soup_header_free_param_list(p);
    // Only the form with qop "auth" is accepted, as it puts the counter and the client's nonce
    // into the hash. The response must be 32 characters, the length of an MD5 in hexadecimal, and
    // the counter 8.
    if (user.empty() || realm != m_opt.realm || nonce.empty() || response.size() != 32 || qop != "auth" ||
        nc_text.size() != 8 || cnonce.empty() || (!algorithm.empty() && g_ascii_strcasecmp(algorithm.c_str(), "MD5")))
      return Verdict::kFailed;
    char* end = nullptr;
    // The counter is hexadecimal, "0000000a" being 10. Zero is refused because a fresh nonce has
    // highest_nc at 0 and counting starts at 1.
    const guint64 nc = g_ascii_strtoull(nc_text.c_str(), &end, 16);
    if (*end || nc == 0) return Verdict::kFailed;
    if (!names_this_request(msg, uri)) return Verdict::kFailed;
    const std::string ha1 = m_logins.digest_hash(user);
    if (ha1.empty()) return Verdict::kFailed;
    // Uses the uri exactly as the client wrote it, since that is what it hashed;
    // names_this_request() has already tied that text to the request at hand.
    const std::string ha2 = md5(std::string(soup_server_message_get_method(msg)) + ":" + uri);
    const std::string expected = md5(ha1 + ":" + nonce + ":" + nc_text + ":" + cnonce + ":" + qop + ":" + ha2);
    std::string given = response;
    // The checksums made here are lower-case hexadecimal, so a response in capitals has to be
    // lowered before the comparison.
    for (char& c : given) c = g_ascii_tolower(c);
    if (!same_text(expected, given)) return Verdict::kFailed;
    // The client knows the password. It gets in with a nonce of ours that is
    // still valid and a counter it has not used yet; otherwise it is asked to
    // take a fresh nonce (which a replayed header cannot).
    auto it = m_nonces.find(nonce);
    if (it == m_nonces.end()) return Verdict::kStale;
    if (now - it->second.issued_us > static_cast<gint64>(m_opt.nonce_lifetime_ms) * 1000) {
      m_nonces.erase(it);
      return Verdict::kStale;
    }
    // Reached only after the password matched, so someone who does not know it cannot use up
    // counters of another client's nonce.
    if (!it->second.take(nc)) {
      log(LOG_NOTICE, "refused a repeated Digest request counter for \"" + printable(user) + "\" from " +
                          client_address(msg));
      return Verdict::kStale;
    }
    nonce_used = nonce;
    return Verdict::kIn;
  }

  Verdict check_basic(const char* encoded, std::string& user) {
    gsize n = 0;
    guchar* raw = g_base64_decode(encoded, &n);
    std::string text(reinterpret_cast<const char*>(raw), n);
    g_free(raw);
    // Split at the first colon, because a password may contain colons and the user name may not:
    // "ann:a:b" is user "ann" with password "a:b".
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return Verdict::kFailed;
    user = text.substr(0, colon);
    const bool ok = m_logins.check_password(user, text.substr(colon + 1));
    // The password is wiped from memory as soon as it has been checked.
    volatile char* v = text.data();
    for (size_t i = 0; i < text.size(); ++i) v[i] = 0;
    return ok ? Verdict::kIn : Verdict::kFailed;
  }

  // Makes a name sent by the client fit for a log line: at most 64 bytes, with control characters,
  // quotes, backslashes and bytes outside ASCII each shown as "?". A line break in a name
  // therefore cannot start a forged log entry.
  static std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s.substr(0, 64)) out += (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') ? '?' : c;
    return out;
  }

  std::string new_nonce(gint64 now) {
    // Expired nonces are cleared out whenever a new one is made, which needs no timer. If the
    // table is still full, the oldest goes; its user gets a stale challenge at the next request
    // and can go on with a new nonce.
    for (auto it = m_nonces.begin(); it != m_nonces.end();)
      it = now - it->second.issued_us > static_cast<gint64>(m_opt.nonce_lifetime_ms) * 1000 ? m_nonces.erase(it)
                                                                                               : std::next(it);
    if (m_nonces.size() >= kMaxNonces) {
      auto oldest = m_nonces.begin();
      for (auto it = m_nonces.begin(); it != m_nonces.end(); ++it)
        if (it->second.issued_us < oldest->second.issued_us) oldest = it;
      m_nonces.erase(oldest);
    }
    // 18 bytes are a multiple of three, so they become 24 base64 characters without padding.
    unsigned char raw[18];
    size_t got = 0;
    // getrandom() may return fewer bytes than asked for or be interrupted, so the loop goes on
    // until the buffer is full.
    while (got < sizeof raw) {
      const ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
      if (n > 0) got += static_cast<size_t>(n);
    }
    gchar* b64 = g_base64_encode(raw, sizeof raw);
    std::string nonce = b64;
    g_free(b64);
    for (char& c : nonce) c = c == '+' ? '-' : c == '/' ? '_' : c;
    m_nonces[nonce] = Nonce{now, 0, 0};
    return nonce;
  }

  void challenge(SoupServerMessage* msg, bool loopback, bool stale, gint64 now) {
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    std::string digest = "Digest realm=\"" + m_opt.realm + "\", nonce=\"" + new_nonce(now) +
                         "\", qop=\"auth\", algorithm=MD5";
    // Tells the browser that only the nonce was out of date: it can repeat the request with the
    // new one without asking the user for the password again.
    if (stale) digest += ", stale=true";
    soup_message_headers_append(h, "WWW-Authenticate", digest.c_str());
    // Basic sends the password itself, readable to whoever sees the traffic, so it is offered
    // under the same condition under which check() accepts it.
    if (loopback && m_opt.basic_on_loopback)
      soup_message_headers_append(h, "WWW-Authenticate", ("Basic realm=\"" + m_opt.realm + "\"").c_str());
    refuse(msg, SOUP_STATUS_UNAUTHORIZED, "Login required");
  }

  SoupServer* m_server;
  HttpLoginOptions m_opt;
  gulong m_started_id = 0;
  HttpCredentials m_logins;
  gint64 m_logins_mtime = -1;
  bool m_logins_read = false;
  bool m_unreadable_logged = false;
  std::map<std::string, Nonce> m_nonces;
  // By account; their addresses stay put (the timers hold them).
  std::map<std::string, Account> m_accounts;
  GMainContext* m_context;
  GSource* m_summary_timer = nullptr;
  int m_failures_logged = 0;  // in this window
  int m_unlogged = 0;
  std::set<std::string> m_unlogged_names;
  std::set<std::string> m_unlogged_addresses;
};

// The caller owns the result and gives it back through http_login_detach(), which also answers the
// logins still held.
HttpLogin* http_login_attach(SoupServer* server, HttpLoginOptions options) {
  return new HttpLogin(server, std::move(options));
}

void http_login_detach(HttpLogin* login) { delete login; }

// NULL when no login was let in for this message, as on a path that needs none. The string belongs
// to the message and lives no longer than it.
const char* http_login_user(SoupServerMessage* msg) {
  return static_cast<const char*>(g_object_get_data(G_OBJECT(msg), "http-login-user"));
}

namespace {
std::string lower(std::string s) {
  for (char& c : s) c = g_ascii_tolower(c);
  return s;
}

// "scheme://host:port" of an absolute URI, the port always written out.
std::string origin_of(const std::string& uri_text) {
  GUri* uri = g_uri_parse(uri_text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return {};
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  int port = g_uri_get_port(uri);
  std::string out;
  if (scheme && host && *host) {
    if (port < 0) port = g_ascii_strcasecmp(scheme, "https") == 0 ? 443 : 80;
    const std::string h = lower(host);
    out = lower(scheme) + "://" + (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + std::to_string(port);
  }
  g_uri_unref(uri);
  return out;
}
}  // namespace

// Each of the three headers is checked only when present, and each one present must agree. A
// request with none of them passes, which lets in clients that are not browsers and do not send
// them.
bool http_login_same_origin(SoupServerMessage* msg, std::string& why) {
  SoupMessageHeaders* h = soup_server_message_get_request_headers(msg);
  GUri* req = soup_server_message_get_uri(msg);
  std::string own;
  {
    const char* host = g_uri_get_host(req);
    int port = g_uri_get_port(req);
    if (port < 0) port = 80;
    if (host) {
      const std::string hs = lower(host);
      // The scheme is fixed to http, so an Origin or Referer with https does not match, whatever
      // its host and port.
      own = "http://" + (hs.find(':') != std::string::npos ? "[" + hs + "]" : hs) + ":" + std::to_string(port);
    }
  }
  const char* fetch_site = soup_message_headers_get_one(h, "Sec-Fetch-Site");
  // "none" is what a browser sends when the user opened the address directly, for example from a
  // bookmark. "same-site" is refused along with "cross-site", as another host of the same domain
  // is still another origin.
  if (fetch_site && strcmp(fetch_site, "same-origin") != 0 && strcmp(fetch_site, "none") != 0) {
    why = std::string("sent from another site (") + fetch_site + ")";
    return false;
  }
  const char* origin = soup_message_headers_get_one(h, "Origin");
  if (origin) {
    const std::string o = origin_of(origin);
    if (o.empty() || o != own) {
      why = "Origin is not this server";
      return false;
    }
  }
  const char* referer = soup_message_headers_get_one(h, "Referer");
  if (referer) {
    const std::string r = origin_of(referer);
    if (r.empty() || r != own) {
      why = "Referer is not this server";
      return false;
    }
  }
  return true;
}

}  // namespace camplatform
