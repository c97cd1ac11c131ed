// End-to-end: ostrel-eval on manifests of the shared clips, and the
// replay's --explain and --pose-models.
#include <glib.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using ostrel_test::run_tool;
using ostrel_test::ToolRun;

// The result ends in a slash, so callers append a room's file name directly.
std::string rooms() { return std::string(OSTREL_SOURCE_DIR) + "/tests/rooms/"; }

// A manifest in the test's folder with the given clip entries.
std::string manifest(const ostrel_test::TempDir& dir, const std::string& clips) {
  // The file name is fixed, so a second call with the same folder replaces the earlier manifest.
  // Run the tool on one manifest before writing the next.
  const std::string path = dir.file("manifest.json");
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before a tool opens it. The entries go in as raw JSON text: an empty string gives "clips": [],
  // a manifest without a clip.
  std::ofstream(path) << "{\"videos\": \"" << OSTREL_TESTDATA << "\", \"clips\": [" << clips << "]}";
  return path;
}

// The no-fall clip has a fixed outcome, while the fall may be caught or not. What must hold either
// way is that the summary counts agree with the outcomes of the single clips.
TEST(Eval, JudgesAFallAndANoFallClipLikeTheReplayTests) {
  ostrel_test::TempDir dir("eval");
  const std::string m = manifest(
      dir, "{\"name\": \"S4_Fall_02\", \"video\": \"rooms/S4_Fall_02.mp4\", \"room\": \"" + rooms() +
               "S4-640x480.json\", \"scene\": \"fall\", \"rest_s\": 2.5, \"out_of_bed\": true, \"hold_s\": 10},"
               "{\"name\": \"S1_ADL_10\", \"video\": \"rooms/S1_ADL_10.mp4\", \"room\": \"" +
               rooms() + "S1-1280x720.json\", \"scene\": \"no_fall\", \"hold_s\": 4}");
  const ToolRun r = run_tool("ostrel-eval", {m, "--json", "--jobs", "2"}, dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The parser owns the tree. The objects and arrays taken from it below are borrowed, so they may
  // be used only while it is in scope.
  g_autoptr(JsonParser) p = json_parser_new();
  ASSERT_TRUE(json_parser_load_from_data(p, r.out.c_str(), -1, nullptr)) << r.out;
  JsonObject* o = json_node_get_object(json_parser_get_root(p));
  EXPECT_EQ(json_object_get_int_member(o, "falls_expected"), 1);
  EXPECT_EQ(json_object_get_int_member(o, "false_falls"), 0);
  EXPECT_EQ(json_object_get_int_member(o, "out_of_bed_expected"), 1);
  JsonArray* clips = json_object_get_array_member(o, "clips");
  // Stops the test here on a wrong length, because elements 0 and 1 are fetched next. Their order
  // must be that of the manifest even with two jobs.
  ASSERT_EQ(json_array_get_length(clips), 2u);
  JsonObject* fall = json_array_get_object_element(clips, 0);
  JsonObject* adl = json_array_get_object_element(clips, 1);
  EXPECT_STREQ(json_object_get_string_member(fall, "name"), "S4_Fall_02");
  EXPECT_STREQ(json_object_get_string_member(adl, "outcome"), "no fall");
  // The summary follows the clips' own outcomes.
  const bool caught = std::string(json_object_get_string_member(fall, "outcome")) == "caught";
  EXPECT_EQ(json_object_get_int_member(o, "falls_caught"), caught ? 1 : 0);
  // With a single caught fall the median is that fall's own delay: 3.5 s for the clip must give
  // 3.5 s in the summary.
  if (caught) {
    EXPECT_FALSE(json_object_get_null_member(o, "median_delay_s"));
    EXPECT_DOUBLE_EQ(json_object_get_double_member(o, "median_delay_s"),
                     json_object_get_double_member(fall, "delay_s"));
  }
  // Keeps "no fall" from passing on a clip that was hardly analysed: at least 11 cycles must have
  // run.
  EXPECT_GT(json_object_get_int_member(adl, "cycles"), 10);
}

// S2_Fall_12 cut at row 458: the person lies across the bottom with the head
// below the border, and from 10 s on none of the PoseNet runs finds a pose.
// The second detector finds the cut body; the fall rules judge it as any
// other person and the fall comes.
TEST(Eval, TheSecondDetectorCatchesTheFallPoseNetLosesInACutPicture) {
  ostrel_test::TempDir dir("eval-second");
  const std::string m = manifest(
      dir, "{\"name\": \"S2_Fall_12_cut_bottom\", \"video\": \"rooms/S2_Fall_12.mp4\", \"room\": \"" + rooms() +
               "S2-640x480.json\", \"framing\": {\"crop\": [0, 0, 640, 458]}, \"scene\": \"fall\", "
               "\"rest_s\": 10.0, \"out_of_bed\": true, \"hold_s\": 8}");
  // The explanations go to a log in the given folder, named after the clip, which is read back
  // below.
  const ToolRun r = run_tool("ostrel-eval", {m, "--json", "--logs", dir.file("logs"), "--explain"}, dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  g_autoptr(JsonParser) p = json_parser_new();
  ASSERT_TRUE(json_parser_load_from_data(p, r.out.c_str(), -1, nullptr)) << r.out;
  JsonObject* o = json_node_get_object(json_parser_get_root(p));
  JsonObject* clip = json_array_get_object_element(json_object_get_array_member(o, "clips"), 0);
  EXPECT_STREQ(json_object_get_string_member(clip, "outcome"), "caught");
  EXPECT_TRUE(json_object_get_boolean_member(clip, "out_of_bed_right"));
  // The explanation names the person the fall was decided on.
  std::ifstream log(dir.file("logs") + "/S2_Fall_12_cut_bottom.log");
  std::stringstream text;
  text << log.rdbuf();
  bool fallenBySecond = false;
  std::string line;
  // A line counts only if it names the second detector and its last 8 characters are ": fallen".
  // The size check comes first because size() - 8 would wrap on a shorter line and compare would
  // throw. If the log cannot be opened, no line is read and the test fails.
  while (std::getline(text, line))
    fallenBySecond = fallenBySecond || (line.find("second detector") != std::string::npos &&
                                        line.size() >= 8 && line.compare(line.size() - 8, 8, ": fallen") == 0);
  EXPECT_TRUE(fallenBySecond) << "no person of the second detector judged fallen in the log";
}

TEST(Eval, RefusesABadManifestWithExitCode2) {
  ostrel_test::TempDir dir("eval-bad");
  struct Case {
    // The text between the brackets of the clip list, as manifest() takes it.
    const char* clips;
    const char* message;
  } cases[] = {
      {"{\"name\": \"x\", \"video\": \"rooms/S1_ADL_10.mp4\", \"room\": \"S1-1280x720.json\", \"scene\": \"slip\"}",
       "\"scene\""},
      {"{\"name\": \"x\", \"room\": \"S1-1280x720.json\", \"scene\": \"fall\"}", "\"video\" is missing"},
      {"{\"name\": \"x\", \"video\": \"rooms/none.mp4\", \"room\": \"S1-1280x720.json\", \"scene\": \"fall\"}",
       "not a readable file"},
      {"", "lists no clip"},
  };
  for (const auto& c : cases) {
    const ToolRun r = run_tool("ostrel-eval", {manifest(dir, c.clips)}, dir);
    // These checks don't stop the loop, so one failing case still lets the others run.
    EXPECT_EQ(r.exit_code, 2) << c.clips << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST(ReplayExplain, GivesTheReasonsCycleByCycle) {
  ostrel_test::TempDir dir("explain");
  const ToolRun r = run_tool("ostrel-replay",
                         {ostrel_test::testdata("rooms/S4_Fall_02.mp4"), "--settings", rooms() + "S4-640x480.json",
                          "--hold-last", "2", "--explain", "--events", dir.file("events.jsonl")},
                         dir);
  // Shows only the end of a long error output: of 3500 characters the last 3000, from index 500.
  // Shorter output is shown whole, since the unsigned subtraction would wrap.
  ASSERT_EQ(r.exit_code, 0) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(r.out.rfind("t=0.0 ", 0), 0u) << r.out.substr(0, 400);
  EXPECT_NE(r.out.find("history too short (1 of 7 findings)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("footing: bed 1"), std::string::npos) << "the person starts in the bed\n" << r.out;
  // Every line of a tracked person ends in a decision.
  std::istringstream lines(r.out);
  std::string line;
  int people = 0;
  while (std::getline(lines, line)) {
    // Lines that aren't about a person, and those of a person the tracker dropped, carry no
    // decision.
    if (line.find(" person ") == std::string::npos || line.find("dropped by the tracker") != std::string::npos)
      continue;
    ++people;
    // A reason follows "no fall", so that text may stand inside the line, whereas "fallen" must
    // end it.
    EXPECT_TRUE(line.find(": no fall: ") != std::string::npos || line.ends_with(": fallen")) << line;
  }
  // Without a minimum, the loop would also pass if no line had matched " person ".
  EXPECT_GE(people, 8);
}

// The clip and the room are the valid pair used above, which leaves the test's own folder, given
// as the model folder, as the cause of the refusal.
TEST(ReplayPoseModels, AFolderWithoutTheModelsIsRefused) {
  ostrel_test::TempDir dir("pose-models");
  const ToolRun r = run_tool("ostrel-replay",
                         {ostrel_test::testdata("rooms/S1_ADL_10.mp4"), "--settings", rooms() + "S1-1280x720.json",
                          "--pose-models", dir.path()},
                         dir);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--pose-models"), std::string::npos) << r.err;
}

}  // namespace
