#include "platform/overlay/stream_frames.h"

#include <libyuv/convert_argb.h>
#include <syslog.h>

#include <string>

#include "platform/clock/cam_clock.h"
#include "platform/video/vidstream.h"

namespace camplatform::overlay_detail {

namespace {
constexpr gint64 kReopenIntervalUs = 5 * G_USEC_PER_SEC;
}

struct StreamFrameReader::Impl {
  int width;
  int height;
  int rotation;
  bool mirror;
  VidStream* stream = nullptr;
  gint64 lastOpenAttemptUs = 0;
  bool attempted = false;
  bool failing = false;  // the last failure was logged; quiet until a frame comes

  void fail(const std::string& what, GError* error) {
    if (!failing)
      syslog(LOG_ERR, "camoverlay: no video for stream %dx%d: %s%s%s", width, height, what.c_str(),
             error ? ": " : "", error ? error->message : "");
    failing = true;
    g_clear_error(&error);
  }

  bool open() {
    const gint64 now = cam_clock_monotonic_us();
    if (attempted && now - lastOpenAttemptUs < kReopenIntervalUs) return false;
    attempted = true;
    lastOpenAttemptUs = now;
    VidMap* map = vid_map_new();
    vid_map_set_uint32(map, "channel", 1);
    vid_map_set_uint32(map, "format", VID_FORMAT_YUV);
    vid_map_set_uint32(map, "width", static_cast<guint32>(width));
    vid_map_set_uint32(map, "height", static_cast<guint32>(height));
    vid_map_set_uint32(map, "rotation", static_cast<guint32>(rotation));
    vid_map_set_uint32(map, "mirror", mirror ? 1 : 0);
    GError* error = nullptr;
    VidStream* s = vid_stream_new(map, nullptr, &error);
    g_object_unref(map);
    if (!s) {
      fail("the stream cannot be created", error);
      return false;
    }
    if (!vid_stream_attach(s, nullptr, &error)) {
      g_object_unref(s);
      fail("the stream cannot be attached", error);
      return false;
    }
    if (!vid_stream_start(s, &error)) {
      g_object_unref(s);
      fail("the stream cannot be started", error);
      return false;
    }
    stream = s;
    return true;
  }
};

StreamFrameReader::StreamFrameReader(int width, int height, int rotation, bool mirror) : m_impl(std::make_unique<Impl>()) {
  m_impl->width = width;
  m_impl->height = height;
  m_impl->rotation = rotation;
  m_impl->mirror = mirror;
}

StreamFrameReader::~StreamFrameReader() {
  if (m_impl->stream) g_object_unref(m_impl->stream);
}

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
  if (!data || w != static_cast<guint>(picture_width) || h != static_cast<guint>(picture_height) ||
      vid_buffer_get_size(buffer) < need) {
    m.fail("the frame is " + std::to_string(w) + " x " + std::to_string(h) + ", not " +
               std::to_string(picture_width) + " x " + std::to_string(picture_height),
           nullptr);
  } else {
    const int rc = libyuv::NV12ToARGB(data, static_cast<int>(w), data + static_cast<gsize>(w) * h,
                                      static_cast<int>(w), argb, stride, picture_width, picture_height);
    if (rc != 0)
      m.fail("the frame cannot be converted", nullptr);
    else
      ok = true;
  }
  if (!vid_stream_buffer_unref(m.stream, buffer, &error)) g_clear_error(&error);
  if (ok) m.failing = false;
  return ok;
}

}  // namespace camplatform::overlay_detail
