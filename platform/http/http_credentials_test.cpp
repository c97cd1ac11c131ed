/*
 * Tests the login file from both sides: what is written to disk and what can be checked after
 * reading it back. The HttpCredentials tests call the class directly on files in a temporary
 * folder, and some capture the log to see what it names and what it must not contain. The last
 * test runs the built password tool as a child process and compares the file it leaves with
 * line_for.
 */
#include "platform/http/http_credentials.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <syslog.h>

#include <fstream>
#include <sstream>

#include "platform/log/cam_log.h"
#include "tests/support/test_support.h"

namespace camplatform {
namespace {

// A file that cannot be opened gives an empty string, so a comparison with expected text fails
// rather than the read itself.
std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(HttpCredentials, StoresOnlyTheHashAndChecksPasswords) {
  ostrel_test::TempDir dir("cred");
  const std::string file = dir.file("logins");
  std::string error;
  ASSERT_TRUE(HttpCredentials::store_login(file, "nurse", "ostrel", "Correct-Horse-9", error)) << error;
  const std::string text = read_all(file);
  // Looks for the password in the raw file, since a check through load would not notice clear text
  // in a line it skips.
  EXPECT_EQ(text.find("Correct-Horse-9"), std::string::npos);
  // The htdigest form: md5("nurse:ostrel:Correct-Horse-9").
  EXPECT_EQ(text, HttpCredentials::line_for("nurse", "ostrel", "Correct-Horse-9") + "\n");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  HttpCredentials c = HttpCredentials::load(file, "ostrel", error);
  ASSERT_FALSE(c.empty()) << error;
  EXPECT_TRUE(c.check_password("nurse", "Correct-Horse-9"));
  // Differs from the stored password only in the case of two letters, which must be enough to
  // fail.
  EXPECT_FALSE(c.check_password("nurse", "correct-horse-9"));
  // The right password under a name that is not in the file must fail too.
  EXPECT_FALSE(c.check_password("admin", "Correct-Horse-9"));
  EXPECT_EQ(c.digest_hash("nurse").size(), 32u);
  EXPECT_TRUE(c.digest_hash("admin").empty());
  // Another realm knows nobody.
  EXPECT_TRUE(HttpCredentials::load(file, "other", error).empty());
}

TEST(HttpCredentials, ReplacingAPasswordKeepsTheOtherLogins) {
  ostrel_test::TempDir dir("cred");
  const std::string file = dir.file("logins");
  std::string error;
  ASSERT_TRUE(HttpCredentials::store_login(file, "a", "ostrel", "first-pass", error));
  ASSERT_TRUE(HttpCredentials::store_login(file, "b", "ostrel", "second-pass", error));
  // The second write for "a" has to drop its old line and keep the one for "b"; the three checks
  // below cover both.
  ASSERT_TRUE(HttpCredentials::store_login(file, "a", "ostrel", "third-pass", error));
  HttpCredentials c = HttpCredentials::load(file, "ostrel", error);
  EXPECT_FALSE(c.check_password("a", "first-pass"));
  EXPECT_TRUE(c.check_password("a", "third-pass"));
  EXPECT_TRUE(c.check_password("b", "second-pass"));
}

// A login file that is there but cannot be read (here a link to a folder)
// is not replaced by a file holding only the new login.
TEST(HttpCredentials, AnUnreadableLoginFileIsLeftAsItIs) {
  ostrel_test::TempDir dir("cred");
  const std::string file = dir.file("logins");
  const std::string folder = dir.file("folder");
  ASSERT_EQ(g_mkdir(folder.c_str(), 0700), 0);
  // Reading a folder fails with an error other than "no such file", which is the case store_login
  // must refuse. Unlike a file without read permission, this also fails for root.
  ASSERT_EQ(symlink(folder.c_str(), file.c_str()), 0);
  std::string error;
  EXPECT_FALSE(HttpCredentials::store_login(file, "a", "ostrel", "first-pass", error));
  EXPECT_NE(error.find("cannot read the login file " + file + " (left unchanged)"), std::string::npos) << error;
  // A rename onto the path would have put a plain file in place of the link, so a link that is
  // still there shows nothing was replaced.
  EXPECT_TRUE(g_file_test(file.c_str(), G_FILE_TEST_IS_SYMLINK));
}

TEST(HttpCredentials, DamagedLinesAreSkippedAndNamed) {
  ostrel_test::TempDir dir("cred");
  const std::string file = dir.file("logins");
  {
    // The inner block closes the stream, so the text is on file before load reads it.
    std::ofstream out(file);
    // The two bad lines fail at different checks: "garbage" has no colons, while the second has
    // three fields but a hash that is not 32 hex digits. The good line comes last to show that
    // reading goes on after them.
    out << "garbage\n"
        << "x:ostrel:nothex\n"
        << HttpCredentials::line_for("ok", "ostrel", "pass-word-1") << "\n";
  }
  log_capture_start();
  std::string error;
  HttpCredentials c = HttpCredentials::load(file, "ostrel", error);
  EXPECT_TRUE(log_contains(LOG_ERR, "line 1 of the login file"));
  EXPECT_TRUE(log_contains(LOG_ERR, "line 2 of the login file"));
  log_capture_stop();
  EXPECT_TRUE(c.check_password("ok", "pass-word-1"));
}

TEST(HttpCredentials, FirstStartCreatesARandomLoginWithoutLoggingThePassword) {
  ostrel_test::TempDir dir("cred");
  // The test does not make the folder "sub"; storing the first login has to create it.
  const std::string file = dir.file("sub/logins");
  log_capture_start();
  std::string error;
  HttpCredentials c = HttpCredentials::load_or_create(file, "ostrel", error);
  // Capture ends before the first assertion, so a failure further down cannot leave it running for
  // later tests.
  auto lines = log_capture_stop();
  ASSERT_FALSE(c.empty()) << error;
  EXPECT_EQ(c.digest_hash("admin").size(), 32u);
  bool named = false, note_named = false;
  // This file is written only when the password could not be shown on a terminal, so the checks on
  // it need a run whose standard error is not one.
  const std::string note = dir.file("sub/first-password.txt");
  for (const auto& l : lines) {
    named = named || l.text.find(file) != std::string::npos;
    note_named = note_named || l.text.find(note) != std::string::npos;
  }
  EXPECT_TRUE(named) << "the log says where the logins are";
  // Without a terminal the password is in a file of the owner's, which the
  // log names; the log never holds the password.
  EXPECT_TRUE(note_named);
  struct stat st;
  ASSERT_EQ(stat(note.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = read_all(note);
  const size_t at = text.find("password: ");
  ASSERT_NE(at, std::string::npos) << text;
  // "password: " is 10 characters long and a random password 16, which gives the offset and the
  // length.
  const std::string password = text.substr(at + 10, 16);
  EXPECT_TRUE(c.check_password("admin", password));
  // Done last because the password is known only once it has been read from the file.
  for (const auto& l : lines) EXPECT_EQ(l.text.find(password), std::string::npos) << l.text;
  // A second start keeps the login that was made.
  const std::string before = read_all(file);
  // The file exists now, so load_or_create goes straight to load; a new random password would
  // change both the text and the hash.
  HttpCredentials again = HttpCredentials::load_or_create(file, "ostrel", error);
  EXPECT_EQ(read_all(file), before);
  EXPECT_EQ(again.digest_hash("admin"), c.digest_hash("admin"));
}

TEST(HttpCredentials, RandomPasswordsDiffer) {
  const std::string a = HttpCredentials::random_password(), b = HttpCredentials::random_password();
  EXPECT_EQ(a.size(), 16u);
  // With 56 possible characters in 16 places, two equal results by chance are practically ruled
  // out.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace camplatform

namespace camplatform {
namespace {

// The password tool: reads the password from standard input and stores only
// its hash in the login file of the device profile.
TEST(HttpPasswordTool, StoresTheHashOfTheGivenPassword) {
  ostrel_test::TempDir dir("passwd");
  const std::string profile = dir.file("profile.json");
  const std::string logins = dir.file("state/logins");
  {
    std::ofstream out(profile);
    // The realm "ward" is given only here, so finding it in the stored line shows that the tool
    // takes it from the profile.
    out << "{\"state_dir\": \"" << dir.file("state") << "\", \"http\": {\"credentials_file\": \"" << logins
        << "\", \"realm\": \"ward\"}}";
  }
  struct Case {
    const char* input;
    int exit_code;
  };
  // The refused password comes first, when no login file exists yet; the second run then has to
  // create it.
  for (const Case& c : {Case{"short\n", 1}, Case{"Long-Enough-Pass\n", 0}}) {
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
    // Sets the variable for the child only, so the environment of the test process stays as it
    // was.
    g_subprocess_launcher_setenv(launcher, "CAM_DEVICE_PROFILE", profile.c_str(), TRUE);
    const std::string tool = std::string(OSTREL_BINARY_DIR) + "/ostrel-http-passwd";
    GError* error = nullptr;
    GSubprocess* p = g_subprocess_launcher_spawn(launcher, &error, tool.c_str(), "nurse", nullptr);
    ASSERT_NE(p, nullptr) << error->message;
    // Sends the input, closes the pipe and waits for the tool to end; the exit status may be asked
    // for only after that.
    ASSERT_TRUE(g_subprocess_communicate_utf8(p, c.input, nullptr, nullptr, nullptr, &error));
    EXPECT_EQ(g_subprocess_get_exit_status(p), c.exit_code) << c.input;
    g_object_unref(p);
    g_object_unref(launcher);
  }
  const std::string text = read_all(logins);
  // The input ended in a line break but the expected hash is made without it, so the tool has to
  // strip it before hashing.
  EXPECT_EQ(text, HttpCredentials::line_for("nurse", "ward", "Long-Enough-Pass") + "\n");
  EXPECT_EQ(text.find("Long-Enough-Pass"), std::string::npos);
}

}  // namespace
}  // namespace camplatform
