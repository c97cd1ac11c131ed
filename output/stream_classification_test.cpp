// The overlay's reading of the stream sizes against the settings' own.
#include "output/stream_classification.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/keys/settings_keys.h"

namespace {

// The overlay reads the sizes leniently; the settings refuse anything but
// "0", "0x0" and a resolution the camera offers before a value is stored.
// On every value that passes that check, and on the empty text of a
// parameter never stored, the two readings give the same size.
TEST(StreamSizes, CheckedSettingsReadAsTheSettingsParserReadsThem) {
  const std::vector<std::string> camera = {"1920x1080", "1280x720", "800x450", "640x480", "99999x1", "1x99999"};
  const SettingsKey* keys[] = {find_settings_key("SDO"), find_settings_key("SAO")};
  for (const SettingsKey* key : keys) ASSERT_NE(key, nullptr);
  std::vector<std::string> values = {"0", "0x0"};
  values.insert(values.end(), camera.begin(), camera.end());
  for (const std::string& v : values) {
    for (const SettingsKey* key : keys) ASSERT_EQ(settings_value_error(*key, v, &camera), "") << v;
    const auto parsed = parse_resolution(v);
    const unsigned w = parsed ? parsed->width : 0, h = parsed ? parsed->height : 0;
    EXPECT_EQ(parsed.has_value(), !names_no_stream(v)) << v;
    SetOverlayStreamResolutionFromString(v);
    SetAnonymizedStreamResolutionFromString(v);
    EXPECT_EQ(g_OverlayInfo.overlayStreamWidth, w) << v;
    EXPECT_EQ(g_OverlayInfo.overlayStreamHeight, h) << v;
    EXPECT_EQ(g_OverlayInfo.anonymizedStreamWidth, w) << v;
    EXPECT_EQ(g_OverlayInfo.anonymizedStreamHeight, h) << v;
  }
  SetOverlayStreamResolutionFromString("1920x1080");
  SetOverlayStreamResolutionFromString("");
  EXPECT_FALSE(parse_resolution(""));
  EXPECT_EQ(g_OverlayInfo.overlayStreamWidth, 0u);
  EXPECT_EQ(g_OverlayInfo.overlayStreamHeight, 0u);
}

}  // namespace
