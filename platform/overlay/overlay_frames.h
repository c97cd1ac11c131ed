// The composited pictures of the overlay service, for other platform services
// (the HTTP server's snapshots and MJPEG streams). Not part of the
// application's interface.
//
// Every camoverlay_redraw lays each stream's painted overlays over that
// stream's current video frame. The newest such picture of each stream is
// kept and handed out as JPEG bytes; the JPEG is encoded on the first request
// after a redraw and then shared by every later request of the same picture.
//
// Everything here is used on the thread of the GLib main loop.
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace camplatform::overlay_frames {

struct StreamInfo {
  int index = 0;           // 0-based position in streams(); stable while the service runs
  int id = 0;              // camoverlay_stream_data::id (index + 1)
  std::string resolution;  // "800x450": width x height before rotation
  int width = 0;           // before rotation
  int height = 0;
  int rotation = 0;        // 0, 90, 180, 270
  bool mirrored = false;
  int picture_width = 0;   // the picture as seen: height x width for 90 and 270
  int picture_height = 0;
};

struct Picture {
  std::shared_ptr<const std::vector<std::uint8_t>> jpeg;  // a complete JPEG file
  std::uint64_t sequence = 0;  // counts the stream's composited pictures, from 1
  gint64 time_us = 0;          // cam_clock_realtime_us of the redraw
  int width = 0;               // picture size in pixels
  int height = 0;
  bool has_video = false;      // false: the overlays were laid over black (no frame)
};

// The streams of the service: the application stream 800x450 first, then the
// channel resolutions of the device profile. Empty while the service is not
// running (before camoverlay_init, after camoverlay_cleanup).
std::vector<StreamInfo> streams();

// The stream of a resolution text ("1920x1080"); the first one when several
// streams share a resolution. False when there is none.
bool find_stream(const std::string& resolution, StreamInfo& out);

// The newest composited picture of a stream. False when the stream does not
// exist, nothing has been composited on it yet, or encoding failed (logged).
bool latest_jpeg(int index, Picture& out);
bool latest_jpeg(const std::string& resolution, Picture& out);

// The index given to listeners for the picture drawn for a snapshot (it is
// none of streams()), and the id its stream has in the callbacks.
constexpr int kSnapshotIndex = -1;
constexpr int kSnapshotStreamId = 1000;

// An anonymized picture is wanted: from the next redraw on, when no stream
// of the service is drawn anonymized, the application's overlays are drawn
// once more on a picture of the application stream's size of type
// CAMOVERLAY_STREAM_SNAPSHOT, until the application marks one anonymized.
// That picture is handed out by latest_anonymized_jpeg only, never by the
// stream paths.
void want_anonymized_picture();

// The newest composited picture that the application marked anonymized in
// its redraw (camoverlay_mark_anonymized) and that has a video frame under
// it, scaled down to at most max_width pixels wide and encoded as JPEG.
// False when there is none: never the plain video instead.
bool latest_anonymized_jpeg(int max_width, Picture& out);

// Sequence number of the newest picture of a stream without encoding it; 0
// when there is none.
std::uint64_t latest_sequence(int index);

// Called on the main loop, from an idle source after each redraw, once per
// stream that got a new picture. The listener may call latest_jpeg.
using Listener = std::function<void(int index)>;
// Returns a handle (> 0) for remove_listener. Listeners survive
// camoverlay_cleanup and are called again once the service runs again.
unsigned add_listener(Listener listener);
void remove_listener(unsigned handle);

// JPEG quality 1..100 of the encoded pictures (default 80).
void set_jpeg_quality(int quality);

}  // namespace camplatform::overlay_frames
