/*
 * Exercises the mapped file against the real /tmp: bytes must travel both ways between mapping and
 * descriptor, and no name may stay behind. The failure table captures the log around a constructor
 * call and checks both the thrown text and the logged reason.
 */
#include "video/mmfile.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/log/cam_log.h"

namespace {

// A test name from free text: letters and digits kept, the rest '_'.
[[maybe_unused]] std::string caseName(std::string s) {
  for (char& ch : s)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return s;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST(MemoryMappedFileTest, LeavesNoFileAndSharesBytesWithTheDescriptor) {
  MemoryMappedFile file("/tmp/infer.in0-XXXXXX", 4096);
  const std::string name = file.getFileName();
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(name.rfind("/tmp/infer.in0-", 0), 0u);
  EXPECT_EQ(name.find("XXXXXX"), std::string::npos);
  EXPECT_FALSE(exists(name));

  // The cast wraps the product at 256, so i = 37 stores 3; the pattern repeats only every 256
  // bytes, which exposes shifted data.
  for (int i = 0; i < 4096; ++i) file.getBuffer()[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(file.rewind());
  uint8_t back[4096];
  ASSERT_EQ(read(file.getFileDescriptor(), back, sizeof back), 4096);
  EXPECT_EQ(std::memcmp(back, file.getBuffer(), sizeof back), 0);

  // Written through the descriptor, seen in the mapping.
  ASSERT_TRUE(file.rewind());
  const char text[] = "tensor";
  // sizeof counts the terminating NUL, so 7 bytes are written and compared.
  ASSERT_EQ(write(file.getFileDescriptor(), text, sizeof text), static_cast<ssize_t>(sizeof text));
  EXPECT_EQ(std::memcmp(file.getBuffer(), text, sizeof text), 0);
}

TEST(MemoryMappedFileTest, TwoFilesOfOneTemplateAreIndependent) {
  MemoryMappedFile a("/tmp/infer.out0-XXXXXX", 64);
  MemoryMappedFile b("/tmp/infer.out0-XXXXXX", 64);
  EXPECT_NE(a.getFileName(), b.getFileName());
  std::memset(a.getBuffer(), 0x11, 64);
  // Filled after a, so if the two shared memory, a would read back 0x22 below.
  std::memset(b.getBuffer(), 0x22, 64);
  EXPECT_EQ(a.getBuffer()[63], 0x11);
  EXPECT_EQ(b.getBuffer()[0], 0x22);
}

// The thrown text must match exactly, while logged only has to occur somewhere in an error line.
struct BadCase {
  const char* tmpl;
  int size;
  const char* thrown;
  const char* logged;
};

class MemoryMappedFileFailure : public ::testing::TestWithParam<BadCase> {};

TEST_P(MemoryMappedFileFailure, ThrowsTheMessageTextAndLogsTheReason) {
  const BadCase c = GetParam();
  camplatform::log_capture_start();
  const char* thrown = nullptr;
  try {
    MemoryMappedFile file(c.tmpl, c.size);
  } catch (const char* text) {
    thrown = text;
  }
  // Capture ends before the first assertion, since a failing ASSERT returns from the test at once
  // and would leave it running.
  const auto lines = camplatform::log_capture_stop();
  ASSERT_NE(thrown, nullptr);
  EXPECT_STREQ(thrown, c.thrown);
  bool found = false;
  for (const auto& l : lines) found = found || (l.priority == LOG_ERR && l.text.find(c.logged) != std::string::npos);
  EXPECT_TRUE(found) << c.logged;
}

// The first template has only four X, which mkstemp rejects; the second names a missing directory;
// the third creates its file and then fails on the size of 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryMappedFileFailure,
    ::testing::Values(BadCase{"/tmp/infer.in0-XXXX", 16, "Failed to create temporary file",
                              "MemoryMappedFile::MemoryMappedFile failed to create temporary file /tmp/infer.in0-XXXX : "},
                      BadCase{"/nonexistent-dir/infer-XXXXXX", 16, "Failed to create temporary file",
                              "failed to create temporary file /nonexistent-dir/infer-XXXXXX"},
                      BadCase{"/tmp/infer.bad-XXXXXX", 0, "Failed to adjust file size", "to size 0:"}),
    [](const auto& info) { return caseName(std::string(info.param.tmpl) + "_" + std::to_string(info.param.size)); });

TEST(MemoryMappedFileTest, FailedSizeLeavesNoFileBehind) {
  try {
    MemoryMappedFile file("/tmp/ostrel-mmfile-XXXXXX", -5);
    // Reached only if the constructor accepts the negative size.
    FAIL() << "no failure";
  } catch (const char*) {
  }
  // No name of the template is left in /tmp.
  std::string cmd = "ls /tmp | grep -c '^ostrel-mmfile-' > /dev/null";
  // grep exits with a non-zero status when nothing matches, so that is the result expected once
  // the file is gone.
  EXPECT_NE(system(cmd.c_str()), 0);
}

}  // namespace
