// Host overlay service: the application's overlays are painted with cairo on
// transparent ARGB32 surfaces and laid over each stream's current video frame;
// the newest composited picture of each stream is kept for the HTTP server.
#include "platform/overlay/camoverlay.h"

#include <cairo.h>
#include <syslog.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock/cam_clock.h"
#include "platform/device/device_profile.h"
#include "platform/overlay/overlay_frames.h"
#include "platform/overlay/stream_frames.h"

// Each redraw walks the streams: composite_stream puts a video frame into the stream's picture,
// runs the application's callbacks to draw overlays over it, raises the sequence number and queues
// an announcement that a main loop source later delivers to listeners. JPEG encoding waits until a
// reader asks for a picture. The state sits in one Service object without locks, so calls must
// come from a single thread. camoverlay_init has to come before creating overlays or redrawing;
// camoverlay_cleanup drops streams, overlays and encoder but leaves the listeners registered.
G_DEFINE_QUARK(camoverlay-error-quark, camoverlay_error)

namespace {

using camplatform::overlay_detail::StreamFrameReader;
using camplatform::overlay_frames::Listener;
using camplatform::overlay_frames::Picture;
using camplatform::overlay_frames::StreamInfo;

// The application stream has this size whether or not the device profile lists such a channel, so
// the stream list is never empty while the service runs.
constexpr int kAppStreamWidth = 800;
constexpr int kAppStreamHeight = 450;
// Checked twice: when an overlay is created, and again in paint_overlay, because scaling and the
// adjustment callback can change the size afterwards.
constexpr int kMaxOverlaySide = 8192;

// cairo returns an error surface rather than null when creation fails, and that must be destroyed
// too. Callers therefore wrap the result first and check its status second.
struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

struct Stream {
  StreamInfo info;
  std::unique_ptr<StreamFrameReader> reader;
  SurfacePtr picture;  // the newest composited picture, opaque ARGB32
  // Stays 0 until the first composite and rises by one with each composited picture, which lets
  // readers tell whether they have already seen it.
  std::uint64_t sequence = 0;
  gint64 time_us = 0;
  bool has_video = false;
  bool anonymized = false;  // the application hid the people of this picture
  bool marking = false;     // marked during the redraw in progress
  // Shared with the Picture objects handed out, so dropping it at the next redraw does not pull
  // the bytes away from a reader that still holds them.
  std::shared_ptr<const std::vector<std::uint8_t>> jpeg;  // of jpeg_sequence
  std::uint64_t jpeg_sequence = 0;
};

struct Overlay {
  camoverlay_overlay_data data;
  gpointer user_data;
};

struct Service {
  bool running = false;
  camoverlay_settings settings{};
  std::vector<Stream> streams;
  // Ordered by id, which is also creation order; composite_stream relies on this to layer overlays
  // of equal priority.
  std::map<gint, Overlay> overlays;
  gint next_overlay_id = 1;
  int jpeg_quality = 80;
  tjhandle encoder = nullptr;
  std::map<unsigned, Listener> listeners;
  unsigned next_listener = 1;
  std::vector<int> pending;  // streams with a new picture, not yet announced
  // Points into streams or at snapshot while the overlays are painted and is null otherwise;
  // camoverlay_mark_anonymized uses it to ignore calls made at other times.
  Stream* painting = nullptr;  // the stream being composited
  guint notify_source = 0;
  // The picture drawn for a snapshot (the application stream's size, of
  // type CAMOVERLAY_STREAM_SNAPSHOT): composited on the redraws after
  // want_anonymized_picture() on which no video stream is anonymized.
  Stream snapshot;
  bool snapshot_wanted = false;
};

// Never destroyed: applications release their overlays from destructors of
// their own static objects, which may run after this file's statics are gone.
Service& service() {
  static Service* s = new Service;
  return *s;
}

// A null error pointer is allowed, as usual with GError, so callers that pass none still get the
// failure return value.
void set_error(GError** error, camoverlay_error_code code, const char* message) {
  g_set_error_literal(error, CAMOVERLAY_ERROR, code, message);
}

// Derives the names and the rotated size of a stream. For 800 x 450 at 90 degrees the resolution
// text stays "800x450" while the picture becomes 450 wide and 800 high.
StreamInfo make_info(int index, int width, int height, int rotation, bool mirrored) {
  StreamInfo info;
  info.index = index;
  info.id = index + 1;
  info.width = width;
  info.height = height;
  info.rotation = rotation;
  info.mirrored = mirrored;
  info.resolution = std::to_string(width) + "x" + std::to_string(height);
  const bool turned = rotation == 90 || rotation == 270;
  info.picture_width = turned ? height : width;
  info.picture_height = turned ? width : height;
  return info;
}

// The application stream first (with the camera's rotation, or with the
// settings of a channel of the same size), then every other channel size.
std::vector<Stream> make_streams(const camplatform::DeviceProfile& profile) {
  std::vector<Stream> out;
  int appRotation = profile.rotation;
  bool appMirror = false;
  for (const auto& s : profile.streams) {
    if (s.width == kAppStreamWidth && s.height == kAppStreamHeight) {
      // The first channel of this size decides. Later ones of the same size are dropped below,
      // even if their rotation or mirroring differs.
      appRotation = s.rotation;
      appMirror = s.mirror;
      break;
    }
  }
  out.emplace_back();
  out.back().info = make_info(0, kAppStreamWidth, kAppStreamHeight, appRotation, appMirror);
  for (const auto& s : profile.streams) {
    if (s.width <= 0 || s.height <= 0) continue;
    // Duplicates are judged by size, rotation and mirroring together: two channels of 1280 x 720
    // at 0 degrees become one stream, while a third at 90 degrees gets its own.
    bool known = false;
    for (const auto& e : out)
      known = known || (e.info.width == s.width && e.info.height == s.height && e.info.rotation == s.rotation &&
                        e.info.mirrored == s.mirror);
    if (s.width == kAppStreamWidth && s.height == kAppStreamHeight) known = true;
    if (known) continue;
    // The index equals the position in the vector, which stream_at depends on; skipped channels
    // therefore leave no gap.
    const int index = static_cast<int>(out.size());
    out.emplace_back();
    out.back().info = make_info(index, s.width, s.height, s.rotation, s.mirror);
  }
  return out;
}

gboolean announce(gpointer) {
  Service& sv = service();
  // Cleared before any listener runs, so that a redraw started by a listener can schedule a fresh
  // announcement. The swap below likewise keeps newly queued indexes apart from the list being
  // walked.
  sv.notify_source = 0;
  std::vector<int> pending;
  pending.swap(sv.pending);
  // A listener may remove itself or others while being called.
  std::vector<unsigned> handles;
  for (const auto& [h, l] : sv.listeners) handles.push_back(h);
  for (int index : pending) {
    for (unsigned h : handles) {
      auto it = sv.listeners.find(h);
      if (it == sv.listeners.end()) continue;
      // Calls a copy, because a listener that removes itself would otherwise destroy the function
      // object while it is running.
      Listener l = it->second;
      // Exceptions must not travel through GLib's C frames, and one failing listener should not
      // keep the others from hearing of the picture.
      try {
        l(index);
      } catch (const std::exception& e) {
        syslog(LOG_ERR, "camoverlay: a picture listener failed: %s", e.what());
      } catch (...) {
        syslog(LOG_ERR, "camoverlay: a picture listener failed");
      }
    }
  }
  return G_SOURCE_REMOVE;
}

// Several redraws before the main loop gets its turn collapse into one announcement per stream.
// Without listeners the indexes stay pending, and the first redraw after one is added schedules
// their delivery.
void queue_announcement(int index) {
  Service& sv = service();
  if (std::find(sv.pending.begin(), sv.pending.end(), index) == sv.pending.end()) sv.pending.push_back(index);
  // At the loop's normal priority: an idle source would starve while the
  // analysis cycles run back to back.
  if (sv.notify_source == 0 && !sv.listeners.empty())
    sv.notify_source = g_idle_add_full(G_PRIORITY_DEFAULT, announce, nullptr, nullptr);
}

// Where an overlay of ow x oh lands on a picture of pw x ph.
void overlay_origin(const camoverlay_overlay_data& d, camoverlay_position_type postype, float x, float y, int pw,
                    int ph, int ow, int oh, double& ox, double& oy) {
  switch (postype) {
    case CAMOVERLAY_TOP_RIGHT: ox = pw - ow; oy = 0; return;
    case CAMOVERLAY_BOTTOM_LEFT: ox = 0; oy = ph - oh; return;
    case CAMOVERLAY_BOTTOM_RIGHT: ox = pw - ow; oy = ph - oh; return;
    case CAMOVERLAY_CUSTOM_NORMALIZED:
      // Maps -1..1 onto 0..pw. With x = 0 on a picture 800 wide the result is 400; a centred
      // overlay 200 wide then starts at 300.
      ox = (static_cast<double>(x) + 1.0) / 2.0 * pw;
      oy = (static_cast<double>(y) + 1.0) / 2.0 * ph;
      if (d.anchor_point == CAMOVERLAY_ANCHOR_CENTER) {
        ox -= ow / 2.0;
        oy -= oh / 2.0;
      }
      return;
    case CAMOVERLAY_TOP_LEFT:
    default: ox = 0; oy = 0; return;
  }
}

// Paints one overlay for one stream and lays it over the picture. False when
// cairo failed (logged).
bool paint_overlay(cairo_t* picture, Stream& st, camoverlay_stream_type type, gint id, Overlay& ov, int maxW,
                   int maxH) {
  Service& sv = service();
  const StreamInfo& info = st.info;
  camoverlay_stream_data sd{};
  sd.id = info.id;
  sd.camera = 1;
  sd.width = info.width;
  sd.height = info.height;
  sd.rotation = info.rotation;
  sd.is_mirrored = info.mirrored ? 1 : 0;
  sd.type = type;

  // The callback gets pointers to these local copies, so its changes hold for this stream and this
  // redraw only and the stored overlay data stays as created.
  camoverlay_position_type postype = ov.data.postype;
  gfloat x = ov.data.x, y = ov.data.y;
  gint w = ov.data.width, h = ov.data.height;
  if (ov.data.scale_to_stream && maxW > 0 && maxH > 0) {
    // The product is formed in 64 bits and the division truncates. An overlay 400 wide, with a
    // maximum width of 1920 and a picture width of 800, becomes 400 * 800 / 1920 = 166.
    w = static_cast<gint>(static_cast<gint64>(w) * info.picture_width / maxW);
    h = static_cast<gint>(static_cast<gint64>(h) * info.picture_height / maxH);
  }
  if (sv.settings.adjustment_callback) sv.settings.adjustment_callback(id, &sd, &postype, &x, &y, &w, &h, ov.user_data);
  // A zero or negative size is the adjustment callback's way to leave an overlay out of one
  // stream, and does not count as a failure.
  if (w <= 0 || h <= 0) return true;  // nothing to show on this stream
  if (w > kMaxOverlaySide || h > kMaxOverlaySide) {
    syslog(LOG_ERR, "camoverlay: overlay %d of %d x %d on stream %s is too large", id, w, h, info.resolution.c_str());
    return false;
  }
  // A new image surface starts with all pixels zero, which in ARGB32 is the fully transparent
  // canvas promised to the render callback.
  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    syslog(LOG_ERR, "camoverlay: no surface for overlay %d: %s", id,
           cairo_status_to_string(cairo_surface_status(surface.get())));
    return false;
  }
  cairo_t* cr = cairo_create(surface.get());
  // The callback is called from C++ code but may throw; catching here lets the context be
  // destroyed and the remaining overlays be painted. Whatever was drawn before the exception is
  // still laid over the picture.
  try {
    sv.settings.render_callback(cr, id, &sd, postype, x, y, w, h, ov.user_data);
  } catch (const std::exception& e) {
    syslog(LOG_ERR, "camoverlay: render callback of overlay %d failed: %s", id, e.what());
  } catch (...) {
    syslog(LOG_ERR, "camoverlay: render callback of overlay %d failed", id);
  }
  // Drawing errors stick to the context, so one check after the callback covers all its calls. The
  // status has to be read before the context is destroyed.
  const cairo_status_t drawStatus = cairo_status(cr);
  cairo_destroy(cr);
  if (drawStatus != CAIRO_STATUS_SUCCESS) {
    syslog(LOG_ERR, "camoverlay: drawing overlay %d on stream %s failed: %s", id, info.resolution.c_str(),
           cairo_status_to_string(drawStatus));
    return false;
  }
  cairo_surface_flush(surface.get());
  double ox = 0, oy = 0;
  overlay_origin(ov.data, postype, x, y, info.picture_width, info.picture_height, w, h, ox, oy);
  // Save and restore keep the operator and source set here from leaking into the next overlay, as
  // one context serves the whole stream.
  cairo_save(picture);
  cairo_set_operator(picture, CAIRO_OPERATOR_OVER);
  cairo_set_source_surface(picture, surface.get(), ox, oy);
  cairo_paint(picture);
  cairo_restore(picture);
  return true;
}

// Composites one stream: its video frame (black when there is none), then
// every overlay that the selection callback puts on it, lowest z first.
bool composite_stream(Stream& st, int maxW, int maxH, camoverlay_stream_type type = CAMOVERLAY_STREAM_VIDEO) {
  Service& sv = service();
  const StreamInfo& info = st.info;
  // The stream's picture is drawn again in place (every pixel is written
  // below): a new one for each redraw would come and go on the heap at
  // every cycle.
  if (!st.picture) {
    SurfacePtr made(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, info.picture_width, info.picture_height));
    if (cairo_surface_status(made.get()) != CAIRO_STATUS_SUCCESS) {
      syslog(LOG_ERR, "camoverlay: no picture for stream %s", info.resolution.c_str());
      return false;
    }
    st.picture = std::move(made);
  }
  cairo_surface_t* picture = st.picture.get();
  std::uint8_t* data = cairo_image_surface_get_data(picture);
  const int stride = cairo_image_surface_get_stride(picture);
  cairo_surface_flush(picture);
  // The reader is created on first use and then kept with the stream, since its size, rotation and
  // mirroring do not change while the stream exists.
  if (!st.reader) st.reader = std::make_unique<StreamFrameReader>(info.width, info.height, info.rotation, info.mirrored);
  bool hasVideo = st.reader->read(data, info.picture_width, info.picture_height, stride);
  if (!hasVideo) {
    for (int yy = 0; yy < info.picture_height; ++yy) {
      // Rows are found through the stride, which is in bytes and may exceed four times the width.
      // The fill value is opaque black, replacing whatever the previous redraw left.
      auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(yy) * stride);
      std::fill(row, row + info.picture_width, 0xFF000000u);
    }
  }
  // The pixels were written behind cairo's back; it must be told before it draws on the surface
  // again.
  cairo_surface_mark_dirty(picture);

  bool ok = true;
  // Without a selection callback overlays go on every stream. With one, it is asked once per
  // stream, not once per overlay.
  bool selected = true;
  if (sv.settings.select_callback)
    selected = sv.settings.select_callback(1, static_cast<guint>(info.width), static_cast<guint>(info.height),
                                           static_cast<guint>(info.rotation), info.mirrored ? TRUE : FALSE,
                                           type);
  if (selected) {
    std::vector<std::pair<gint, Overlay*>> order;
    for (auto& [id, ov] : sv.overlays) order.emplace_back(id, &ov);
    // A stable sort keeps creation order among equal priorities: ids 1, 2 and 3 with priorities 1,
    // 3 and 1 are painted as 1, 3, 2.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.second->data.zpriority < b.second->data.zpriority; });
    cairo_t* cr = cairo_create(picture);
    st.marking = false;
    sv.painting = &st;
    for (auto& [id, ov] : order) {
      // The callbacks may destroy overlays; skip those that are gone.
      if (sv.overlays.find(id) == sv.overlays.end()) continue;
      // The call stands before "&& ok" so that an earlier failure does not short-circuit it and
      // the remaining overlays still get painted.
      ok = paint_overlay(cr, st, type, id, *ov, maxW, maxH) && ok;
    }
    sv.painting = nullptr;
    cairo_destroy(cr);
  }
  // Set afresh by each redraw, so a mark from an earlier picture never carries over. One marking
  // overlay is enough; a stream that was not selected cannot count as anonymized.
  st.anonymized = selected && st.marking;
  st.marking = false;
  cairo_surface_flush(picture);
  st.has_video = hasVideo;
  st.time_us = cam_clock_realtime_us();
  ++st.sequence;
  st.jpeg.reset();
  queue_announcement(info.index);
  return ok;
}

// Width and height are maximised separately, so the pair need not match a real stream: 1920 x 1080
// and 1280 x 1280 give 1920 x 1280. Before camoverlay_init the streams are worked out from the
// device profile, which lets applications size overlays early.
void max_resolution(int& w, int& h) {
  w = 0;
  h = 0;
  Service& sv = service();
  if (sv.running) {
    for (const auto& s : sv.streams) {
      w = std::max(w, s.info.width);
      h = std::max(h, s.info.height);
    }
    return;
  }
  const auto& profile = camplatform::device_profile_or_exit();
  for (const auto& s : make_streams(profile)) {
    w = std::max(w, s.info.width);
    h = std::max(h, s.info.height);
  }
}

Stream* stream_at(int index) {
  Service& sv = service();
  if (!sv.running || index < 0 || index >= static_cast<int>(sv.streams.size())) return nullptr;
  return &sv.streams[static_cast<std::size_t>(index)];
}

// Fills st.jpeg for the current picture. Repeated requests between two redraws reuse the same
// bytes, since composite_stream drops them when it raises the sequence.
bool encode(Stream& st) {
  Service& sv = service();
  if (!st.picture) return false;
  if (st.jpeg && st.jpeg_sequence == st.sequence) return true;
  if (!sv.encoder) sv.encoder = tjInitCompress();
  if (!sv.encoder) {
    syslog(LOG_ERR, "camoverlay: the JPEG encoder cannot be started");
    return false;
  }
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null output pointer TurboJPEG allocates the buffer itself, so it must go back through
  // tjFree on success and failure alike. The X in BGRX makes it skip the alpha byte.
  const int rc = tjCompress2(sv.encoder, cairo_image_surface_get_data(st.picture.get()), st.info.picture_width,
                             cairo_image_surface_get_stride(st.picture.get()), st.info.picture_height, TJPF_BGRX,
                             &out, &size, TJSAMP_420, sv.jpeg_quality, TJFLAG_FASTDCT);
  if (rc != 0) {
    syslog(LOG_ERR, "camoverlay: encoding the picture of stream %s failed: %s", st.info.resolution.c_str(),
           tjGetErrorStr2(sv.encoder));
    tjFree(out);
    return false;
  }
  st.jpeg = std::make_shared<const std::vector<std::uint8_t>>(out, out + size);
  st.jpeg_sequence = st.sequence;
  tjFree(out);
  return true;
}

}  // namespace

gboolean camoverlay_is_backend_supported(camoverlay_backend_type backend) {
  return backend == CAMOVERLAY_CAIRO_IMAGE_BACKEND ? TRUE : FALSE;
}

void camoverlay_init_camoverlay_settings(camoverlay_settings* settings) {
  if (!settings) return;
  std::memset(settings, 0, sizeof *settings);
  settings->backend = CAMOVERLAY_CAIRO_IMAGE_BACKEND;
}

gboolean camoverlay_init(camoverlay_settings* settings, GError** error) {
  if (!settings || !settings->render_callback) {
    set_error(error, CAMOVERLAY_ERROR_INVALID_VALUE, "a render callback is required");
    return FALSE;
  }
  if (!camoverlay_is_backend_supported(settings->backend)) {
    set_error(error, CAMOVERLAY_ERROR_BACKEND, "the backend is not supported");
    return FALSE;
  }
  Service& sv = service();
  // The settings are copied, so the caller's struct need not outlive the call. On a running
  // service only this copy is replaced; streams and existing overlays stay.
  sv.settings = *settings;
  if (!sv.running) {
    sv.streams = make_streams(camplatform::device_profile_or_exit());
    // Of the application stream's size and settings, apart from the streams:
    // it is no stream a viewer can ask for.
    sv.snapshot = Stream{};
    sv.snapshot.info = sv.streams.front().info;
    sv.snapshot.info.index = camplatform::overlay_frames::kSnapshotIndex;
    sv.snapshot.info.id = camplatform::overlay_frames::kSnapshotStreamId;
    sv.snapshot_wanted = false;
    sv.running = true;
  }
  return TRUE;
}

gint camoverlay_get_max_resolution_width(guint camera, GError** error) {
  if (camera != 1) {
    set_error(error, CAMOVERLAY_ERROR_NO_SUCH_CAMERA, "no such camera");
    return -1;
  }
  int w, h;
  max_resolution(w, h);
  return w;
}

gint camoverlay_get_max_resolution_height(guint camera, GError** error) {
  if (camera != 1) {
    set_error(error, CAMOVERLAY_ERROR_NO_SUCH_CAMERA, "no such camera");
    return -1;
  }
  int w, h;
  max_resolution(w, h);
  return h;
}

void camoverlay_init_overlay_data(camoverlay_overlay_data* data) {
  if (!data) return;
  std::memset(data, 0, sizeof *data);
  data->anchor_point = CAMOVERLAY_ANCHOR_TOP_LEFT;
  data->postype = CAMOVERLAY_TOP_LEFT;
  data->zpriority = 1;
  data->colorspace = CAMOVERLAY_COLORSPACE_ARGB32;
  data->scale_to_stream = FALSE;
}

gint camoverlay_create_overlay(camoverlay_overlay_data* data, gpointer user_data, GError** error) {
  Service& sv = service();
  if (!sv.running) {
    set_error(error, CAMOVERLAY_ERROR_NOT_INITIALIZED, "the overlay service is not initialized");
    return 0;
  }
  if (!data || data->width <= 0 || data->height <= 0 || data->width > kMaxOverlaySide ||
      data->height > kMaxOverlaySide) {
    set_error(error, CAMOVERLAY_ERROR_INVALID_VALUE, "an overlay needs a size between 1 and 8192 pixels");
    return 0;
  }
  if (data->colorspace != CAMOVERLAY_COLORSPACE_ARGB32) {
    set_error(error, CAMOVERLAY_ERROR_INVALID_VALUE, "the colour space is not supported");
    return 0;
  }
  // Ids are not reused, not even after a cleanup and restart, so a stale id cannot hit a newer
  // overlay. 0 stays free as the failure value.
  const gint id = sv.next_overlay_id++;
  sv.overlays[id] = Overlay{*data, user_data};
  return id;
}

gboolean camoverlay_redraw(GError** error) {
  Service& sv = service();
  if (!sv.running) {
    set_error(error, CAMOVERLAY_ERROR_NOT_INITIALIZED, "the overlay service is not initialized");
    return FALSE;
  }
  int maxW = 0, maxH = 0;
  max_resolution(maxW, maxH);
  bool ok = true;
  // As with the overlays, the stream is composited before ok is considered, so a failure on one
  // stream leaves the others up to date.
  for (auto& st : sv.streams) ok = composite_stream(st, maxW, maxH) && ok;
  // Has to follow the loop above, because an anonymized video stream from this same redraw makes
  // the extra picture unnecessary.
  if (sv.snapshot_wanted) {
    bool drawn = false;
    for (const auto& st : sv.streams) drawn = drawn || (st.anonymized && st.has_video);
    if (!drawn) {
      ok = composite_stream(sv.snapshot, maxW, maxH, CAMOVERLAY_STREAM_SNAPSHOT) && ok;
      drawn = sv.snapshot.anonymized && sv.snapshot.has_video;
    }
    // The request stays open across redraws until a picture is both marked anonymized and backed
    // by real video; a black picture does not satisfy it.
    sv.snapshot_wanted = !drawn;
  }
  if (!ok) {
    set_error(error, CAMOVERLAY_ERROR_INTERNAL, "an overlay could not be drawn on every stream");
    return FALSE;
  }
  return TRUE;
}

void camoverlay_mark_anonymized(gint stream_id) {
  Service& sv = service();
  if (sv.painting && sv.painting->info.id == stream_id) sv.painting->marking = true;
}

void camoverlay_destroy_overlay(gint overlay_id, GError** error) {
  Service& sv = service();
  if (!sv.running) {
    set_error(error, CAMOVERLAY_ERROR_NOT_INITIALIZED, "the overlay service is not initialized");
    return;
  }
  if (sv.overlays.erase(overlay_id) == 0) set_error(error, CAMOVERLAY_ERROR_NO_SUCH_OVERLAY, "no such overlay");
}

// Safe to repeat on a stopped service, as each step copes with empty state. It must not run inside
// a redraw, where composite_stream still holds references to the streams cleared here.
void camoverlay_cleanup(void) {
  Service& sv = service();
  sv.overlays.clear();
  sv.streams.clear();
  sv.snapshot = Stream{};
  sv.snapshot_wanted = false;
  sv.pending.clear();
  // Without this the queued announcement would still fire after the service has stopped.
  if (sv.notify_source) g_source_remove(sv.notify_source);
  sv.notify_source = 0;
  if (sv.encoder) tjDestroy(sv.encoder);
  sv.encoder = nullptr;
  std::memset(&sv.settings, 0, sizeof sv.settings);
  sv.running = false;
}

namespace camplatform::overlay_frames {

std::vector<StreamInfo> streams() {
  std::vector<StreamInfo> out;
  Service& sv = service();
  if (!sv.running) return out;
  for (const auto& s : sv.streams) out.push_back(s.info);
  return out;
}

// The resolution is the text before rotation, such as "800x450". When streams share a size but
// differ in rotation, the first in the list is returned.
bool find_stream(const std::string& resolution, StreamInfo& out) {
  Service& sv = service();
  if (!sv.running) return false;
  for (const auto& s : sv.streams) {
    if (s.info.resolution == resolution) {
      out = s.info;
      return true;
    }
  }
  return false;
}

bool latest_jpeg(int index, Picture& out) {
  Stream* st = stream_at(index);
  if (!st || !st->picture || !encode(*st)) return false;
  out.jpeg = st->jpeg;
  out.sequence = st->sequence;
  out.time_us = st->time_us;
  out.width = st->info.picture_width;
  out.height = st->info.picture_height;
  out.has_video = st->has_video;
  return true;
}

// Only records the wish: nothing is drawn until the next camoverlay_redraw. On a stopped service
// the request is dropped.
void want_anonymized_picture() {
  Service& sv = service();
  if (sv.running) sv.snapshot_wanted = true;
}

// Takes the most recent anonymized picture that has video, from the streams or the snapshot, and
// encodes it at most max_width wide. The result is not cached, so each call scales and compresses
// again.
bool latest_anonymized_jpeg(int max_width, Picture& out) {
  Service& sv = service();
  if (!sv.running || max_width <= 0) return false;
  const Stream* best = nullptr;
  for (const auto& s : sv.streams)
    if (s.picture && s.anonymized && s.has_video && (!best || s.time_us > best->time_us)) best = &s;
  const Stream& shot = sv.snapshot;
  if (shot.picture && shot.anonymized && shot.has_video && (!best || shot.time_us > best->time_us)) best = &shot;
  if (!best) return false;
  const int pw = best->info.picture_width, ph = best->info.picture_height;
  const int w = std::min(max_width, pw);
  // Keeps the proportions and never enlarges: 800 x 450 with a limit of 400 gives 400 x 225. The
  // lower bound of 1 guards very flat pictures, whose height could round to 0.
  const int h = std::max(1, static_cast<int>(std::lround(static_cast<double>(ph) * w / pw)));
  SurfacePtr small(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
  if (cairo_surface_status(small.get()) != CAIRO_STATUS_SUCCESS) return false;
  cairo_t* cr = cairo_create(small.get());
  cairo_scale(cr, static_cast<double>(w) / pw, static_cast<double>(h) / ph);
  cairo_set_source_surface(cr, best->picture.get(), 0, 0);
  // The filter belongs to the source pattern, so it can only be set after the source surface has
  // been.
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(small.get());
  if (!sv.encoder) sv.encoder = tjInitCompress();
  if (!sv.encoder) return false;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  if (tjCompress2(sv.encoder, cairo_image_surface_get_data(small.get()), w, cairo_image_surface_get_stride(small.get()),
                  h, TJPF_BGRX, &jpeg, &size, TJSAMP_420, sv.jpeg_quality, TJFLAG_FASTDCT) != 0) {
    syslog(LOG_ERR, "camoverlay: encoding the anonymized picture failed: %s", tjGetErrorStr2(sv.encoder));
    tjFree(jpeg);
    return false;
  }
  out.jpeg = std::make_shared<const std::vector<std::uint8_t>>(jpeg, jpeg + size);
  tjFree(jpeg);
  out.sequence = best->sequence;
  out.time_us = best->time_us;
  out.width = w;
  out.height = h;
  out.has_video = true;
  return true;
}

bool latest_jpeg(const std::string& resolution, Picture& out) {
  StreamInfo info;
  return find_stream(resolution, info) && latest_jpeg(info.index, out);
}

// 0 means either an unknown stream or one not yet composited, as the first picture has sequence 1.
std::uint64_t latest_sequence(int index) {
  Stream* st = stream_at(index);
  return st ? st->sequence : 0;
}

// Works before camoverlay_init as well. Handles count up from 1, and the listener is called from
// the main loop rather than from within the redraw.
unsigned add_listener(Listener listener) {
  Service& sv = service();
  const unsigned h = sv.next_listener++;
  sv.listeners[h] = std::move(listener);
  return h;
}

void remove_listener(unsigned handle) { service().listeners.erase(handle); }

// Applies from the next encoding on; a JPEG already cached for a stream keeps its old quality
// until that stream is redrawn.
void set_jpeg_quality(int quality) { service().jpeg_quality = std::clamp(quality, 1, 100); }

}  // namespace camplatform::overlay_frames
