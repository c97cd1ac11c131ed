#include "platform/video/uri_text.h"

#include <gtest/gtest.h>

namespace {

using camplatform::video::text_without_password;
using camplatform::video::uri_without_password;

TEST(UriText, ThePasswordIsLeftOut) {
  const std::pair<const char*, const char*> cases[] = {
      {"rtsp://nurse:S3cret@10.0.0.5:554/room12", "rtsp://nurse@10.0.0.5:554/room12"},
      {"rtsp://nurse:S3%40cret@cam.example/stream?profile=1", "rtsp://nurse@cam.example/stream?profile=1"},
      {"rtsp://nurse@10.0.0.5/room12", "rtsp://nurse@10.0.0.5/room12"},
      {"rtsp://10.0.0.5/room12", "rtsp://10.0.0.5/room12"},
      {"file:///var/lib/clip.mp4", "file:///var/lib/clip.mp4"},
      // Not a URI GLib reads (a port that is no number): the user information goes.
      {"rtsp://nurse:S3cret@cam:5x4/x", "rtsp://cam:5x4/x"},
      {"no uri at all", "no uri at all"},
  };
  for (const auto& [uri, shown] : cases) EXPECT_EQ(uri_without_password(uri), shown) << uri;
}

TEST(UriText, MessagesLoseTheUriAndThePassword) {
  const std::string uri = "rtsp://nurse:S3%40cret@10.0.0.5/room12";
  EXPECT_EQ(text_without_password("cannot open " + uri + ": refused", uri),
            "cannot open rtsp://nurse@10.0.0.5/room12: refused");
  EXPECT_EQ(text_without_password("401 for user nurse with S3@cret", uri), "401 for user nurse with (password)");
  EXPECT_EQ(text_without_password("S3%40cret", uri), "(password)");
  EXPECT_EQ(text_without_password("nothing secret", "rtsp://10.0.0.5/x"), "nothing secret");
}

}  // namespace
