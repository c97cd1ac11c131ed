// The decode of a channel's video source, shared by every stream of the
// channel. Live: a GStreamer pipeline plays the source in its own threads
// and a supervisor thread watches it, keeps the newest frame and reopens the
// source when it fails. Simulated clock (file, images, test pattern): the
// pipeline is pulled frame by frame in the reading thread, by presentation
// time.
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/device/device_profile.h"
#include "platform/video/frame_shaper.h"
#include "platform/video/video_service.h"

namespace camplatform::video {

// One decoded I420 picture; immutable once made.
class DecodedFrame {
 public:
  DecodedFrame() = default;
  ~DecodedFrame();
  DecodedFrame(const DecodedFrame&) = delete;
  DecodedFrame& operator=(const DecodedFrame&) = delete;

  // Takes (and releases) the sample; false when it holds no mappable I420
  // picture.
  bool take(GstSample* sample);
  I420View view() const;

  gint64 pts_us = 0;  // presentation time since the source started
  guint64 seq = 0;    // frame number within the source, from 1

 private:
  GstBuffer* m_buffer = nullptr;
  GstVideoFrame m_frame{};
  bool m_mapped = false;
  bool m_fullRange = false;
};
using FramePtr = std::shared_ptr<const DecodedFrame>;

class ChannelSource {
 public:
  // The shared source of a channel, opened by the first caller. Live
  // sources wait up to first_frame_wait_us for a first frame.
  static std::shared_ptr<ChannelSource> acquire(unsigned channel, gint64 first_frame_wait_us);
  // The open source of a channel, if any.
  static std::shared_ptr<ChannelSource> find(unsigned channel);

  ~ChannelSource();
  ChannelSource(const ChannelSource&) = delete;
  ChannelSource& operator=(const ChannelSource&) = delete;

  // The frame to deliver now, or null with the reason in *why.
  FramePtr current(std::string* why);
  SourceStatus status();
  double framerate();

  ChannelSource(unsigned channel, const VideoSourceProfile& profile, bool synchronous);
  // Streaming thread of a live pipeline: the newest frame.
  void on_live_sample(GstSample* sample);

 private:
  bool open_pipeline(std::string* error);  // builds and starts m_pipeline
  void close_pipeline();
  FramePtr frame_from_sample(GstSample* sample);  // m_mu held
  bool seek_to_start();
  std::string bus_error();  // the first error message on the bus, or ""

  // live
  void supervise();
  void fail(const std::string& why);
  bool may_reopen();
  void wait_first_frame(gint64 timeout_us);

  // synchronous
  FramePtr current_sync(std::string* why);
  FramePtr pull_sync(std::string* why);

  std::string describe() const;  // "file /path/clip.mp4" for messages
  bool loops() const;

  const unsigned m_channel;
  const VideoSourceProfile m_profile;
  const bool m_sync;

  GstElement* m_pipeline = nullptr;
  GstElement* m_sink = nullptr;

  std::mutex m_mu;
  std::condition_variable m_cv;
  FramePtr m_latest;
  FramePtr m_next;            // synchronous: the first frame after m_latest
  std::string m_error;        // why no frame; empty when frames flow
  bool m_lost = false;        // a loss was logged and the return is not yet
  bool m_reachedEnd = false;  // a source that does not loop has ended
  bool m_everOpened = false;
  std::optional<gint64> m_durationUs;
  double m_fps = 0.0;
  int m_width = 0, m_height = 0;
  guint64 m_seq = 0;
  guint64 m_framesThisPass = 0;
  gint64 m_passFirstPts = -1;  // GStreamer time of the first frame of this pass
  gint64 m_offsetUs = 0;       // source time at which this pass began
  gint64 m_lastEndUs = 0;      // end of the newest frame, source time
  gint64 m_startMono = 0;      // synchronous: clock at creation
  gint64 m_lastFrameMono = 0;  // live: real monotonic time of the newest frame

  // live supervisor
  std::thread m_thread;
  bool m_stop = false;
  std::string m_endedIdentity;  // file identity when a file ended without loop
};

}  // namespace camplatform::video
