// The login rules of a web server, for any SoupServer and any login file in
// the htdigest format of http_credentials.h:
//  - the Host header names the address the client connected to (or a
//    configured name), so a page cannot be reached through a rebound DNS name;
//  - a request a browser sends on behalf of another site is refused;
//  - HTTP Digest (qop=auth, MD5) with nonces this server issued: a nonce
//    expires after a while (the client is told stale=true and retries without
//    asking its user again), each request counter is taken once (counts may
//    arrive a little out of order from parallel connections; a count used
//    before or more than 64 below the highest is refused), and nonces of an
//    earlier run of the server are unknown;
//  - HTTP Basic only on a connection that never leaves the machine;
//  - guesses are throttled per account, whatever address they come from:
//    after a few failures for an account, every login for it that does not
//    belong to a Digest session that already proved the password is
//    answered late, one at a time, in turn by client address, right or
//    wrong alike (so the time of an answer tells nothing); a right password
//    is never refused;
//  - two Host headers are refused (400);
//  - failed logins are logged with user and client address (never the
//    password), a few per minute, then summed up in one line.
// Everything runs on the thread of the server's main context; the login file
// is read again when it changes.
#pragma once

#include <libsoup/soup.h>

#include <functional>
#include <string>
#include <vector>

namespace camplatform {

struct HttpLoginOptions {
  std::string credentials_file;  // htdigest lines "user:realm:md5"
  std::string realm;
  // Offer and take Basic on connections to a loopback address.
  bool basic_on_loopback = true;
  // Host names besides the connection's own address ("camera.ward-3"). On a
  // connection to a loopback address the Host header is always checked (also
  // "localhost"); on others only when names are given here.
  std::vector<std::string> host_names;
  // Lifetime of an issued nonce.
  int nonce_lifetime_ms = 5 * 60 * 1000;
  // Failed logins for one account (from any address, each within 15 min of
  // the one before) that are answered at once. After that, logins for the
  // account are answered one per throttle_interval_ms (see above).
  int free_failures = 5;
  int throttle_interval_ms = 1000;
  // Failed logins logged one by one in a window; the rest are counted and
  // summed up in one line when the window ends.
  int failure_lines_per_window = 10;
  int failure_log_window_ms = 60 * 1000;
  // Whether a request of this path must come from no page or from a page of
  // this server. Empty: every request.
  std::function<bool(SoupServerMessage* msg, const char* path)> same_origin_needed;
  // Paths whose handler checks access itself (the metrics' bearer token):
  // the Host and cross-site rules apply, no login is asked for.
  std::vector<std::string> paths_without_login;
  // Where messages go (priority as for syslog). Empty: syslog.
  std::function<void(int priority, const std::string& text)> log;
  std::string log_name = "http";  // first word of every message
};

class HttpLogin;

// Applies the rules to every later request of server: a request that breaks
// one gets its refusal (400, 401, 403, 421) before any handler runs; a
// login that waits its turn is paused meanwhile. Use before
// soup_server_listen or at least before the first request.
HttpLogin* http_login_attach(SoupServer* server, HttpLoginOptions options);
// Stops applying the rules and frees the component (the server may live
// on); logins waiting their turn are answered 503. Before the server
// disconnects its clients.
void http_login_detach(HttpLogin* login);

// The user a request was let in as; NULL when it was not checked.
const char* http_login_user(SoupServerMessage* msg);

// True when the request comes from a page of this server or from no page at
// all (a tool, a typed address); otherwise why says what gave it away.
bool http_login_same_origin(SoupServerMessage* msg, std::string& why);

}  // namespace camplatform
