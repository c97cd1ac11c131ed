// Helpers shared by the tests: a private state directory and device profile
// per test, and paths of the test recordings.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/device/device_profile.h"

namespace ostrel_test {

// A fresh empty directory under the build tree, removed by the destructor.
class TempDir {
 public:
  explicit TempDir(const std::string& name = "t");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }
  std::string file(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// Installs the built-in profile with its state directory moved to state_dir
// and its package directory to the build's package folder, with two
// inference threads; returns it.
camplatform::DeviceProfile use_test_profile(const std::string& state_dir);

// A file of the shared test recordings ("rooms/S1_ADL_10.mp4").
std::string testdata(const std::string& relative);
// The host package folder of the build (models, web page, declarations).
std::string package_dir();

// What a tool of the build printed and its exit code.
struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a tool of the build with the replay camera, the build's package and
// two inference threads (its profile written into dir), the recordings'
// folder in OSTREL_TESTDATA. profile_members: further members of the
// profile's JSON object ("\"mqtt\": {...}"), none when empty.
ToolRun run_tool(const std::string& tool, std::vector<std::string> args, const TempDir& dir,
                 const std::string& profile_members = "");
// The folder of the PoseNet models at one input size ("1280x720": the
// analysis frame at its own size), as deps/steps/10-models.sh writes them.
std::string pose_models_dir(const std::string& size);
// Success when the three converted model files are in the package folder;
// otherwise names the missing one and how to make it.
::testing::AssertionResult models_installed();

// Sets or clears the immutable attribute of a file (chattr +i), as a disk
// that stops taking writes would; false where the file system or the user
// cannot (it needs root).
bool set_immutable(const std::string& path, bool on);

}  // namespace ostrel_test
