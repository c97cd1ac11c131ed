// Framings of a recording for ostrel-eval: the same room seen cut, moved,
// from further away or dimmer, made from the recording itself. A framing writes the
// new video and the room file and camera that go with it, so the floor
// outline, the beds and the calibration rectangle stay on the same spots of
// the room.
#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>

namespace replay_tool {

class FramingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// In pixels of the recording, applied in this order.
struct Framing {
  // Keep only this rectangle (x, y, width, height): the camera sees less.
  std::optional<std::array<int, 4>> crop;
  // The picture shrunk to this share of its size, centred, white around it:
  // the room seen from further away. 0.2 to 1.
  double scale = 1.0;
  // The picture moved by (dx, dy) on its canvas, white where it uncovers.
  int shift_x = 0;
  int shift_y = 0;
  // The light of the picture kept, 0.1 to 1 (GStreamer's videobalance,
  // contrast: every luma step from black shrunk by this, the colours with
  // it): the room dimmer. Applied after the crop, before the scale, so the
  // white around a shrunk or moved picture stays white.
  double darken = 1.0;
};

struct FramedClip {
  std::string video;    // the framed recording (H.264 MP4)
  std::string room;     // the room file with every position moved along
  std::string profile;  // the camera: the same sensor, the focal length scaled
};

// Where a point of the recording (u, v) is in the framed one.
struct FramingMap {
  int width = 0, height = 0;      // the recording
  int outWidth = 0, outHeight = 0;  // the framed recording
  Framing f;
  void apply(double& u, double& v) const;
};

// The map of a framing of a width x height recording; throws FramingError
// for a crop outside the recording or a scale out of range.
FramingMap framing_map(const Framing& f, int width, int height);

// Writes the framed video, room and camera into dir (names from stem).
// product and focal_um are the camera of the original recording. Throws
// FramingError with the reason.
FramedClip make_framing(const Framing& f, const std::string& video, const std::string& room,
                        const std::string& product, int focal_um, const std::string& dir, const std::string& stem);

}  // namespace replay_tool
