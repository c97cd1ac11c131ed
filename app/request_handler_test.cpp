// The control endpoint behind the real web server, on a loopback port, with
// a real HTTP client.
#include "app/request_handler.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "analysis/areas/area_of_interest.h"
#include "app/state/app_state.h"
#include "app/settings_effects.h"
#include "geometry/distance_controller.h"
#include "output/overlay_manager.h"
#include "platform/http/cam_http.h"
#include "platform/http/http_credentials.h"
#include "platform/http/http_server.h"
#include "platform/http/http_test_client.h"
#include "platform/log/cam_log.h"
#include "platform/param/cam_param.h"
#include "settings/parameter_controller.h"
#include "settings/parameter_io.h"
#include "settings/keys/settings_keys.h"
#include "tests/support/small_disk.h"
#include "tests/support/test_support.h"
#include "video/VideoStreamSource.h"

namespace {

using ostrel_test::form_encode;
using ostrel_test::http_fetch;
using ostrel_test::HttpRequest;
using ostrel_test::HttpResponse;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// SetUpTestSuite stores this login in the credentials file and action() puts it into each request
// it builds. Tests of a refused login change their own copy of the request, never the stored
// login.
constexpr const char kUser[] = "installer";
constexpr const char kPassword[] = "Ward-7-Password";

// Builds a save that the handler accepts as it stands. Tests change or drop single pairs of the
// returned copy, so a refusal can be traced to that one change. A new key the handler insists on
// has to be added here too, or every save in these tests is answered with 400.
Pairs full_request() {
  Pairs p = {{"action", "set_all_parameters"}, {"SN", "0.5"}, {"POB_ON", "1"}, {"FP_ON", "1"}, {"POB_SECS", "60"},
             {"DO", "0"}, {"AO", "0"}, {"SDO", "0"}, {"SAO", "0"}, {"SCM", "0"}, {"WLC", "0"}};
  // Appends X and Y for each point, numbered from 1: point 3 becomes 30 and 15. The longest run,
  // eight points, ends at 80 and 40, inside the 0 to 100 that the handler takes for a coordinate.
  auto corners = [&p](const std::string& prefix, int points) {
    for (int i = 1; i <= points; ++i) {
      p.push_back({prefix + "_X" + std::to_string(i), std::to_string(10 * i)});
      p.push_back({prefix + "_Y" + std::to_string(i), std::to_string(5 * i)});
    }
  };
  for (int bed = 1; bed <= 3; ++bed) {
    corners("AOI" + std::to_string(bed), 4);
    p.push_back({"AOI" + std::to_string(bed) + "_ON", "1"});
  }
  p.push_back({"FLR_CTRL", "4"});
  corners("FLR", 8);
  for (int ex = 1; ex <= 3; ++ex) {
    corners("EX" + std::to_string(ex), 4);
    p.push_back({"EX" + std::to_string(ex) + "_ON", "0"});
  }
  // The four X/Y pairs from XR to YY are the corners of the floor rectangle. They must span a real
  // area, as a save whose corners lie on one line is refused.
  const Pairs cal = {{"XR", "0.2"}, {"YR", "0.3"}, {"XG", "0.4"}, {"YG", "0.3"}, {"XB", "0.35"}, {"YB", "0.45"},
                     {"XY", "0.1"}, {"YY", "0.4"}, {"XM", "1.8"}, {"YM", "1.37"}, {"EULA", "1"}};
  p.insert(p.end(), cal.begin(), cal.end());
  return p;
}

// Reads a parameter through a handle of its own, so a test sees what was really stored and not the
// globals the handler keeps in memory. A value left null comes back as "(none)". The text is
// copied into the string before the buffer is freed.
std::string stored(const char* name) {
  CamParam* h = cam_param_new(g_app_name, nullptr);
  gchar* v = nullptr;
  cam_param_get(h, name, &v, nullptr);
  std::string out = v ? v : "(none)";
  g_free(v);
  cam_param_free(h);
  return out;
}

// One web server handler, one directory and one settings store serve the whole suite. What a test
// stores is still there for the next one, so tests either save a known baseline first or compare
// with the value they read at their start.
class RequestHandlerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = std::make_unique<ostrel_test::TempDir>("rh");
    camplatform::DeviceProfile p = ostrel_test::use_test_profile(s_dir->path());
    // Port 0 lets the system choose a free port, so the number is known only once the server runs.
    // That is why the request builders ask http_server_url() each time and do not keep an address.
    p.http.port = 0;
    p.http.credentials_file = s_dir->file("logins");
    camplatform::set_device_profile(p);
    std::string error;
    // The login is written under the profile's own realm and into the file the profile names, both
    // of which must be set by then. The handler is created only after this and after the settings
    // store is open.
    ASSERT_TRUE(camplatform::HttpCredentials::store_login(p.http.credentials_file, kUser, p.http.realm, kPassword, error));
    g_ParameterController.init_controller(g_app_name);
    ASSERT_TRUE(g_ParameterController.is_open());
    install_settings_effects();
    s_handler = cam_http_handler_new(request_handler, nullptr);
    ASSERT_NE(s_handler, nullptr);
  }
  static void TearDownTestSuite() {
    // The handler goes first, because its credentials file lies in the directory that the next
    // line deletes.
    cam_http_handler_free(s_handler);
    s_dir.reset();
  }
  // Brings the globals back in line with the store, so values that a test changed only in memory
  // do not reach the next one. The stored values are not reset. The stream size matters for
  // coordinates, which are sent as percentages and kept as pixels.
  void SetUp() override {
    g_StreamWidth = 1280;
    g_StreamHeight = 720;
    g_IsDevMode = false;
    g_CalibrationParams = g_ParameterController.load_calibration();
    g_InitialParams = g_ParameterController.load_initial_params();
    g_DetectionParams = g_ParameterController.load_detection_params();
  }

  // The name is put into the URL unescaped, so a caller can add further parameters behind it, as
  // the calibration check does with "&key=value" pairs.
  static HttpRequest action(const std::string& name) {
    HttpRequest r;
    r.url = camplatform::http_server_url() + "/app/ostrel/control.cgi?action=" + name;
    r.user = kUser;
    r.password = kPassword;
    return r;
  }
  // A state-changing action: POST, the action in the query.
  static HttpRequest command(const std::string& name) {
    HttpRequest r = action(name);
    r.method = "POST";
    return r;
  }
  // Takes only the login from action(""). The URL is replaced by one without a query, so the
  // action has to be among the form's pairs, as it is in full_request().
  static HttpRequest post(const Pairs& form) {
    HttpRequest r = action("");
    r.url = camplatform::http_server_url() + "/app/ostrel/control.cgi";
    r.method = "POST";
    r.body = form_encode(form);
    return r;
  }

  static std::unique_ptr<ostrel_test::TempDir> s_dir;
  static CamHttpHandler* s_handler;
};
std::unique_ptr<ostrel_test::TempDir> RequestHandlerTest::s_dir;
CamHttpHandler* RequestHandlerTest::s_handler = nullptr;

TEST_F(RequestHandlerTest, StatusQueriesAnswerPlainText) {
  // The server runs in the test's own process, so globals set here are what the queries report.
  // The code 408 also decides the text expected from get_status_string below.
  g_StatusCode = 408;
  g_ExecutionTime = 37;
  g_IsPortrait = true;
  struct Case {
    const char* action;
    std::string body;
  };
  for (const Case& c : {Case{"get_status_code", "408"},
                        Case{"get_status_string", "EULA has not been accepted (if EULA is not shown, press Ctrl+F5)"},
                        Case{"get_execution_time", "37"}, Case{"get_is_portrait", "1"}}) {
    HttpResponse r = http_fetch(action(c.action));
    EXPECT_EQ(r.status, 200u) << c.action;
    EXPECT_EQ(r.reason, "OK") << c.action;
    EXPECT_EQ(r.header("content-type"), "text/plain") << c.action;
    EXPECT_EQ(r.body, c.body) << c.action;
  }
  // SetUp does not reset this flag, so the test does it itself.
  g_IsPortrait = false;
}

TEST_F(RequestHandlerTest, SettingsDocumentIsXml) {
  HttpResponse r = http_fetch(action("get_all_parameters"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), "text/xml");
  // A match at position 0 means the body begins with this text, so nothing may stand before the
  // root element.
  EXPECT_EQ(r.body.rfind("<app><Sensitivity>", 0), 0u);
  EXPECT_TRUE(r.body.ends_with("</Eula></app>"));
}

TEST_F(RequestHandlerTest, SwitchesStoreAndLog) {
  struct Case {
    const char* action;
    const char* parameter;
    const char* value;
    const char* logged;
  };
  // Each switch is turned on and then off, so a switch that ignores its request fails in at least
  // one row of the pair, whatever was stored before.
  const Case cases[] = {
      {"enable_patient_out_of_bed", "DetectPatientOutOfBed", "true", "Enabled patient out of bed"},
      {"disable_patient_out_of_bed", "DetectPatientOutOfBed", "false", "Disabled patient out of bed"},
      {"enable_bed_1", "Detection1Active", "true", "Enabled bed 1"},
      {"disable_bed_1", "Detection1Active", "false", "Disabled bed 1"},
      {"enable_bed_2", "Detection2Active", "true", "Enabled bed 2"},
      {"disable_bed_2", "Detection2Active", "false", "Disabled bed 2"},
      {"enable_bed_3", "Detection3Active", "true", "Enabled bed 3"},
      {"disable_bed_3", "Detection3Active", "false", "Disabled bed 3"},
      {"enable_fall_detection", "DetectFallenPersons", "true", "Enabled fall detection"},
      {"disable_fall_detection", "DetectFallenPersons", "false", "Disabled fall detection"},
  };
  for (const Case& c : cases) {
    // The capture spans a single request, so a message from an earlier row cannot satisfy the
    // check for this one.
    camplatform::log_capture_start();
    HttpResponse r = http_fetch(command(c.action));
    EXPECT_TRUE(camplatform::log_contains(LOG_INFO, c.logged)) << c.action;
    camplatform::log_capture_stop();
    EXPECT_EQ(r.status, 200u) << c.action;
    EXPECT_EQ(r.header("content-type"), "text/plain") << c.action;
    EXPECT_EQ(r.body, "") << c.action;
    EXPECT_EQ(stored(c.parameter), c.value) << c.action;
  }
  // The table has left bed 2 off, so this request is a real change. It must reach both the
  // detection parameters in memory and the area of interest object, not just the store.
  http_fetch(command("enable_bed_2"));
  EXPECT_TRUE(g_DetectionParams.b_Detection2Active);
  EXPECT_TRUE(g_AreaofInterest.get_detection_active(2));
}

// Starts from the false that SetUp puts into g_IsDevMode. The first toggle must give 1 and the
// second 0, and the query in between must not flip the mode itself.
TEST_F(RequestHandlerTest, DeveloperModeTogglesWithAnXmlReply) {
  HttpResponse r = http_fetch(command("toggle_dev_mode"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), "text/xml");
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(g_IsDevMode);
  const HttpRequest ask = action("get_dev_mode");
  EXPECT_EQ(http_fetch(ask).body, "1");
  http_fetch(command("toggle_dev_mode"));
  EXPECT_FALSE(g_IsDevMode);
  EXPECT_EQ(http_fetch(ask).body, "0");
}

// Both aids need a picture from the video, and this test creates no video source. The answer must
// then be an error status and not an empty 200, which would look like success.
TEST_F(RequestHandlerTest, CalibrationAidsWithoutVideoAreNotAcceptable) {
  for (const char* a : {"find_pattern", "log_intrinsic_matrix"}) {
    HttpResponse r = http_fetch(command(a));
    EXPECT_EQ(r.status, 406u) << a;
    EXPECT_EQ(r.reason, "Not Acceptable") << a;
    EXPECT_EQ(r.header("content-type"), "text/plain") << a;
  }
}

// The camera matrix from a chessboard in the analysis video: the status line
// follows the aid's result.
TEST_F(RequestHandlerTest, CalibrationAidOnAChessboardVideoIsOk) {
  // A still as an image sequence: the hand-held chessboard of OpenCV's samples.
  gchar* still = nullptr;
  gsize size = 0;
  ASSERT_TRUE(g_file_get_contents("/usr/share/doc/opencv-doc/examples/data/left01.jpg", &still, &size, nullptr))
      << "opencv-doc is needed";
  // The names board-0.jpg to board-2.jpg fit the "%d" pattern in the profile below. The size is
  // passed along because a JPEG holds zero bytes and cannot be written as a terminated string.
  // With looping on, three copies give an endless still video.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(g_file_set_contents(s_dir->file("board-" + std::to_string(i) + ".jpg").c_str(), still,
                                    static_cast<gssize>(size), nullptr));
  g_free(still);
  camplatform::DeviceProfile p = camplatform::device_profile();
  p.video.kind = "images";
  p.video.location = s_dir->file("board-%d.jpg");
  p.video.loop = true;
  // The profile has to be in effect before the source is created on the next line, so that the
  // source opens the pictures.
  camplatform::set_device_profile(p);
  g_videoStreamSource = std::make_unique<VideoStreamSource>(720, 1280, 0);
  // The video service opens the source in the background.
  std::vector<uint8_t> frame(1280 * 720 * 3);
  // Polls up to 500 times with 20 ms between tries, so about ten seconds at the most, and stops at
  // the first frame. No main loop runs in this test, so pending events of the default context are
  // dispatched by hand until none is left.
  bool have = false;
  for (int i = 0; i < 500 && !have; ++i) {
    g_videoStreamSource->setDirty();
    have = g_videoStreamSource->getFrame(720, 1280, 0, frame.data());
    if (!have) {
      g_usleep(20000);
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    }
  }
  ASSERT_TRUE(have) << "no frame from the chessboard picture";
  // The aid takes the next frame: let one more come (10 a second).
  for (int i = 0; i < 15; ++i) {
    // Fifteen rounds of 20 ms are 300 ms, enough for about three frames at that rate.
    g_usleep(20000);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  // Circles left from earlier would satisfy the count below, so the overlays are emptied just
  // before the request.
  OverlayManager::clearUserOverlays();
  HttpResponse r = http_fetch(command("log_intrinsic_matrix"));
  // Dropped before the checks, so that later tests run without video again. The circles checked
  // below are globals and outlive the source.
  g_videoStreamSource.reset();
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("content-type"), "text/plain");
  EXPECT_EQ(r.body, "");
  // The corners the aid found are shown as orange circles.
  EXPECT_GT(g_nUserCircles, 0);
  EXPECT_EQ(g_UserCircles[0].colorIndex, Orange);
}

TEST_F(RequestHandlerTest, StateChangesAreTakenOnPostOnly) {
  g_IsDevMode = false;
  // Taken before the loop, to show afterwards that none of the refused requests reached the store.
  const std::string fall = stored("DetectFallenPersons");
  const std::string sensitivity = stored("Sensitivity");
  const char* changing[] = {"set_all_parameters", "toggle_dev_mode", "find_pattern", "log_intrinsic_matrix",
                            "enable_patient_out_of_bed", "disable_patient_out_of_bed", "enable_bed_1",
                            "disable_bed_1", "enable_bed_2", "disable_bed_2", "enable_bed_3", "disable_bed_3",
                            "enable_fall_detection", "disable_fall_detection"};
  for (const char* a : changing) {
    HttpRequest get = action(a);
    // With the full set of keys in the URL, the method is the only thing wrong with the request. A
    // bare action would lack its keys and could be refused for that reason instead.
    if (std::string(a) == "set_all_parameters")  // the whole request in the URL
      get.url = camplatform::http_server_url() + "/app/ostrel/control.cgi?" + form_encode(full_request());
    HttpResponse r = http_fetch(get);
    EXPECT_EQ(r.status, 405u) << a;
    EXPECT_EQ(r.header("allow"), "POST") << a;
    EXPECT_NE(r.body.find("POST only"), std::string::npos) << a;
  }
  // The loop asked for toggle_dev_mode exactly once, so the flag would be true now if that request
  // had been carried out.
  EXPECT_FALSE(g_IsDevMode);
  EXPECT_EQ(stored("DetectFallenPersons"), fall);
  EXPECT_EQ(stored("Sensitivity"), sensitivity);
  // The other half of the rule: queries change nothing and must answer alike on GET and POST.
  for (const char* a : {"get_status_code", "get_status_string", "get_execution_time", "get_is_portrait",
                        "get_all_parameters", "get_settings_keys", "get_precise_parameters",
                        "get_fall_explanation"}) {
    EXPECT_EQ(http_fetch(action(a)).status, 200u) << a;
    EXPECT_EQ(http_fetch(command(a)).status, 200u) << a;
  }
}

// Action names are matched with their case, so "GET_STATUS_CODE" is as unknown as "nothing". An
// unknown or absent action still gets status 200, so a client notices a misspelt name only by the
// empty body.
TEST_F(RequestHandlerTest, UnknownActionsGetAnEmptyReply) {
  for (const char* a : {"GET_STATUS_CODE", "Enable_bed_1", "nothing"}) {
    HttpResponse r = http_fetch(action(a));
    EXPECT_EQ(r.status, 200u) << a;
    EXPECT_EQ(r.body, "") << a;
  }
  HttpRequest none = action("");
  none.url = camplatform::http_server_url() + "/app/ostrel/control.cgi";
  EXPECT_EQ(http_fetch(none).body, "");
}

TEST_F(RequestHandlerTest, FullSettingsAreAppliedAndStored) {
  Pairs p = full_request();
  for (auto& kv : p)
    if (kv.first == "AOI1_X1") kv.second = "50";
  HttpResponse r = http_fetch(post(p));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "");
  // 50 percent of the 1280 pixels set in SetUp is 640. Memory and store hold pixels, while the
  // settings document turns them back into the 50 that was sent.
  EXPECT_EQ(g_DetectionParams.i_Detection1[0], 640);
  EXPECT_EQ(stored("Detection10x"), "640");
  EXPECT_EQ(stored("EulaAccepted"), "true");
  HttpResponse doc = http_fetch(action("get_all_parameters"));
  EXPECT_NE(doc.body.find("<Detection1_0>50</Detection1_0>"), std::string::npos);
}

// The document prints four characters of a number; the full value is read
// beside it, and what the document prints is taken back as it stands.
TEST_F(RequestHandlerTest, NumbersAreReadAtFullPrecisionAndTakenBackAsPrinted) {
  struct Case {
    const char* key;
    const char* element;
    const char* sent;
    const char* document;
    const char* precise;
  };
  // The document cuts a number off and does not round it: 12.75 is printed as "12.7" and 1.375 as
  // "1.37". For 100 the fourth character is the point itself, so "100." must be accepted when it
  // is sent back. 100 is also the upper limit for XM.
  const Case cases[] = {
      {"XM", "WRectM", "12.75", "12.7", "12.75"},  {"YM", "HRectM", "1.375", "1.37", "1.375"},
      {"XM", "WRectM", "100", "100.", "100"},      {"SN", "Sensitivity", "0.35", "0.35", "0.35"},
      {"SN", "Sensitivity", "1", "1.00", "1"},
  };
  for (const Case& c : cases) {
    Pairs p = full_request();
    for (auto& kv : p)
      if (kv.first == c.key) kv.second = c.sent;
    ASSERT_EQ(http_fetch(post(p)).status, 200u) << c.key << "=" << c.sent;
    const std::string doc = http_fetch(action("get_all_parameters")).body;
    const std::string tag = std::string("<") + c.element + ">";
    // The closing "</" makes the match cover the whole value; without it "12.7" would also be
    // found in an uncut "12.75".
    EXPECT_NE(doc.find(tag + c.document + "</"), std::string::npos) << c.key << "=" << c.sent << ": " << doc;
    HttpResponse precise = http_fetch(action("get_precise_parameters"));
    EXPECT_EQ(precise.header("content-type"), "application/json");
    EXPECT_NE(precise.body.find(std::string("\"") + c.key + "\":\"" + c.precise + "\""), std::string::npos)
        << c.key << "=" << c.sent << ": " << precise.body;
    // What the document printed is a value the camera takes.
    for (auto& kv : p)
      if (kv.first == c.key) kv.second = c.document;
    HttpResponse again = http_fetch(post(p));
    EXPECT_EQ(again.status, 200u) << c.key << "=" << c.document << ": " << again.body;
  }
}

// The calibration check takes the floor keys of a save and stores nothing.
TEST_F(RequestHandlerTest, TheCalibrationCheckReadsTheFloorKeysAndStoresNothing) {
  http_fetch(post(full_request()));
  const std::string before = http_fetch(action("get_all_parameters")).body;
  // Sends the keys of a save as a GET query with some values replaced. The value "(none)" leaves a
  // key out altogether. The query starts with the bare action name because action() has already
  // written "action=" in front of it.
  auto check = [](const Pairs& changes) {
    std::string query = "check_calibration";
    for (const auto& [k, v] : full_request()) {
      if (k == "action") continue;
      std::string value = v;
      for (const auto& [ck, cv] : changes)
        if (ck == k) value = cv;
      if (value != "(none)") query += "&" + k + "=" + value;
    }
    // camera_height is not a key of full_request(), so the loop above never meets it and it has to
    // be added separately.
    for (const auto& [ck, cv] : changes)
      if (ck == "camera_height") query += "&camera_height=" + cv;
    return http_fetch(action(query));
  };
  HttpResponse good = check({});
  EXPECT_EQ(good.status, 200u);
  EXPECT_EQ(good.header("content-type"), "application/json");
  EXPECT_NE(good.body.find("\"calibrated\":true"), std::string::npos) << good.body;
  EXPECT_NE(good.body.find("The camera hangs"), std::string::npos) << good.body;
  struct Case {
    Pairs changes;
    const char* said;
  };
  const Case cases[] = {
      {{{"XM", "abc"}}, "XM: must be a number"},
      {{{"YY", "(none)"}}, "YY: missing from the request"},
      {{{"camera_height", "high"}}, "camera_height: must be a number"},
  };
  // Each message must open the body with the key at fault, whether the value is no number or the
  // key is absent.
  for (const Case& c : cases) {
    HttpResponse r = check(c.changes);
    EXPECT_EQ(r.status, 400u) << c.said;
    EXPECT_EQ(r.body.rfind(c.said, 0), 0u) << r.body;
  }
  // Compares the whole settings document, so a change to any printed setting by the good check or
  // by a refused one would show.
  EXPECT_EQ(http_fetch(action("get_all_parameters")).body, before);
}

TEST_F(RequestHandlerTest, RefusedSaveChangesNothingAndSays400WithTheKey) {
  // Sets the baseline that the checks in the loop rely on: sensitivity 0.5 and the EULA accepted.
  http_fetch(post(full_request()));
  const std::string sensitivity = stored("Sensitivity");
  const std::string eula = stored("EulaAccepted");
  struct Case {
    const char* key;
    const char* value;  // nullptr: the key is left out
    const char* first_line;
  };
  // An empty value is a bad number, while only an absent key is "missing". Whole numbers have to
  // be plain digits to the end, so "1e9" and "12abc" are refused and not read as 1 or 12.
  const Case cases[] = {
      {"EX1_X2", nullptr, "EX1_X2: missing from the request"},
      {"EULA", nullptr, "EULA: missing from the request"},
      {"POB_SECS", "abc", "POB_SECS: must be a whole number from 0 to 86400 (got \"abc\")"},
      {"POB_SECS", "", "POB_SECS: must be a whole number from 0 to 86400 (got \"\")"},
      {"POB_SECS", "1e9", "POB_SECS: must be a whole number from 0 to 86400 (got \"1e9\")"},
      {"AOI1_X1", "12abc", "AOI1_X1: must be a whole number from 0 to 100 (got \"12abc\")"},
      {"XM", "123456", "XM: must be a number from 0.1 to 100 (got \"123456\")"},
      {"EULA", "yes", "EULA: must be 0 or 1 (got \"yes\")"},
  };
  for (const Case& c : cases) {
    Pairs p = full_request();
    // Every case also carries a valid new sensitivity. If the handler applied the good keys before
    // it met the bad one, 0.75 would turn up in memory or in the store.
    for (auto& kv : p)
      if (kv.first == "SN") kv.second = "0.75";
    if (c.value) {
      for (auto& kv : p)
        if (kv.first == c.key) kv.second = c.value;
    } else {
      // A null value stands for an absent key, so the pair is removed and not sent with an empty
      // value, which is a case of its own in the table.
      std::erase_if(p, [&](const auto& kv) { return kv.first == c.key; });
    }
    // Set to 200 each time, so the 400 below comes from this request and not from the case before.
    g_StatusCode = 200;
    camplatform::log_capture_start();
    HttpResponse r = http_fetch(post(p));
    EXPECT_TRUE(camplatform::log_contains(LOG_ERR, " Exception from set_all_parameters trying to set parameters."))
        << c.key;
    camplatform::log_capture_stop();
    EXPECT_EQ(g_StatusCode, 400) << c.key;
    EXPECT_EQ(r.status, 400u) << "a refused save is not reported as stored: " << c.key;
    EXPECT_EQ(r.header("content-type"), "text/plain") << c.key;
    // Only the first line is compared. If the body has no line break, find returns npos and substr
    // yields the whole body.
    EXPECT_EQ(r.body.substr(0, r.body.find('\n')), c.first_line);
    EXPECT_FLOAT_EQ(g_CalibrationParams.f_Sensitivity, 0.5f) << c.key;
    EXPECT_EQ(stored("Sensitivity"), sensitivity) << c.key;
    EXPECT_EQ(stored("EulaAccepted"), eula) << c.key;
    EXPECT_TRUE(g_InitialParams.b_EulaAccepted) << c.key;
  }
  // The refusal stays readable afterwards: a separate status query still reports the 400.
  HttpResponse code = http_fetch(action("get_status_code"));
  EXPECT_EQ(code.body, "400");
}

TEST_F(RequestHandlerTest, AFloorRectangleThatCannotBeCalibratedIsRefusedWhole) {
  // This save has to succeed, since it gives the floor model that must still be in effect after
  // the refusal.
  ASSERT_EQ(http_fetch(post(full_request())).status, 200u);
  const std::string corner = stored("FallCalibration0x");
  Pairs p = full_request();
  for (auto& kv : p) {
    // A valid change sent along with the bad corners. It must not be stored either, which the
    // check for "0.500000" below shows.
    if (kv.first == "SN") kv.second = "0.65";
    // All four corners on one line: no rectangle.
    if (kv.first == "XR" || kv.first == "XG" || kv.first == "XB" || kv.first == "XY") kv.second = "0.5";
  }
  camplatform::log_capture_start();
  HttpResponse r = http_fetch(post(p));
  EXPECT_TRUE(camplatform::log_contains(LOG_ERR, "Failed Calibration"));
  camplatform::log_capture_stop();
  // Each corner value is acceptable by itself; the refusal comes from the calibration, which looks
  // at all four together. The answer still begins with a key, XR, like the refusals of single
  // values.
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body.rfind("XR: the floor rectangle", 0), 0u) << r.body;
  EXPECT_EQ(stored("FallCalibration0x"), corner);
  EXPECT_EQ(stored("Sensitivity"), "0.500000");
  EXPECT_FLOAT_EQ(g_CalibrationParams.f_Sensitivity, 0.5f);
  EXPECT_TRUE(g_DistanceController.isCalibrated()) << "the floor model in effect stays";
}

// With the disk full nothing is stored or put into effect, and the answer
// says so; once there is room again the same save goes through.
TEST_F(RequestHandlerTest, AFullDiskIsAnErrorNotASavedSetting) {
  ostrel_test::SmallDisk disk(s_dir->file("small"), 1024);
  if (!disk.available()) GTEST_SKIP() << disk.why();
  // Only the state directory moves to the small disk. The credentials file stays in the suite's
  // directory, so the login does not depend on the full disk. The controller must be initialised
  // again to open its store in the new place.
  camplatform::DeviceProfile p = camplatform::device_profile();
  const std::string suite_state = p.state_dir;
  p.state_dir = disk.path() + "/state";
  camplatform::set_device_profile(p);
  g_ParameterController.init_controller(g_app_name);
  ASSERT_TRUE(g_ParameterController.is_open());
  // This save and the switch after it run while there is still room, so that the store holds known
  // values for the failed attempts to leave untouched.
  ASSERT_EQ(http_fetch(post(full_request())).status, 200u);
  ASSERT_TRUE(http_fetch(command("enable_fall_detection")).status == 200u);

  ASSERT_TRUE(disk.fill());
  Pairs changed = full_request();
  for (auto& kv : changed)
    if (kv.first == "SN") kv.second = "0.9";
  HttpResponse r = http_fetch(post(changed));
  // The request itself is valid, so the answer is 500 and not the 400 of a refused value. The new
  // value must not take effect in memory either, or the camera would run with a setting that is
  // gone after a restart.
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body.rfind("The settings were not stored", 0), 0u) << r.body;
  EXPECT_FLOAT_EQ(g_CalibrationParams.f_Sensitivity, 0.5f) << "not put into effect";
  HttpResponse off = http_fetch(command("disable_fall_detection"));
  EXPECT_EQ(off.status, 500u);
  EXPECT_NE(off.body.find("not stored"), std::string::npos) << off.body;
  EXPECT_TRUE(g_DetectionParams.b_DetectFallenPersons) << "the switch stays as stored";

  disk.release();
  // Read back before the save is repeated, which shows that the failed attempts left the old
  // values whole.
  EXPECT_EQ(stored("Sensitivity"), "0.500000");
  EXPECT_EQ(stored("DetectFallenPersons"), "true");
  EXPECT_EQ(http_fetch(post(changed)).status, 200u);
  EXPECT_EQ(stored("Sensitivity"), "0.900000");

  // Later tests use the suite's own store again. This happens before the disk object goes out of
  // scope at the end of the test, so the controller is moved off it in time.
  p.state_dir = suite_state;
  camplatform::set_device_profile(p);
  g_ParameterController.init_controller(g_app_name);
}

// The settings database removed while the camera runs: a save or a switch
// is answered as not stored and logged, and nothing changes in memory.
TEST_F(RequestHandlerTest, ARemovedSettingsDatabaseIsAnErrorNotASavedSetting) {
  camplatform::DeviceProfile p = camplatform::device_profile();
  const std::string suite_state = p.state_dir;
  // A directory of its own, so that the deletion below does not touch the database shared by the
  // suite.
  p.state_dir = s_dir->file("removed");
  camplatform::set_device_profile(p);
  g_ParameterController.init_controller(g_app_name);
  ASSERT_TRUE(g_ParameterController.is_open());
  ASSERT_EQ(http_fetch(post(full_request())).status, 200u);
  ASSERT_EQ(http_fetch(command("enable_fall_detection")).status, 200u);

  // The controller already has the database open. On Linux a deleted file stays writable through
  // an open handle, so a save could seem to work and yet be lost. The handler must therefore
  // report the removal and not a success.
  ASSERT_EQ(g_remove((p.state_dir + "/parameters.sqlite").c_str()), 0);
  Pairs changed = full_request();
  for (auto& kv : changed)
    if (kv.first == "SN") kv.second = "0.9";
  camplatform::log_capture_start();
  HttpResponse r = http_fetch(post(changed));
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body.rfind("The settings were not stored", 0), 0u) << r.body;
  EXPECT_NE(r.body.find("parameters.sqlite was removed"), std::string::npos) << r.body;
  EXPECT_FLOAT_EQ(g_CalibrationParams.f_Sensitivity, 0.5f) << "not put into effect";
  EXPECT_TRUE(camplatform::log_contains(LOG_EMERG, "parameters.sqlite was removed while the program ran"));
  camplatform::log_capture_stop();
  // A single switch is a different request from a full save, so it is tried separately; it too
  // must fail without changing the value in memory.
  HttpResponse off = http_fetch(command("disable_fall_detection"));
  EXPECT_EQ(off.status, 500u);
  EXPECT_TRUE(g_DetectionParams.b_DetectFallenPersons) << "the switch stays as it was";

  p.state_dir = suite_state;
  camplatform::set_device_profile(p);
  g_ParameterController.init_controller(g_app_name);
}

TEST_F(RequestHandlerTest, SettingsKeysAreServedAsJson) {
  HttpResponse r = http_fetch(action("get_settings_keys"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body.rfind("{\"keys\":[", 0), 0u);
  // The limits served here are the ones named in the refusal of a bad POB_SECS, 0 to 86400, so a
  // page can check a value before it sends it.
  EXPECT_NE(r.body.find(R"({"key":"POB_SECS","kind":"integer","min":0,"max":86400,"unit":"s","label":"Out-of-bed seconds"})"),
            std::string::npos);
  // The choices are the camera's own list, as in the settings document.
  std::string choices;
  // Builds the expected list from the camera's own resolutions, quoted and with a comma before
  // each one but the first. The test thus holds for whatever sizes the camera offers.
  for (const std::string& res : split_resolutions(parameter_io::CameraResolutionsAsCsv()))
    choices += (choices.empty() ? "\"" : ",\"") + res + "\"";
  EXPECT_FALSE(choices.empty());
  EXPECT_NE(r.body.find(R"({"key":"SAO","kind":"resolution","choices":[)" + choices + "]"), std::string::npos);
  HttpRequest no_login = action("get_settings_keys");
  // An empty user makes this a request without a login. Even a list that changes nothing is served
  // only to a logged-in client.
  no_login.user.clear();
  EXPECT_EQ(http_fetch(no_login).status, 401u);
}

TEST_F(RequestHandlerTest, ResolutionThatIsNotOfferedIsRefused) {
  const std::string before = stored("SelectedDetectionOverlay");
  Pairs p = full_request();
  for (auto& kv : p) {
    if (kv.first == "DO") kv.second = "1";
    // The text is not among the offered resolutions, and the refusal must keep it out of both the
    // store and g_CalibrationParams. SetUp loaded the latter from the store, so one "before" value
    // serves for both checks.
    if (kv.first == "SDO") kv.second = "1x1\"><script>";
  }
  HttpResponse r = http_fetch(post(p));
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(stored("SelectedDetectionOverlay"), before);
  EXPECT_EQ(g_CalibrationParams.str_DetectionOverlay, before);
}

TEST_F(RequestHandlerTest, NoLoginWrongLoginAndCrossSiteChangeNothing) {
  const std::string before = stored("DetectFallenPersons");
  // Asks for the opposite of what is stored. A request for the present state would leave the same
  // value even if it were carried out, and the test would prove nothing.
  HttpRequest none = command(before == "true" ? "disable_fall_detection" : "enable_fall_detection");
  none.user.clear();
  EXPECT_EQ(http_fetch(none).status, 401u);
  HttpRequest wrong = command(before == "true" ? "disable_fall_detection" : "enable_fall_detection");
  wrong.password = "guess";
  EXPECT_EQ(http_fetch(wrong).status, 401u);
  HttpRequest cross = command(before == "true" ? "disable_fall_detection" : "enable_fall_detection");
  // The login is right here, so the refusal is 403 and not 401: what counts is that the Origin
  // header names another site. The next request shows the same for a full save with a foreign
  // Referer.
  cross.headers = {{"Origin", "http://attacker.example"}};
  EXPECT_EQ(http_fetch(cross).status, 403u);
  HttpRequest cross_post = post(full_request());
  cross_post.headers = {{"Referer", "http://attacker.example/form.html"}};
  EXPECT_EQ(http_fetch(cross_post).status, 403u);
  EXPECT_EQ(stored("DetectFallenPersons"), before);
}

}  // namespace
