/*
 * Gives tests directories of their own, a device profile that points into them, and a way to run
 * built tools as child processes. use_test_profile sets the profile inside the test process, while
 * run_tool writes one to a file and names it in the child's environment. Both limit inference to
 * two threads.
 */
#include "tests/support/test_support.h"

#include "settings/records/initial_params.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace ostrel_test {

TempDir::TempDir(const std::string& name) {
  std::string base = std::string(OSTREL_BINARY_DIR) + "/test-tmp";
  g_mkdir_with_parents(base.c_str(), 0700);
  // g_mkdtemp replaces the XXXXXX in this buffer in place, so it has to be writable.
  std::string tmpl = base + "/" + name + "-XXXXXX";
  gchar* made = g_mkdtemp(tmpl.data());
  m_path = made ? made : tmpl;
}

TempDir::~TempDir() {
  // The overload with an error code does not throw when removal fails, as a destructor must not.
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

camplatform::DeviceProfile use_test_profile(const std::string& state_dir) {
  auto p = camplatform::parse_device_profile(camplatform::default_device_profile_json(), "(test)", state_dir);
  p.state_dir = state_dir;
  p.http.credentials_file = state_dir + "/http-credentials";
  p.package_dir = package_dir();
  // Tests run side by side; all cores per inference would oversubscribe.
  p.inference_threads = 2;
  camplatform::set_device_profile(p);
  return p;
}

std::string testdata(const std::string& relative) { return std::string(OSTREL_TESTDATA) + "/" + relative; }

std::string package_dir() { return std::string(OSTREL_PACKAGE) + "/"; }

// The models lie in a folder beside the package folder, hence the step up.
std::string pose_models_dir(const std::string& size) {
  return std::string(OSTREL_PACKAGE) + "/../pose-models/" + size + "/";
}

::testing::AssertionResult models_installed() {
  for (const char* m : {kLandscapeModelFile, kPortraitModelFile, kValidatorModelFile, kSecondDetectorModelFile})
    if (!g_file_test((package_dir() + m).c_str(), G_FILE_TEST_EXISTS))
      return ::testing::AssertionFailure() << m << " is missing: convert the models with deps/steps/10-models.sh";
  for (const char* m : {kLandscapeModelFile, kPortraitModelFile})
    if (!g_file_test((pose_models_dir("1280x720") + m).c_str(), G_FILE_TEST_EXISTS))
      return ::testing::AssertionFailure() << pose_models_dir("1280x720") << m
                                           << " is missing: convert the models with deps/steps/10-models.sh";
  return ::testing::AssertionSuccess();
}

ToolRun run_tool(const std::string& tool, std::vector<std::string> args, const ostrel_test::TempDir& dir,
                 const std::string& profile_members) {
  // Inserted before the pointers are collected, because an insertion can move the strings.
  args.insert(args.begin(), std::string(OSTREL_BINARY_DIR) + "/" + tool);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string profile = dir.file("profile.json");
  // profile_members goes in after a comma, so it must be bare members without outer braces. The
  // stream closes with the statement, before the tool starts.
  std::ofstream(profile) << "{\"product_name\": \"CX-D210-LE\", \"focal_length_um\": 4950, \"inference_threads\": 2,"
                         << " \"package_dir\": \"" << package_dir() << "\""
                         << (profile_members.empty() ? "" : ", " + profile_members) << "}\n";
  // g_environ_setenv may move the array, so its result replaces the old pointer. Only this copy
  // changes, not the test's own environment.
  gchar** envp = g_environ_setenv(g_get_environ(), "CAM_DEVICE_PROFILE", profile.c_str(), TRUE);
  envp = g_environ_setenv(envp, "OSTREL_TESTDATA", OSTREL_TESTDATA, TRUE);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  ToolRun r;
  EXPECT_TRUE(g_spawn_sync(nullptr, argv.data(), envp, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status, nullptr));
  g_strfreev(envp);
  r.out = out ? out : "";
  r.err = err ? err : "";
  g_free(out);
  g_free(err);
  // A tool ended by a signal has no exit status and gives -1.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

bool set_immutable(const std::string& path, bool on) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // Changes one bit of the flags just read, so the file's other attributes are kept.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return ok;
}

}  // namespace ostrel_test
