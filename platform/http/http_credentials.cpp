/*
 * Reads, creates and updates the login file and checks passwords against the hashes in it. load
 * parses the file into a list of logins for one realm; load_or_create first makes a file with a
 * random admin password when there is none, then goes through load as well. store_login rewrites
 * the file through write_private_file, which swaps in a finished copy, so a reader finds the old
 * file or the new one. An HttpCredentials object is a snapshot: later changes to the file need
 * another load.
 */
#include "platform/http/http_credentials.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <libsoup/soup.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace camplatform {
namespace {

// The user name is the first field of a line, so ':' would shift the fields and a line break,
// refused with the other control characters, would start a new login. The limit of 64 counts
// bytes, and bytes above 0x7f pass, so a UTF-8 name may hold fewer characters.
bool valid_user(const std::string& user) {
  if (user.empty() || user.size() > 64) return false;
  for (unsigned char c : user)
    if (c <= 0x20 || c == ':' || c == 0x7f) return false;
  return true;
}

// An MD5 hash is 16 bytes, hence 32 hex digits. Both cases pass here; load turns them to lower
// case.
bool valid_hash(const std::string& hash) {
  if (hash.size() != 32) return false;
  for (char c : hash)
    if (!g_ascii_isxdigit(c)) return false;
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = g_ascii_tolower(c);
  return s;
}

// Replaces path by text atomically, mode 0600.
bool write_private_file(const std::string& path, const std::string& text, std::string& error) {
  gchar* dir = g_path_get_dirname(path.c_str());
  // The result is not looked at: if the folder cannot be made, opening the file below fails and
  // reports it.
  g_mkdir_with_parents(dir, 0700);
  g_free(dir);
  // The temporary file lies in the same folder because a rename replaces its target in one step
  // only within one file system.
  std::string tmp = path + ".new";
  int fd = g_open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot write " + tmp + ": " + g_strerror(errno);
    return false;
  }
  // The mode given to g_open counts only when the file is created. A ".new" file left by an
  // earlier run keeps its old mode, so it is narrowed here before any text goes in.
  fchmod(fd, 0600);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    // write may take only part of the text, so p and left move on by what was written until
    // nothing is left.
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot write " + tmp + ": " + g_strerror(errno);
      close(fd);
      g_unlink(tmp.c_str());
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an empty or partial file.
  if (fsync(fd) != 0 || close(fd) != 0) {
    error = "cannot write " + tmp + ": " + g_strerror(errno);
    g_unlink(tmp.c_str());
    return false;
  }
  // Up to this point the file at path is untouched, so a failure in any earlier step leaves the
  // old logins in force.
  if (g_rename(tmp.c_str(), path.c_str()) != 0) {
    error = "cannot replace " + path + ": " + g_strerror(errno);
    g_unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Shows a newly made password once, on the controlling terminal only: it is
// never written to the log or to a file.
bool show_on_terminal(const std::string& text) {
  // Only for a start by hand: a process whose output is collected (a service,
  // a test) has no one watching the terminal.
  if (!isatty(STDERR_FILENO)) return false;
  // O_NOCTTY keeps the open from making the terminal this process's controlling one.
  int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = write(fd, text.data(), text.size());
  close(fd);
  // A partly written message counts as not shown, so load_or_create falls back to the password
  // file.
  return n == static_cast<ssize_t>(text.size());
}

}  // namespace

std::string HttpCredentials::first_password_file(const std::string& path) {
  // For a path without a folder, such as "logins", the folder is ".", which gives
  // "./first-password.txt".
  gchar* dir = g_path_get_dirname(path.c_str());
  std::string out = std::string(dir) + "/first-password.txt";
  g_free(dir);
  return out;
}

std::string HttpCredentials::line_for(const std::string& user, const std::string& realm,
                                      const std::string& password) {
  // The realm goes into the hash, so a login made for one realm cannot be used in another, even
  // with the same password.
  gchar* hash = soup_auth_domain_digest_encode_password(user.c_str(), realm.c_str(), password.c_str());
  std::string line = user + ":" + realm + ":" + hash;
  g_free(hash);
  return line;
}

std::string HttpCredentials::random_password() {
  static const char kAlphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  // The -1 leaves out the closing NUL, so n is 56. As 256 % 56 is 32, bytes from 224 up are
  // dropped below, and the 224 others give each character exactly four byte values. A byte of 60
  // gives index 4, the letter "e".
  const size_t n = sizeof kAlphabet - 1;
  std::string out;
  while (out.size() < 16) {
    unsigned char buf[32];
    ssize_t got = getrandom(buf, sizeof buf, 0);
    if (got <= 0) continue;
    for (ssize_t i = 0; i < got && out.size() < 16; ++i) {
      // Rejection sampling keeps every character equally likely.
      if (buf[i] >= 256 - (256 % n)) continue;
      out += kAlphabet[buf[i] % n];
    }
  }
  return out;
}

HttpCredentials HttpCredentials::load(const std::string& path, const std::string& realm, std::string& error) {
  HttpCredentials c;
  c.m_realm = realm;
  error.clear();
  gchar* contents = nullptr;
  gsize length = 0;
  GError* err = nullptr;
  if (!g_file_get_contents(path.c_str(), &contents, &length, &err)) {
    error = "cannot read the login file " + path + ": " + err->message;
    // A missing file is not counted as unreadable, so a caller can tell it from a failure that may
    // pass.
    c.m_unreadable = !g_error_matches(err, G_FILE_ERROR, G_FILE_ERROR_NOENT);
    g_error_free(err);
    return c;
  }
  std::istringstream in(std::string(contents, length));
  g_free(contents);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Blank and comment lines count too, so the number in the log matches the line in an editor.
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // For "nurse:ostrel:" and a hash, a is 5 and b is 12, so the realm is the 6 characters from
    // position 6. A third colon makes the line invalid.
    size_t a = line.find(':');
    size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos || line.find(':', b + 1) != std::string::npos) {
      syslog(LOG_ERR, "cam_http: line %d of the login file %s is not user:realm:hash; ignored", number,
             path.c_str());
      continue;
    }
    std::string user = line.substr(0, a), line_realm = line.substr(a + 1, b - a - 1), hash = line.substr(b + 1);
    if (!valid_user(user) || !valid_hash(hash)) {
      syslog(LOG_ERR, "cam_http: line %d of the login file %s is not user:realm:hash; ignored", number,
             path.c_str());
      continue;
    }
    // A login of another realm is valid, so it is passed over without a log entry.
    if (line_realm != realm) continue;
    c.m_logins.push_back({user, lower(hash)});
  }
  // The file was read, so unreadable() stays false although there is an error and no login.
  if (c.m_logins.empty()) error = "the login file " + path + " has no login for the realm \"" + realm + "\"";
  return c;
}

HttpCredentials HttpCredentials::load_or_create(const std::string& path, const std::string& realm,
                                                std::string& error) {
  if (path.empty()) {
    HttpCredentials c;
    c.m_realm = realm;
    error = "no login file is named in the device profile";
    return c;
  }
  if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
    const std::string password = random_password();
    std::string werr;
    // The login is stored before the password is shown, so a password that someone sees is already
    // in force.
    if (!store_login(path, "admin", realm, password, werr)) {
      HttpCredentials c;
      c.m_realm = realm;
      error = werr;
      return c;
    }
    const bool shown = show_on_terminal("\nostrel web page: user \"admin\", password \"" + password +
                                        "\"\n(shown once; only its hash is kept in " + path + ")\n\n");
    if (shown) {
      syslog(LOG_WARNING,
             "cam_http: created the login file %s with the user admin and a random password, shown once on "
             "the terminal",
             path.c_str());
    } else {
      // Started by a service manager or with its output collected: the
      // password goes to a file only the owner can read, never to the log.
      const std::string note = first_password_file(path);
      std::string nerr;
      // If this file cannot be written the login still stands, but the password is lost and a new
      // one has to be set with the tool.
      if (write_private_file(note,
                             "ostrel web page\nuser: admin\npassword: " + password +
                                 "\n\nSet a password of your own with ostrel-http-passwd admin; this file is then "
                                 "removed.\n",
                             nerr))
        syslog(LOG_WARNING,
               "cam_http: created the login file %s with the user admin and a random password; there is no "
               "terminal, so the password is in %s (readable by this user only)",
               path.c_str(), note.c_str());
      else
        syslog(LOG_ERR,
               "cam_http: created the login file %s with the user admin and a random password, but %s; set a "
               "password with ostrel-http-passwd admin",
               path.c_str(), nerr.c_str());
    }
  }
  return load(path, realm, error);
}

bool HttpCredentials::store_login(const std::string& path, const std::string& user, const std::string& realm,
                                  const std::string& password, std::string& error) {
  if (!valid_user(user)) {
    error = "a user name must be 1 to 64 characters without blanks or ':'";
    return false;
  }
  // ':' or a line break in the realm would break the line format that load splits.
  if (realm.empty() || realm.find(':') != std::string::npos || realm.find('\n') != std::string::npos) {
    error = "the realm must not be empty nor contain ':'";
    return false;
  }
  // The other lines are kept; a file that is there but cannot be read is
  // left as it is rather than replaced by this one login.
  std::string kept;
  gchar* contents = nullptr;
  gsize length = 0;
  GError* err = nullptr;
  if (g_file_get_contents(path.c_str(), &contents, &length, &err)) {
    std::istringstream in(std::string(contents, length));
    g_free(contents);
    std::string line;
    // With the realm and its closing ':' in the prefix, the same user in another realm and a user
    // such as "nurse2" are kept. Comments and damaged lines stay as well.
    const std::string prefix = user + ":" + realm + ":";
    while (std::getline(in, line))
      if (line.rfind(prefix, 0) != 0) kept += line + "\n";
  } else {
    const bool missing = g_error_matches(err, G_FILE_ERROR, G_FILE_ERROR_NOENT);
    if (!missing) error = "cannot read the login file " + path + " (left unchanged): " + err->message;
    g_error_free(err);
    if (!missing) return false;
  }
  // The new line goes last, so a user whose password changes moves to the end of the file.
  return write_private_file(path, kept + line_for(user, realm, password) + "\n", error);
}

std::string HttpCredentials::digest_hash(const std::string& user) const {
  // The first match wins when a user is listed twice.
  for (const Login& l : m_logins)
    if (l.user == user) return l.hash;
  return {};
}

bool HttpCredentials::check_password(const std::string& user, const std::string& password) const {
  const std::string stored = digest_hash(user);
  gchar* hash = soup_auth_domain_digest_encode_password(user.c_str(), m_realm.c_str(), password.c_str());
  const std::string given = lower(hash);
  g_free(hash);
  // An unknown user has an empty stored hash, so the lengths 0 and 32 differ and the check fails.
  if (stored.size() != given.size()) return false;
  // Differences are gathered over the whole hash instead of stopping at the first, so the time
  // taken does not tell how many leading digits matched.
  unsigned diff = 0;
  for (size_t i = 0; i < stored.size(); ++i) diff |= static_cast<unsigned>(stored[i] ^ given[i]);
  return diff == 0;
}

}  // namespace camplatform
