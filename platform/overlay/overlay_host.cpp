/*
 * Hands the host tools a narrow view of overlay_frames: both functions ask it afresh and keep no
 * state, and a failed lookup becomes a null pointer.
 */
#include "platform/overlay/overlay_host.h"

#include "platform/overlay/overlay_frames.h"

namespace camplatform {

std::vector<std::string> overlay_stream_resolutions() {
  std::vector<std::string> resolutions;
  for (const overlay_frames::StreamInfo& s : overlay_frames::streams()) resolutions.push_back(s.resolution);
  return resolutions;
}

std::shared_ptr<const std::vector<std::uint8_t>> overlay_latest_jpeg(int index) {
  overlay_frames::Picture picture;
  if (!overlay_frames::latest_jpeg(index, picture)) return nullptr;
  return picture.jpeg;
}

}  // namespace camplatform
