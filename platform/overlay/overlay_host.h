// Host platform only: the composited pictures of the overlay service, for
// the tools that run the application off the camera (ostrel-replay's
// rendering, the overlay benchmark). Not part of the camera's interface; the
// application itself never calls it. Main loop thread only, like the service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace camplatform {

// The resolution ("800x450", before rotation) of each stream of the running
// service, in its order: the application stream first. Empty while the
// service does not run.
std::vector<std::string> overlay_stream_resolutions();

// The newest composited picture of stream index (0-based, in the order
// above) as a complete JPEG file, encoded now if the newest redraw was not
// yet. Null when the stream does not exist, nothing has been composited on
// it yet or encoding failed (logged).
std::shared_ptr<const std::vector<std::uint8_t>> overlay_latest_jpeg(int index);

}  // namespace camplatform
