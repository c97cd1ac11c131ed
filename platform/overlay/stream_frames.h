// Current video frame of one overlay stream, read from the video service.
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
  // picture_height, stride bytes a row), turned and mirrored as the stream is. False when
  // no frame can be had; the stream is reopened on a later call, at most every
  // few seconds, and each failure is logged once until a frame comes again.
  bool read(std::uint8_t* argb, int picture_width, int picture_height, int stride);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace camplatform::overlay_detail
