// Current video frame of one overlay stream, read from the video service.
//
// The camera's streams all show the sensor's 16:9 field of view (9:16 when
// turned by 90 or 270 degrees) at the stream's full height, centred: a
// narrower stream (640 x 480) shows the central part, a wider one has black
// bands at the sides. The video service itself fits a whole picture into any
// size, so a stream of another shape is read at the 16:9 size of its height
// and cut (or padded) to its own width here.
#pragma once

#include <cstdint>
#include <memory>

namespace camplatform::overlay_detail {

class StreamFrameReader {
 public:
  // width x height before rotation, as the stream is reported; the picture
  // is turned by rotation, then mirrored left to right when mirror is set.
  StreamFrameReader(int width, int height, int rotation, bool mirror);
  ~StreamFrameReader();
  StreamFrameReader(const StreamFrameReader&) = delete;
  StreamFrameReader& operator=(const StreamFrameReader&) = delete;

  // Writes the newest frame as opaque cairo ARGB32 pixels (picture_width x
  // picture_height, stride bytes a row), turned and mirrored as the stream
  // is. False when no frame can be had: while the stream is still being
  // opened (in the background on the real clock, so that a call never waits
  // for the source; at once on the simulated clock),
  // or when the video service has none; a stream that could not be opened is
  // tried again at most every few seconds, and each failure is logged once
  // until a frame comes again.
  bool read(std::uint8_t* argb, int picture_width, int picture_height, int stride);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace camplatform::overlay_detail
