#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/clock/cam_clock.h"
#include "platform/log/cam_log.h"
#include "tests/support/test_support.h"

namespace {

// What the log writes to standard error while body runs, with
// JOURNAL_STREAM set to journal_stream (a "%s" in it: the stream's own
// device and inode).
template <typename Body>
std::string stderr_of(const std::string& journal_stream, Body body) {
  ostrel_test::TempDir dir("log");
  const std::string path = dir.file("stderr");
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  struct stat st;
  EXPECT_EQ(fstat(fd, &st), 0);
  std::string stream = journal_stream;
  const size_t mark = stream.find("%s");
  if (mark != std::string::npos)
    stream.replace(mark, 2, std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  close(fd);
  if (stream.empty())
    unsetenv("JOURNAL_STREAM");
  else
    setenv("JOURNAL_STREAM", stream.c_str(), 1);
  openlog("logtest", LOG_PID | LOG_PERROR, LOG_USER);
  camplatform::log_capture_start();  // forgets the lines of the case before
  body();
  camplatform::log_capture_stop();
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  unsetenv("JOURNAL_STREAM");
  openlog("logtest", LOG_PID, LOG_USER);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(HostLog, EachLineOnceOnStandardErrorWithItsPriorityUnderTheJournal) {
  struct Case {
    const char* journal_stream;
    const char* expected;
  };
  const std::string pid = std::to_string(getpid());
  const Case cases[] = {
      // systemd connected standard error to the journal: priority prefixes.
      {"%s", "<3>camera is gone\n<6>camera is back\n"},
      // JOURNAL_STREAM inherited by a program whose standard error went elsewhere.
      {"1:2", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::string out = stderr_of(c.journal_stream, [] {
      syslog(LOG_ERR, "camera is gone\n");
      syslog(LOG_INFO, "camera is back");
    });
    const std::string expected = *c.expected ? std::string(c.expected)
                                             : "logtest[" + pid + "] ERR: camera is gone\nlogtest[" + pid +
                                                   "] INFO: camera is back\n";
    EXPECT_EQ(out, expected) << "JOURNAL_STREAM=" << c.journal_stream;
  }
}

// A warning or error that comes every cycle: the first is written, then one
// line a minute says how often it came; information is never held back.
TEST(HostLog, AnErrorOfEveryCycleIsWrittenOnceAndThenSummarised) {
  cam_clock_simulate(1797580800LL * G_USEC_PER_SEC);
  camplatform::log_capture_start();
  for (int cycle = 0; cycle < 150; ++cycle) {  // 75 s of cycles of 500 ms
    syslog(LOG_ERR, "the video source cannot be opened");
    syslog(LOG_INFO, "cycle");
    cam_clock_advance_us(500'000);
  }
  syslog(LOG_WARNING, "the video source cannot be opened");  // another priority: its own line
  cam_clock_advance_us(61 * G_USEC_PER_SEC);                 // quiet for a minute
  syslog(LOG_ERR, "the video source cannot be opened");      // written again, after the summary
  auto lines = camplatform::log_capture_stop();
  cam_clock_use_real();

  std::vector<std::string> errors;
  int infos = 0;
  for (const auto& l : lines) {
    if (l.priority == LOG_INFO) ++infos;
    else errors.push_back(std::to_string(l.priority) + " " + l.text);
  }
  EXPECT_EQ(infos, 150);
  const std::vector<std::string> expected = {
      "3 the video source cannot be opened",
      "3 the video source cannot be opened [120 more times in 60 s]",
      "4 the video source cannot be opened",
      "3 the video source cannot be opened [29 more times in 15 s]",
      "3 the video source cannot be opened",
  };
  EXPECT_EQ(errors, expected);
}

}  // namespace
