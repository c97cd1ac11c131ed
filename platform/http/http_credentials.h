// Logins of the web server. The file holds one "user:realm:hash" line per
// login (the htdigest format: hash = hex MD5 of "user:realm:password"), so
// no password is ever kept in the clear. A missing file is created with the
// user "admin" and a random password that is shown once on the terminal, or,
// without a terminal, written to first_password_file (mode 0600), which
// ostrel-http-passwd removes once a password of one's own is set.
#pragma once

#include <string>
#include <vector>

namespace camplatform {

class HttpCredentials {
 public:
  struct Login {
    std::string user;
    std::string hash;  // 32 lower-case hex digits
  };

  // Reads the logins of realm from path. A file that does not exist is
  // created first (see above). On failure there are no logins and error
  // says why, so every request is refused.
  static HttpCredentials load_or_create(const std::string& path, const std::string& realm, std::string& error);
  // Reads the logins of realm from path without creating anything.
  static HttpCredentials load(const std::string& path, const std::string& realm, std::string& error);

  bool empty() const { return m_logins.empty(); }
  // True when reading failed for a reason other than the file not being
  // there (too many open files, an I/O error, a directory in its place):
  // a passing failure, after which the logins read before still stand.
  bool unreadable() const { return m_unreadable; }
  const std::string& realm() const { return m_realm; }
  // The stored hash of user for HTTP Digest; empty when there is no such user.
  std::string digest_hash(const std::string& user) const;
  // True when password is user's password (constant time in the hash).
  bool check_password(const std::string& user, const std::string& password) const;

  // The line kept for a login.
  static std::string line_for(const std::string& user, const std::string& realm, const std::string& password);
  // Writes the file with user's line replaced or added (the other lines are
  // kept), readable by the owner only. False with error on failure.
  static bool store_login(const std::string& path, const std::string& user, const std::string& realm,
                          const std::string& password, std::string& error);
  // "first-password.txt" beside the login file at path.
  static std::string first_password_file(const std::string& path);
  // A random password of 16 letters and digits from the system's random source.
  static std::string random_password();

 private:
  std::string m_realm;
  std::vector<Login> m_logins;
  bool m_unreadable = false;
};

}  // namespace camplatform
