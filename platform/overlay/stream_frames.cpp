#include "platform/overlay/stream_frames.h"

#include <libyuv/convert_argb.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "platform/clock/cam_clock.h"
#include "platform/video/vidstream.h"

namespace camplatform::overlay_detail {

namespace {
constexpr gint64 kReopenIntervalUs = 5 * G_USEC_PER_SEC;

// Set once the process has begun to exit. The video service's own state is
// torn down with the other statics then; a reader destroyed later (by an
// application's static object) leaves its stream to the exiting process.
std::atomic<bool> g_exiting{false};
std::once_flag g_exitHook;

void noteExit() { g_exiting.store(true); }

// Registered after the video service made its first stream, so that it runs
// before the service's statics are destroyed.
void watchExit() {
  std::call_once(g_exitHook, [] { std::atexit(noteExit); });
}
}  // namespace

struct StreamFrameReader::Impl {
  int width;  // the stream, before rotation
  int height;
  int rotation;
  bool mirror;
  int pictureWidth = 0;  // the stream as seen
  int pictureHeight = 0;
  int contentWidth = 0;  // the 16:9 (9:16) picture at the stream's height
  std::vector<std::uint8_t> content;  // ARGB of a content picture that needs cutting
  VidStream* stream = nullptr;
  gint64 lastOpenAttemptUs = 0;
  bool attempted = false;
  bool failing = false;  // the last failure was logged; quiet until a frame comes

  // The stream is opened on a worker thread: attaching the first stream of
  // a source waits for its first frame, which the main loop must not do.
  std::thread opener;
  std::atomic<bool> openDone{false};
  VidStream* opened = nullptr;  // written by the opener before openDone
  std::string openError;

  ~Impl() {
    if (opener.joinable()) opener.join();
    if (g_exiting.load()) return;
    if (opened) g_object_unref(opened);
    if (stream) g_object_unref(stream);
  }

  void fail(const std::string& what, GError* error) {
    if (!failing)
      syslog(LOG_ERR, "camoverlay: no video for stream %dx%d: %s%s%s", width, height, what.c_str(),
             error ? ": " : "", error ? error->message : "");
    failing = true;
    g_clear_error(&error);
  }

  // Runs on the opener thread; touches only opened and openError.
  void openStream(guint32 w, guint32 h) {
    VidMap* map = vid_map_new();
    vid_map_set_uint32(map, "channel", 1);
    vid_map_set_uint32(map, "format", VID_FORMAT_YUV);
    vid_map_set_uint32(map, "width", w);
    vid_map_set_uint32(map, "height", h);
    vid_map_set_uint32(map, "rotation", static_cast<guint32>(rotation));
    vid_map_set_uint32(map, "mirror", mirror ? 1 : 0);
    GError* error = nullptr;
    VidStream* s = vid_stream_new(map, nullptr, &error);
    g_object_unref(map);
    const char* step = "the stream cannot be created";
    if (s) {
      step = "the stream cannot be attached";
      const bool attached = vid_stream_attach(s, nullptr, &error);
      // The service's channel state exists now.
      watchExit();
      if (attached) {
        step = "the stream cannot be started";
        if (vid_stream_start(s, &error)) {
          opened = s;
          s = nullptr;
        }
      }
    }
    if (s) g_object_unref(s);
    if (!opened) openError = std::string(step) + (error ? std::string(": ") + error->message : std::string());
    g_clear_error(&error);
    openDone.store(true, std::memory_order_release);
  }

  // Takes the result of a finished opening.
  bool takeOpened() {
    if (opened) {
      stream = opened;
      opened = nullptr;
      return true;
    }
    fail(openError, nullptr);
    return false;
  }

  // True once the stream is open; starts or finishes opening it otherwise.
  // With the simulated clock (tests, replays) the stream is opened at once,
  // so that the same run composites the same pictures every time.
  bool open() {
    if (opener.joinable()) {
      if (!openDone.load(std::memory_order_acquire)) return false;
      opener.join();
      return takeOpened();
    }
    const gint64 now = cam_clock_monotonic_us();
    if (attempted && now - lastOpenAttemptUs < kReopenIntervalUs) return false;
    attempted = true;
    lastOpenAttemptUs = now;
    const bool turned = rotation == 90 || rotation == 270;
    // Before rotation: the turned picture is as wide as the stream is high.
    const auto w = static_cast<guint32>(turned ? pictureHeight : contentWidth);
    const auto h = static_cast<guint32>(turned ? contentWidth : pictureHeight);
    openDone.store(false);
    openError.clear();
    if (cam_clock_is_simulated()) {
      openStream(w, h);
      return takeOpened();
    }
    opener = std::thread([this, w, h] { openStream(w, h); });
    return false;
  }
};

StreamFrameReader::StreamFrameReader(int width, int height, int rotation, bool mirror) : m_impl(std::make_unique<Impl>()) {
  m_impl->width = width;
  m_impl->height = height;
  m_impl->rotation = rotation;
  m_impl->mirror = mirror;
  const bool turned = rotation == 90 || rotation == 270;
  m_impl->pictureWidth = turned ? height : width;
  m_impl->pictureHeight = turned ? width : height;
  // Even, as the video service needs, and at least its smallest size.
  const double aspect = turned ? 9.0 / 16.0 : 16.0 / 9.0;
  int cw = static_cast<int>(m_impl->pictureHeight * aspect / 2.0 + 0.5) * 2;
  m_impl->contentWidth = std::max(16, cw);
}

StreamFrameReader::~StreamFrameReader() = default;

bool StreamFrameReader::read(std::uint8_t* argb, int picture_width, int picture_height, int stride) {
  Impl& m = *m_impl;
  if (!m.stream && !m.open()) return false;
  GError* error = nullptr;
  VidBuffer* buffer = vid_stream_get_buffer(m.stream, &error);
  if (!buffer) {
    m.fail("no frame", error);
    return false;
  }
  bool ok = false;
  const guint w = vid_buffer_get_width(buffer);
  const guint h = vid_buffer_get_height(buffer);
  const auto* data = static_cast<const std::uint8_t*>(vid_buffer_get_data(buffer));
  const gsize need = static_cast<gsize>(w) * h + static_cast<gsize>(w) * ((h + 1) / 2);
  const int cw = m.contentWidth;
  if (!data || w != static_cast<guint>(cw) || h != static_cast<guint>(picture_height) ||
      picture_width != m.pictureWidth || picture_height != m.pictureHeight || vid_buffer_get_size(buffer) < need) {
    m.fail("the frame is " + std::to_string(w) + " x " + std::to_string(h) + ", not " + std::to_string(cw) + " x " +
               std::to_string(picture_height),
           nullptr);
  } else if (cw == picture_width) {
    ok = libyuv::NV12ToARGB(data, cw, data + static_cast<gsize>(w) * h, cw, argb, stride, cw, picture_height) == 0;
    if (!ok) m.fail("the frame cannot be converted", nullptr);
  } else {
    m.content.resize(static_cast<size_t>(cw) * picture_height * 4);
    ok = libyuv::NV12ToARGB(data, cw, data + static_cast<gsize>(w) * h, cw, m.content.data(), cw * 4, cw,
                            picture_height) == 0;
    if (!ok) {
      m.fail("the frame cannot be converted", nullptr);
    } else {
      // Centred: cut the sides of a wider content picture, or pad a
      // narrower one with black.
      const int shift = (cw - picture_width) / 2;
      for (int y = 0; y < picture_height; ++y) {
        auto* dst = reinterpret_cast<std::uint32_t*>(argb + static_cast<size_t>(y) * stride);
        const auto* src = reinterpret_cast<const std::uint32_t*>(m.content.data() + static_cast<size_t>(y) * cw * 4);
        for (int x = 0; x < picture_width; ++x) {
          const int sx = x + shift;
          dst[x] = sx >= 0 && sx < cw ? src[sx] : 0xFF000000u;
        }
      }
    }
  }
  if (!vid_stream_buffer_unref(m.stream, buffer, &error)) g_clear_error(&error);
  if (ok) m.failing = false;
  return ok;
}

}  // namespace camplatform::overlay_detail
