/*
 * Pins down the settings table and the rules behind it: the order and number of keys, which values
 * each kind takes, the wording of refusals, the resolution parser and the JSON. Most checks run
 * through tables of cases, so a new edge case is one more row. The JSON is checked both as text
 * and by parsing it and comparing it entry by entry with the table.
 */
#include "settings/keys/settings_keys.h"

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <set>
#include <string>
#include <vector>

namespace {

// An unknown name fails the test without stopping it, and the caller then gets a blank entry
// instead of a null reference. The blank entry is static because a reference to it is returned.
const SettingsKey& key(const char* name) {
  const SettingsKey* k = find_settings_key(name);
  EXPECT_NE(k, nullptr) << name;
  static const SettingsKey none;
  return k ? *k : none;
}

TEST(SettingsKeys, OneEntryForEveryKeyOfTheRequestInItsOrder) {
  const auto& t = settings_keys();
  // Adding or removing a key changes this count and shifts the fixed positions below, so they have
  // to be updated together.
  ASSERT_EQ(t.size(), 92u);
  EXPECT_EQ(t.front().key, "SN");
  // Ten single keys come first, so bed 1 starts at 10. Each bed takes eight corners and a switch,
  // which puts AOI1_ON at 18 and FLR_CTRL at 10 + 3 * 9 = 37.
  EXPECT_EQ(t[10].key, "AOI1_X1");
  EXPECT_EQ(t[18].key, "AOI1_ON");
  EXPECT_EQ(t[37].key, "FLR_CTRL");
  EXPECT_EQ(t[38].key, "FLR_X1");
  // The floor's 16 keys start at 38 and the three exclusion areas' 27 at 54, which leads to 81.
  EXPECT_EQ(t[81].key, "XR");
  EXPECT_EQ(t[89].key, "XM");
  EXPECT_EQ(t.back().key, "EULA");
  std::set<std::string> seen;
  for (const SettingsKey& k : t) {
    // insert reports false in second for a key already seen, so a duplicate is named in the
    // message.
    EXPECT_TRUE(seen.insert(k.key).second) << "twice: " << k.key;
    EXPECT_FALSE(k.field.empty()) << k.key;
    EXPECT_FALSE(k.label.empty()) << k.key;
    if (k.kind == SettingsKind::Integer || k.kind == SettingsKind::Number) {
      EXPECT_LT(k.min, k.max) << k.key;
    }
  }
  // "action" is not in the table, so the lookup has to answer with nullptr.
  EXPECT_EQ(find_settings_key("action"), nullptr);
  EXPECT_EQ(key("FLR_Y8").field, "DetectionParams::i_Floor[15]");
  EXPECT_EQ(key("YY").field, "DetectionParams::i_FallCalibration[7]");
}

TEST(SettingsKeys, ValuesOfEachKind) {
  const std::vector<std::string> camera = {"1920x1080", "800x450"};
  struct Case {
    const char* key;
    const char* value;
    bool taken;
  };
  const Case cases[] = {
      // flags: exactly 0 or 1
      {"EULA", "1", true}, {"EULA", "0", true}, {"EULA", "yes", false}, {"EULA", "", false},
      {"POB_ON", "2", false}, {"POB_ON", " 1", false}, {"POB_ON", "true", false}, {"POB_ON", "01", false},
      // whole numbers within their range
      {"POB_SECS", "0", true}, {"POB_SECS", "86400", true}, {"POB_SECS", "-0", true},
      {"POB_SECS", "abc", false}, {"POB_SECS", "", false}, {"POB_SECS", "12abc", false}, {"POB_SECS", "1e9", false},
      {"POB_SECS", "-1", false}, {"POB_SECS", "86401", false}, {"POB_SECS", "+5", false}, {"POB_SECS", " 5", false},
      {"POB_SECS", "5 ", false}, {"POB_SECS", "60.0", false}, {"POB_SECS", "99999999999999999999999", false},
      {"AOI2_X3", "100", true}, {"AOI2_X3", "101", false}, {"FLR_CTRL", "6", true}, {"FLR_CTRL", "9", false},
      // decimal numbers within their range
      {"SN", "0.35", true}, {"SN", "1", true}, {"SN", "0", true}, {"SN", "1e-1", true}, {"SN", "-0.1", false},
      {"SN", "1.5", false}, {"SN", "nan", false}, {"SN", "inf", false}, {"SN", "", false}, {"SN", ".5", false},
      {"SN", "5.", false}, {"SN", "0x1p-2", false}, {"SN", "0,5", false}, {"SN", "1e999", false},
      {"XM", "1.8", true}, {"XM", "100", true}, {"XM", "123456", false}, {"XM", "0", false}, {"YM", "12abc", false},
      // as the settings document prints them in four characters
      {"XM", "100.", true}, {"SN", "1.", true}, {"SN", "-.5", false},
      // resolutions of this camera, or none
      {"SDO", "1920x1080", true}, {"SDO", "0", true}, {"SAO", "0x0", true}, {"SDO", "1280x720", false},
      {"SDO", "1920x1080x", false}, {"SDO", "1920X1080", false}, {"SDO", "", false},
  };
  // Only whether the message is empty is compared here; the wording is covered by the next test.
  for (const Case& c : cases)
    EXPECT_EQ(settings_value_error(key(c.key), c.value, &camera).empty(), c.taken) << c.key << "=\"" << c.value << "\"";
}

TEST(SettingsKeys, RefusalsNameTheKeyAndTheRule) {
  const std::vector<std::string> camera = {"1920x1080", "800x450"};
  EXPECT_EQ(settings_value_error(key("POB_SECS"), "abc", &camera),
            "POB_SECS: must be a whole number from 0 to 86400 (got \"abc\")");
  EXPECT_EQ(settings_value_error(key("EULA"), "yes", &camera), "EULA: must be 0 or 1 (got \"yes\")");
  EXPECT_EQ(settings_value_error(key("XM"), "123456", &camera), "XM: must be a number from 0.1 to 100 (got \"123456\")");
  // The double quote inside the value comes back with a backslash, so the end of the quoted part
  // stays recognisable.
  EXPECT_EQ(settings_value_error(key("SDO"), "1x1\"><script>", &camera),
            "SDO: must be one of the camera's resolutions 1920x1080, 800x450, or 0 for none (got \"1x1\\\"><script>\")");
  // Without a list the form alone decides, so a size that this camera lacks is taken.
  EXPECT_EQ(settings_value_error(key("SDO"), "1280x720", nullptr), "") << "any well-formed resolution without a camera";
  const std::string long_value(500, '7');
  // The 500 digits overflow to infinity and are refused. Of the value 40 digits and "..." remain,
  // which makes a message of 84 characters.
  EXPECT_LT(settings_value_error(key("XR"), long_value, &camera).size(), 120u) << "the quoted value is cut short";
  EXPECT_EQ(settings_missing_error(key("AOI1_Y1")), "AOI1_Y1: missing from the request");
}

TEST(SettingsKeys, OneResolutionParser) {
  struct Case {
    const char* text;
    unsigned w, h;  // 0, 0: not a resolution
  };
  const Case cases[] = {{"1920x1080", 1920, 1080}, {"800x450", 800, 450}, {"99999x1", 99999, 1},
                        {"0x0", 0, 0},             {"0800x450", 0, 0},    {"100000x1", 0, 0},
                        {"x450", 0, 0},            {"800x", 0, 0},        {"800x450x2", 0, 0},
                        {"-800x450", 0, 0},        {"800 x450", 0, 0},    {"", 0, 0}};
  for (const Case& c : cases) {
    const auto r = parse_resolution(c.text);
    // A width of 0 marks the refused rows. That is unambiguous because the parser does not take a
    // side that starts with 0.
    EXPECT_EQ(r.has_value(), c.w != 0) << c.text;
    if (r) {
      EXPECT_EQ(r->width, c.w) << c.text;
      EXPECT_EQ(r->height, c.h) << c.text;
    }
  }
  // The doubled comma and the trailing one each leave an empty entry, and neither may appear in
  // the result.
  EXPECT_EQ(split_resolutions("1920x1080,,800x450,"), (std::vector<std::string>{"1920x1080", "800x450"}));
  EXPECT_TRUE(split_resolutions("").empty());
}

TEST(SettingsKeys, TableAsJson) {
  // "bad" is there to be dropped: the choices expected below hold the three well-formed sizes in
  // their given order.
  const std::string json = settings_keys_json({"1920x1080", "1280x720", "bad", "800x450"});
  EXPECT_NE(json.find(R"({"key":"SN","kind":"number","min":0,"max":1,"unit":"","label":"Minimum person score"})"),
            std::string::npos);
  EXPECT_NE(json.find(R"({"key":"POB_SECS","kind":"integer","min":0,"max":86400,"unit":"s","label":"Out-of-bed seconds"})"),
            std::string::npos);
  EXPECT_NE(json.find(R"({"key":"POB_ON","kind":"flag","label":"Out-of-bed detection"})"), std::string::npos);
  EXPECT_NE(json.find(R"({"key":"SDO","kind":"resolution","choices":["1920x1080","1280x720","800x450"],"label":"Findings stream"})"),
            std::string::npos);

  g_autoptr(JsonParser) parser = json_parser_new();
  GError* error = nullptr;
  // The length -1 tells the parser to read up to the terminating null. The search for substrings
  // above would not notice a missing comma or bracket; this does.
  ASSERT_TRUE(json_parser_load_from_data(parser, json.c_str(), -1, &error)) << (error ? error->message : "");
  JsonObject* root = json_node_get_object(json_parser_get_root(parser));
  JsonArray* keys = json_object_get_array_member(root, "keys");
  ASSERT_EQ(json_array_get_length(keys), settings_keys().size());
  for (guint i = 0; i < json_array_get_length(keys); ++i) {
    JsonObject* o = json_array_get_object_element(keys, i);
    // Entry i of the JSON must be entry i of the table, so the comparison covers the order as
    // well.
    const SettingsKey& k = settings_keys()[i];
    EXPECT_EQ(json_object_get_string_member(o, "key"), k.key);
    EXPECT_EQ(json_object_get_string_member(o, "label"), k.label);
    const bool ranged = k.kind == SettingsKind::Integer || k.kind == SettingsKind::Number;
    // Flags and resolutions must not have a min at all, not even 0.
    EXPECT_EQ(json_object_has_member(o, "min"), ranged) << k.key;
    if (ranged) {
      // A limit such as 86400 is written without a point and parsed as an integer; the double
      // getter converts it.
      EXPECT_DOUBLE_EQ(json_object_get_double_member(o, "max"), k.max) << k.key;
    }
  }
}

}  // namespace
