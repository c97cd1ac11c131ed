// Platform-internal view of the video service for the host tools (replay,
// benchmark): the state of a channel's source. Not part of the camera
// interface; the application uses platform/video/vidstream.h only.
#pragma once

#include <glib.h>

#include <optional>
#include <string>

namespace camplatform::video {

struct SourceStatus {
  bool open = false;         // a source is open on the channel (some stream is attached)
  bool synchronous = false;  // decoded on demand by the simulated clock
  bool frames = false;       // a frame is available to read now
  // Length of one pass of the source (a file), when known.
  std::optional<gint64> duration_us;
  // A source that does not loop has delivered its last frame; with the
  // simulated clock the streams keep returning that frame.
  bool reached_end = false;
  // Presentation time of the newest decoded frame since the source started
  // (growing across loops), and its number; -1 / 0 before the first frame.
  gint64 position_us = -1;
  guint64 frame_count = 0;
  int width = 0;  // native picture size of the source; 0 while unknown
  int height = 0;
  double framerate = 0.0;  // frames per second; 0 while unknown
  std::string error;       // why there is no frame; empty when frames flow
};

// The state of channel's source (channel 1 is the camera's only channel).
// Whether a file is decoded on demand by the simulated clock is decided when
// the source opens (the first vid_stream_attach): a tool that replays a
// recording calls cam_clock_simulate before it starts the application, and
// sets the device profile's video to the file with loop = false.
SourceStatus source_status(unsigned channel = 1);

// Length of a video file from its container, without opening a stream.
// nullopt with *error set when the file cannot be read or has no length.
std::optional<gint64> probe_file_duration_us(const std::string& path, std::string* error);

}  // namespace camplatform::video
