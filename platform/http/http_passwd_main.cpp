// Sets the password of a login of the web server:
//   ostrel-http-passwd [user]      (user "admin" when not given)
// The password is read from the terminal (twice, without echo) or as one
// line from standard input; only its hash is written to the login file of
// the device profile. The running server takes the change at the next login.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/device/device_profile.h"
#include "platform/http/http_credentials.h"

namespace {

std::string read_secret(const char* prompt, bool tty) {
  std::string line;
  if (!tty) {
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  fprintf(stderr, "%s", prompt);
  termios old{};
  tcgetattr(STDIN_FILENO, &old);
  termios quiet = old;
  quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
  tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  std::getline(std::cin, line);
  tcsetattr(STDIN_FILENO, TCSANOW, &old);
  fprintf(stderr, "\n");
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    fprintf(stderr, "usage: %s [user]\n", argv[0]);
    return 2;
  }
  const std::string user = argc == 2 ? argv[1] : "admin";
  const camplatform::DeviceProfile& profile = camplatform::device_profile_or_exit();
  const bool tty = isatty(STDIN_FILENO);
  const std::string password = read_secret("New password: ", tty);
  if (tty && read_secret("Again: ", tty) != password) {
    fprintf(stderr, "The two passwords differ; nothing was changed.\n");
    return 1;
  }
  if (password.size() < 8) {
    fprintf(stderr, "A password needs at least 8 characters; nothing was changed.\n");
    return 1;
  }
  std::string error;
  if (!camplatform::HttpCredentials::store_login(profile.http.credentials_file, user, profile.http.realm, password,
                                                 error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  fprintf(stderr, "Stored the login of %s in %s.\n", user.c_str(), profile.http.credentials_file.c_str());
  if (user == "admin") {
    // The first random password is no longer valid; its note goes.
    const std::string note = camplatform::HttpCredentials::first_password_file(profile.http.credentials_file);
    if (unlink(note.c_str()) == 0) fprintf(stderr, "Removed %s.\n", note.c_str());
  }
  return 0;
}
