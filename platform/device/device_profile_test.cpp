/*
 * Feeds small JSON texts to parse_device_profile and checks either the fields of the returned
 * profile or the message of the ProfileError. Two more groups run tables of inputs through
 * json_depth_within, the guard against deep nesting, and room_cpus_from, the CPU count worked out
 * from plain values. No test installs a profile in force, so the tests share no state and can run
 * in any order. Two checks touch the real machine: the default camera id, taken from the host
 * name, and the final room_cpus() call.
 */
#include "platform/device/device_profile.h"

#include <glib.h>
#include <gtest/gtest.h>

#include "platform/device/json_depth.h"
#include "platform/device/room_cpus.h"

using camplatform::parse_device_profile;
using camplatform::ProfileError;

// Checks the built-in text together with the values a field takes when it is left out, so a change
// to either default shows up here.
TEST(DeviceProfile, DefaultProfileParses) {
  auto p = parse_device_profile(camplatform::default_device_profile_json(), "default", "/base");
  EXPECT_EQ(p.product_name, "CX-D220-LE");
  EXPECT_EQ(p.rotation, 0);
  EXPECT_EQ(p.video.kind, "file");
  EXPECT_TRUE(p.video.loop);
  EXPECT_EQ(p.http.address, "127.0.0.1");
  EXPECT_EQ(p.http.port, 8080);
  // The ASSERT form ends the test here, because reading an empty optional on the next line would
  // be undefined.
  ASSERT_TRUE(p.focal_length_um.has_value());
  EXPECT_EQ(*p.focal_length_um, 4000);
  EXPECT_EQ(p.inference_threads, 1);  // one a room
  // An empty object leaves every field out, so this sees the parser's own default and not a value
  // written in the built-in text.
  EXPECT_EQ(parse_device_profile("{}", "p.json", "/").inference_threads, 1);
  // 0 comes through the parse unchanged; it is not turned into a CPU count at this stage.
  EXPECT_EQ(parse_device_profile(R"({"inference_threads": 0})", "p.json", "/").inference_threads, 0);
  EXPECT_EQ(p.inference_engine, "onednn");
  EXPECT_EQ(parse_device_profile("{}", "p.json", "/").inference_engine, "onednn");
  EXPECT_EQ(parse_device_profile(R"({"inference_engine": "torch"})", "p.json", "/").inference_engine, "torch");
  EXPECT_EQ(p.inference_precision, "fp32");
  EXPECT_EQ(parse_device_profile("{}", "p.json", "/").inference_precision, "fp32");
  EXPECT_EQ(parse_device_profile(R"({"inference_precision": "int8"})", "p.json", "/").inference_precision, "int8");
  // Stops before streams[0] is read from an empty vector.
  ASSERT_FALSE(p.streams.empty());
  EXPECT_EQ(p.streams[0].width, 1920);
  EXPECT_EQ(p.package_dir.back(), '/');
}

// Paths have two different bases: most start from the base_dir argument, but the credentials file
// starts from the state directory, which has itself been resolved first.
TEST(DeviceProfile, RelativePathsAreTakenFromTheProfileFolder) {
  auto p = parse_device_profile(R"({"video": {"kind": "file", "location": "clip.mp4"}, "state_dir": "st",
                                    "package_dir": "/pkg"})",
                                "x", "/etc/cam");
  EXPECT_EQ(p.video.location, "/etc/cam/clip.mp4");
  EXPECT_EQ(p.state_dir, "/etc/cam/st");
  // An absolute path keeps its place and only gains the trailing slash.
  EXPECT_EQ(p.package_dir, "/pkg/");
  // Two steps: "st" becomes "/etc/cam/st", then the default name "http-credentials" is put below
  // that folder.
  EXPECT_EQ(p.http.credentials_file, "/etc/cam/st/http-credentials");
  // This profile has no "video" object at all and still parses, whereas a "video" object of kind
  // "file" without a location is refused in the next test.
  p = parse_device_profile(R"({"http": {"tls_certificate": "tls/cert.pem", "tls_key": "/keys/key.pem"},
                               "metrics": {"token_file": "metrics-token"}})",
                           "x", "/etc/cam");
  EXPECT_EQ(p.http.tls_certificate, "/etc/cam/tls/cert.pem");
  EXPECT_EQ(p.http.tls_key, "/keys/key.pem");
  EXPECT_EQ(p.metrics.token_file, "/etc/cam/metrics-token");
}

// Each row pairs a profile with text that the error must contain. The field is written as its full
// path in quotes, with list positions counted from 0: a bad second stream gives
// "streams[1].resolution". The quotes stop a longer or shorter field name from passing as a match.
TEST(DeviceProfile, AWrongFieldIsNamedInTheError) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"rotation": 45})", "\"rotation\""},
      {R"({"rotation": "90"})", "\"rotation\""},
      {R"({"video": {"kind": "floppy"}})", "\"video.kind\""},
      {R"({"video": {"kind": "file"}})", "\"video.location\""},
      {R"({"video": {"kind": "test", "loop": 1}})", "\"video.loop\""},
      {R"({"streams": [{"resolution": "1920x1080"}, {"resolution": "big"}]})", "\"streams[1].resolution\""},
      {R"({"streams": [{"resolution": "800x450", "rotation": 30}]})", "\"streams[0].rotation\""},
      {R"({"http": {"port": 70000}})", "\"http.port\""},
      {R"({"http": {"tls_certificate": "c.pem"}})", "\"http.tls_key\""},
      {R"({"http": {"tls_key": "k.pem"}})", "\"http.tls_certificate\""},
      {R"({"http": {"https_port": -1}})", "\"http.https_port\""},
      {R"({"metrics": {"token": "t"}})", "\"metrics.token\" is not a known field"},
      {R"({"mqtt": {"host": 5}})", "\"mqtt.host\""},
      {R"({"focal_length_um": -3})", "\"focal_length_um\""},
      {R"({"inference_threads": 2.5})", "\"inference_threads\""},
      {R"({"inference_engine": ""})", "\"inference_engine\""},
      {R"({"inference_engine": 1})", "\"inference_engine\""},
      {R"({"inference_precision": ""})", "\"inference_precision\""},
      {R"({"inference_precision": 8})", "\"inference_precision\""},
      {R"({"product_name": ["x"]})", "\"product_name\""},
      {R"({"camera_id": "ward/3"})", "\"camera_id\""},
      {R"({"camera_id": "#"})", "\"camera_id\""},
      {R"({"camera_id": ""})", "\"camera_id\""},
      {R"({"room": 12})", "\"room\""},
      // fields the profile does not know, misspelt or misplaced
      {R"({"inference_thread": 2})", "\"inference_thread\" is not a known field"},
      {R"({"http": {"adress": "0.0.0.0"}})", "\"http.adress\" is not a known field"},
      {R"({"streams": [{"resolution": "800x450", "fps": 5}]})", "\"streams[0].fps\" is not a known field"},
      {R"({"video": {"kind": "test", "port": 5}})", "\"video.port\" is not a known field"},
      // a topic prefix with a wildcard, which no publish can take
      {R"({"mqtt": {"topic_prefix": "ward/#"}})", "\"mqtt.topic_prefix\""},
      {R"({"mqtt": {"topic_prefix": "ward/+/cams"}})", "\"mqtt.topic_prefix\""},
      {R"({"mqtt": {"home_assistant_discovery": "yes"}})", "\"mqtt.home_assistant_discovery\""},
      {R"({"mqtt": {"home_assistant_prefix": "ha/#"}})", "\"mqtt.home_assistant_prefix\""},
      {R"({"mqtt": {"home_assistant_prefix": ""}})", "\"mqtt.home_assistant_prefix\""},
      {R"({"mqtt": {"protocol": "3"}})", "\"mqtt.protocol\""},
      {R"({"mqtt": {"protocol": 5}})", "\"mqtt.protocol\""},
      {R"({"mqtt": {"will_delay_s": -1}})", "\"mqtt.will_delay_s\""},
      {R"({"mqtt": {"snapshot_expiry_s": 99999999}})", "\"mqtt.snapshot_expiry_s\""},
      {R"({"video": {"kind": "uri", "location": "rtsp://c/s", "rtsp_transport": "http"}})", "\"video.rtsp_transport\""},
      {R"({"video": {"kind": "uri", "location": "rtsp://c/s", "rtsp_latency_ms": -5}})", "\"video.rtsp_latency_ms\""},
  };
  // ADD_FAILURE records an accepted profile and carries on, so one run reports every failing row.
  for (const auto& [json, field] : cases) {
    try {
      parse_device_profile(json, "p.json", "/");
      ADD_FAILURE() << "accepted " << json;
    } catch (const ProfileError& e) {
      EXPECT_NE(std::string(e.what()).find(field), std::string::npos) << e.what();
      // The origin passed to the parser must be in the message too, so that the user knows which
      // profile to correct.
      EXPECT_NE(std::string(e.what()).find("p.json"), std::string::npos) << e.what();
    }
  }
}

// The first text breaks off after a colon; the second is valid JSON, but its root is an array
// where an object is needed.
TEST(DeviceProfile, MalformedJsonIsReported) {
  EXPECT_THROW(parse_device_profile("{\"rotation\": ", "p.json", "/"), ProfileError);
  EXPECT_THROW(parse_device_profile("[1, 2]", "p.json", "/"), ProfileError);
}

// The brackets balance, so a syntax error cannot explain the refusal. Checking the message and not
// just the exception type shows that the depth check stopped the text, before the recursive parser
// saw it.
TEST(DeviceProfile, DeepNestingIsRefusedBeforeParsing) {
  const std::string deep = "{\"video\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  try {
    parse_device_profile(deep, "p.json", "/");
    FAIL() << "a profile nested 100,000 levels deep must be refused";
  } catch (const ProfileError& e) {
    EXPECT_NE(std::string(e.what()).find("p.json is nested more than 64 levels deep"), std::string::npos) << e.what();
  }
}

// Each row gives a text, a limit and whether the text keeps within it. The nested sample opens
// object, array, object, array, which is four levels: it passes with a limit of 4 and fails with
// 3.
TEST(JsonDepth, CountsObjectsAndArraysOutsideStrings) {
  struct Case {
    const char* text;
    int max;
    bool within;
  };
  const Case cases[] = {
      {"{}", 1, true},
      {"{\"a\": [1, {\"b\": []}]}", 4, true},
      {"{\"a\": [1, {\"b\": []}]}", 3, false},
      {"{\"a\": \"[[[[[[\"}", 1, true},          // brackets in a string
      {"{\"a\": \"\\\"[[[[\"}", 1, true},        // after an escaped quote, still in the string
      {"[[]] [[]]", 2, true},                    // depth goes down again
      {"]]]]{{", 2, true},                       // stray closers do not make room
      {"]]]]{{{", 2, false},
  };
  for (const Case& c : cases) {
    // A fresh string for each row, because the check below expects it to stay empty when the text
    // is within the limit.
    std::string why;
    EXPECT_EQ(camplatform::json_depth_within(c.text, c.max, why), c.within) << c.text;
    EXPECT_EQ(why.empty(), c.within) << c.text;
  }
}

// The broker identity falls back in a chain: camera_id comes from the host name, room from
// camera_id, and the MQTT client id from "ostrel-" plus camera_id.
TEST(DeviceProfile, CameraIdentityOnTheBroker) {
  auto p = parse_device_profile(R"({"camera_id": "cam-12.b", "room": "Room 12 – window"})", "p.json", "/");
  EXPECT_EQ(p.camera_id, "cam-12.b");
  EXPECT_EQ(p.room, "Room 12 – window");
  EXPECT_EQ(p.mqtt.client_id, "ostrel-cam-12.b");  // two cameras never share a session

  auto d = parse_device_profile("{}", "p.json", "/");
  // Compares with the converted host name instead of a fixed text, so the test holds on any
  // machine.
  EXPECT_EQ(d.camera_id, camplatform::camera_id_from_host(g_get_host_name()));
  EXPECT_EQ(d.room, d.camera_id);
  EXPECT_TRUE(camplatform::valid_camera_id(d.camera_id));

  // Each unusable character becomes its own underscore; here the space, the slash and the hash
  // sign.
  EXPECT_EQ(camplatform::camera_id_from_host("ward 3/bed#1"), "ward_3_bed_1");
  EXPECT_EQ(camplatform::camera_id_from_host(""), "camera");
}

// Each row gives the affinity count, the quota texts from the process's group upwards, and the
// expected result. A text holds quota and period, so "150000 100000" is 1.5 CPUs, rounded up to 2.
// The smallest bound wins and the result does not drop below 1.
TEST(RoomCpus, AffinityBoundedByEveryGroupQuota) {
  struct Case {
    int affinity;
    std::vector<std::string> cpu_max;
    int cpus;
  };
  const Case cases[] = {
      {8, {}, 8},                                  // no cgroup v2: the affinity
      {8, {"max 100000"}, 8},                      // no quota
      {8, {"200000 100000"}, 2},                   // two CPUs' worth
      {8, {"150000 100000"}, 2},                   // a part CPU counts whole
      {8, {"50000 100000"}, 1},
      {8, {"max 100000", "300000 100000", "max 100000"}, 3},  // a parent's quota bounds too
      {8, {"400000 100000", "200000 100000"}, 2},             // the smallest wins
      {2, {"800000 100000"}, 2},                   // a larger quota does not add CPUs
      {0, {}, 1},
      {8, {"", "max", "x 100000", "100000 0", "12z 100000", "-5 100000"}, 8},  // unreadable: no bound
  };
  for (const Case& c : cases) {
    std::string texts;
    // The brackets keep an empty quota text visible in the failure message.
    for (const auto& t : c.cpu_max) texts += "[" + t + "]";
    EXPECT_EQ(camplatform::room_cpus_from(c.affinity, c.cpu_max), c.cpus) << c.affinity << " " << texts;
  }
  // The real count depends on the machine, so only the lower bound can be checked.
  EXPECT_GE(camplatform::room_cpus(), 1);
}
