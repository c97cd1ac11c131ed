/*
 * Turns a configured video source into I420 frames stamped with one continuous source time, using
 * a GStreamer pipeline that ends in an appsink. For a live source a supervisor thread opens,
 * watches and reopens the pipeline, while GStreamer's streaming thread stores the newest frame for
 * readers. A synchronous source has no thread: the reading call itself pulls frames until the next
 * one lies ahead of the simulated clock. Both modes share the pipeline builder, the timestamp
 * arithmetic and the rewind, and readers see the results under m_mu. A registry of weak pointers
 * lets the users of a channel share one source, which closes when the last lets go.
 */
#include "platform/video/channel_source.h"

#include <gst/app/gstappsink.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>

#include "platform/clock/cam_clock.h"
#include "platform/device/room_cpus.h"

namespace camplatform::video {
namespace {

constexpr gint64 kSecond = G_USEC_PER_SEC;
// Waits between failed openings double from here up to kRetryMaxUs: 0.5, 1, 2, 4, then 5 s each
// time, until a frame arrives.
constexpr gint64 kRetryFirstUs = kSecond / 2;
constexpr gint64 kRetryMaxUs = 5 * kSecond;
constexpr gint64 kStallUs = 5 * kSecond;
// Real time, not simulated time; a reader in synchronous mode holds m_mu while it waits this long.
constexpr GstClockTime kSyncPullTimeout = 10 * GST_SECOND;

// Lock order: acquire() holds this mutex while a constructor may take m_mu, so never take it with
// m_mu held.
std::mutex g_registry_mutex;
std::map<unsigned, std::weak_ptr<ChannelSource>>& registry() {
  static std::map<unsigned, std::weak_ptr<ChannelSource>> r;
  return r;
}

bool gst_ready(std::string* error) {
  // Initialisation runs once for the process. A failure is kept in init_error and reported again
  // to each later caller, not retried; an empty text means success.
  static std::once_flag once;
  static std::string init_error;
  std::call_once(once, [] {
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
      init_error = std::string("GStreamer cannot start: ") + (err ? err->message : "unknown error");
      g_clear_error(&err);
    }
  });
  if (!init_error.empty() && error) *error = init_error;
  return init_error.empty();
}

GstElement* make(const char* factory, std::string* missing) {
  GstElement* e = gst_element_factory_make(factory, nullptr);
  // Only the first missing name is kept, so the builder can create all its elements and check once
  // at the end.
  if (!e && missing->empty()) *missing = factory;
  return e;
}

// Identity of a file: device, inode, size and change time.
std::string file_identity(const std::string& path) {
  struct stat st;
  // An empty identity means that stat failed; may_reopen() takes it as "no file to play yet".
  if (stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// A decoder that decodes in threads of its own (libav's "max-threads")
// gets as many as the room has CPUs, at most kDecodeThreads. Left to itself
// it takes one a CPU of the machine, whatever share of the machine the room
// has, each thread holding about 7 MB (a frame and an allocator arena of
// its own); one thread decodes a camera stream several times faster than
// it plays.
constexpr int kDecodeThreads = 2;

void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer) {
  // Called for elements of every kind, so the property is looked up before it is set. With
  // room_cpus() at 1 the decoder gets 1 thread, at 8 it gets 2.
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), "max-threads");
  if (spec && G_PARAM_SPEC_VALUE_TYPE(spec) == G_TYPE_INT)
    g_object_set(element, "max-threads", std::min(room_cpus(), kDecodeThreads), nullptr);
}

// decodebin / uridecodebin: the video pad goes to the converter, any other
// pad (audio, subtitles) to a sink that discards it.
void on_pad_added(GstElement* element, GstPad* pad, gpointer user_data) {
  GstElement* convert = GST_ELEMENT(user_data);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  // A new pad may have no negotiated caps yet; then the formats it could deliver decide.
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  bool video = false;
  if (caps && gst_caps_get_size(caps) > 0) {
    const gchar* name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
    video = g_str_has_prefix(name, "video/x-raw");
  }
  if (caps) gst_caps_unref(caps);
  GstPad* sinkpad = gst_element_get_static_pad(convert, "sink");
  // Only the first raw video pad gets the converter. A second video track finds the sink pad
  // linked and is discarded like audio.
  if (video && !gst_pad_is_linked(sinkpad)) {
    gst_pad_link(pad, sinkpad);
  } else {
    GstElement* bin = GST_ELEMENT(gst_element_get_parent(element));
    GstElement* discard = gst_element_factory_make("fakesink", nullptr);
    if (bin && discard) {
      // The discarding sink neither waits for the clock nor holds up the pipeline's state change
      // until data reaches it.
      g_object_set(discard, "sync", FALSE, "async", FALSE, nullptr);
      gst_bin_add(GST_BIN(bin), discard);
      // The pipeline is already starting or running, and an element added now does not follow its
      // state by itself.
      gst_element_sync_state_with_parent(discard);
      GstPad* dpad = gst_element_get_static_pad(discard, "sink");
      gst_pad_link(pad, dpad);
      gst_object_unref(dpad);
    } else if (discard) {
      gst_object_unref(discard);
    }
    if (bin) gst_object_unref(bin);
  }
  gst_object_unref(sinkpad);
}

GstFlowReturn on_new_sample(GstAppSink* sink, gpointer self) {
  // Runs in GStreamer's streaming thread. The pulled sample belongs to this call and is handed on
  // to DecodedFrame::take, which releases it. OK is returned even for an unusable picture, so that
  // one bad frame does not stop the stream.
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample) static_cast<ChannelSource*>(self)->on_live_sample(sample);
  return GST_FLOW_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
DecodedFrame::~DecodedFrame() {
  // The mapping points into the buffer's memory, so it is undone before the reference goes. The
  // flags let a frame whose take() failed be destroyed too.
  if (m_mapped) gst_video_frame_unmap(&m_frame);
  if (m_buffer) gst_buffer_unref(m_buffer);
}

// Call it once per frame: a second call would overwrite the buffer and mapping without releasing
// the first ones.
bool DecodedFrame::take(GstSample* sample) {
  // Keeps the buffer, not the sample: appsink reuses its sample object.
  GstCaps* caps = gst_sample_get_caps(sample);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstVideoInfo info;
  bool ok = caps && buffer && gst_video_info_from_caps(&info, caps) &&
            GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_I420;
  if (ok) {
    // The range as the caps state it: GstVideoInfo replaces a partly unknown
    // colorimetry ("1:0:0:0", full range with no matrix) by the default of
    // the picture size, which would lose the full-range flag.
    const gchar* colorimetry = gst_structure_get_string(gst_caps_get_structure(caps, 0), "colorimetry");
    GstVideoColorimetry stated;
    // Without a colorimetry in the caps the range GStreamer derived counts; a text that cannot be
    // parsed counts as not full range.
    m_fullRange = colorimetry ? gst_video_colorimetry_from_string(&stated, colorimetry) &&
                                    stated.range == GST_VIDEO_COLOR_RANGE_0_255
                              : info.colorimetry.range == GST_VIDEO_COLOR_RANGE_0_255;
    m_buffer = gst_buffer_ref(buffer);
    m_mapped = gst_video_frame_map(&m_frame, &info, m_buffer, GST_MAP_READ);
    ok = m_mapped;
  }
  // Released on success and failure alike, since the caller has given the sample away. The caps
  // and the buffer pointer borrowed from it must not be used afterwards without a reference of
  // their own.
  gst_sample_unref(sample);
  return ok;
}

I420View DecodedFrame::view() const {
  I420View v;
  // The planes are borrowed from the mapping and stay valid only as long as this frame lives, so
  // whoever uses a view must keep its FramePtr. Without a mapping the view is a default one.
  if (!m_mapped) return v;
  auto* f = const_cast<GstVideoFrame*>(&m_frame);
  v.y = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(f, 0));
  v.u = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(f, 1));
  v.v = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(f, 2));
  v.stride_y = GST_VIDEO_FRAME_PLANE_STRIDE(f, 0);
  v.stride_u = GST_VIDEO_FRAME_PLANE_STRIDE(f, 1);
  v.stride_v = GST_VIDEO_FRAME_PLANE_STRIDE(f, 2);
  v.width = GST_VIDEO_FRAME_WIDTH(f);
  v.height = GST_VIDEO_FRAME_HEIGHT(f);
  v.par_n = GST_VIDEO_INFO_PAR_N(&m_frame.info);
  v.par_d = GST_VIDEO_INFO_PAR_D(&m_frame.info);
  v.full_range = m_fullRange;
  return v;
}

// ---------------------------------------------------------------------------
std::shared_ptr<ChannelSource> ChannelSource::acquire(unsigned channel, gint64 first_frame_wait_us) {
  std::shared_ptr<ChannelSource> source;
  bool created = false;
  {
    // Held through the creation, so that two callers arriving together get one source. For a
    // synchronous source this includes opening the pipeline and pulling the first frame.
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    auto& slot = registry()[channel];
    source = slot.lock();
    if (!source) {
      const VideoSourceProfile& profile = device_profile_or_exit().video;
      // A camera device or a URI cannot be stepped by a simulated clock and stays live even when
      // the clock is simulated.
      const bool replayable = profile.kind == "file" || profile.kind == "images" || profile.kind == "test";
      source = std::make_shared<ChannelSource>(channel, profile, cam_clock_is_simulated() && replayable);
      slot = source;
      created = true;
    }
  }
  // Waits after the registry lock is released, so other channels are not held up. Only the
  // creating caller waits; a second one may get a source that has no frame yet.
  if (created && !source->m_sync) source->wait_first_frame(first_frame_wait_us);
  return source;
}

std::shared_ptr<ChannelSource> ChannelSource::find(unsigned channel) {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  auto it = registry().find(channel);
  // A slot whose source has already gone gives null too.
  return it == registry().end() ? nullptr : it->second.lock();
}

ChannelSource::ChannelSource(unsigned channel, const VideoSourceProfile& profile, bool synchronous)
    : m_channel(channel), m_profile(profile), m_sync(synchronous) {
  // Images and the test pattern run at the profile's rate, or 10 when it gives none. For other
  // kinds 0 means unknown until frame_from_sample() reads a rate from the caps.
  m_fps = m_profile.kind == "images" || m_profile.kind == "test" ? (m_profile.framerate > 0 ? m_profile.framerate : 10)
                                                                  : 0.0;
  if (m_sync) {
    // Source time 0 is this moment of the simulated clock; current_sync() measures against it.
    m_startMono = cam_clock_monotonic_us();
    std::lock_guard<std::mutex> lock(m_mu);
    std::string why;
    if (open_pipeline(&why)) {
      m_latest = pull_sync(&why);
      if (!m_latest) {
        // pull_sync() reports the end only through m_reachedEnd and leaves the reason unset, so
        // the text is made here.
        if (m_reachedEnd) why = "the video source (" + describe() + ") holds no frames";
        close_pipeline();
      }
    }
    if (!m_latest) {
      m_error = why;
      m_reachedEnd = false;  // tried again on the next read
      syslog(LOG_WARNING, "vidstream: channel %u has no video: %s", m_channel, why.c_str());
    } else if (m_pipeline) {
      gint64 dur = 0;
      // GStreamer counts in nanoseconds. The length is asked after the first frame, when the
      // stream's headers have been read, and stays unset if unknown.
      if (gst_element_query_duration(m_pipeline, GST_FORMAT_TIME, &dur) && dur > 0) m_durationUs = dur / 1000;
    }
  } else {
    // Started in the constructor's body, when all members exist; the destructor joins the thread
    // before they go.
    m_thread = std::thread([this] { supervise(); });
  }
}

ChannelSource::~ChannelSource() {
  if (m_thread.joinable()) {
    {
      std::lock_guard<std::mutex> lock(m_mu);
      // Set under m_mu because supervise() checks the flag and starts its wait under the same
      // lock; the notification cannot fall between the two.
      m_stop = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }
  // A live source's supervisor has closed the pipeline by now, so this does work only for a
  // synchronous one.
  close_pipeline();
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  auto it = registry().find(m_channel);
  // The slot is erased only if expired: a newer source may have taken the channel during this
  // shutdown, and a source made by probe_file_duration_us() was never registered, yet shares the
  // number 0.
  if (it != registry().end() && it->second.expired()) registry().erase(it);
}

std::string ChannelSource::describe() const {
  if (m_profile.kind == "test") return "test pattern";
  return m_profile.kind + " " + m_profile.location;
}

bool ChannelSource::loops() const {
  return m_profile.loop && (m_profile.kind == "file" || m_profile.kind == "images");
}

// On failure m_pipeline is null and *error holds the reason. The synchronous callers hold m_mu;
// the supervisor must not, since the streaming thread it starts takes that lock for each frame.
bool ChannelSource::open_pipeline(std::string* error) {
  if (!gst_ready(error)) return false;
  const std::string& kind = m_profile.kind;
  // Checked ahead of GStreamer so that the message can carry the system's own reason.
  if (kind == "file" && access(m_profile.location.c_str(), R_OK) != 0) {
    *error = "the video source (" + describe() + ") cannot be read: " + std::strerror(errno);
    return false;
  }
  std::string missing;
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* convert = make("videoconvert", &missing);
  GstElement* filter = make("capsfilter", &missing);
  GstElement* sink = make("appsink", &missing);
  GstElement* src = nullptr;
  GstElement* decode = nullptr;  // element with dynamic video pads
  GstElement* testcaps = nullptr;
  if (kind == "file") {
    src = make("filesrc", &missing);
    decode = make("decodebin", &missing);
    if (src) g_object_set(src, "location", m_profile.location.c_str(), nullptr);
  } else if (kind == "images") {
    src = make("imagesequencesrc", &missing);
    decode = make("decodebin", &missing);
    if (src) {
      GValue fps = G_VALUE_INIT;
      g_value_init(&fps, GST_TYPE_FRACTION);
      // Still images carry no timing of their own; this rate spaces their timestamps, 100 ms apart
      // at 10 frames per second.
      gst_value_set_fraction(&fps, static_cast<int>(m_fps), 1);
      g_object_set_property(G_OBJECT(src), "framerate", &fps);
      g_value_unset(&fps);
      g_object_set(src, "location", m_profile.location.c_str(), nullptr);
    }
  } else if (kind == "v4l2") {
    src = make("v4l2src", &missing);
    decode = make("decodebin", &missing);
    if (src) g_object_set(src, "device", m_profile.location.c_str(), nullptr);
  } else if (kind == "uri") {
    // This element brings its own source, so src stays null and nothing is linked in front of it.
    decode = make("uridecodebin", &missing);
    if (decode) g_object_set(decode, "uri", m_profile.location.c_str(), nullptr);
  } else {  // test pattern
    src = make("videotestsrc", &missing);
    testcaps = make("capsfilter", &missing);
    // A live test source would pace itself by the real clock; in synchronous mode it must deliver
    // as fast as it is pulled.
    if (src) g_object_set(src, "is-live", m_sync ? FALSE : TRUE, "horizontal-speed", 4, nullptr);
    if (testcaps) {
      GstCaps* c = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, 1280, "height", G_TYPE_INT, 720,
                                       "framerate", GST_TYPE_FRACTION, static_cast<int>(m_fps), 1, nullptr);
      g_object_set(testcaps, "caps", c, nullptr);
      gst_caps_unref(c);
    }
  }
  // For use before the elements join the pipeline: each still has its floating reference, which is
  // sunk and dropped here. Once they are added, releasing the pipeline releases them as well.
  auto drop_all = [&] {
    for (GstElement* e : {convert, filter, sink, src, decode, testcaps})
      if (e) gst_object_unref(gst_object_ref_sink(e));
    gst_object_unref(pipeline);
  };
  if (!missing.empty()) {
    *error = "the GStreamer element \"" + missing + "\" is not installed";
    drop_all();
    return false;
  }
  GstCaps* i420 = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", nullptr);
  g_object_set(filter, "caps", i420, nullptr);
  gst_caps_unref(i420);
  // Live files and images are paced by the pipeline clock, or they would play as fast as they
  // decode; other sources keep their own pace. Live mode holds one picture and drops older ones.
  // Synchronous mode drops none: the decoder blocks when two are queued, so frames arrive complete
  // and in order.
  g_object_set(sink, "sync", (!m_sync && (kind == "file" || kind == "images")) ? TRUE : FALSE, "max-buffers",
               m_sync ? 2u : 1u, "drop", m_sync ? FALSE : TRUE, "enable-last-sample", FALSE, "qos", FALSE, nullptr);
  if (!m_sync) {
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = on_new_sample;
    // The callback gets a bare pointer to this object, so the pipeline must be stopped before the
    // object goes, as the destructor does.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
  }
  gst_bin_add_many(GST_BIN(pipeline), convert, filter, sink, nullptr);
  if (src) gst_bin_add(GST_BIN(pipeline), src);
  if (decode) gst_bin_add(GST_BIN(pipeline), decode);
  if (testcaps) gst_bin_add(GST_BIN(pipeline), testcaps);
  bool linked = gst_element_link_many(convert, filter, sink, nullptr);
  if (decode) {
    if (src) linked = linked && gst_element_link(src, decode);
    // The decoder has no output pad until it has recognised the stream; on_pad_added() completes
    // the link then.
    g_signal_connect(decode, "pad-added", G_CALLBACK(on_pad_added), convert);
  } else {
    linked = linked && gst_element_link_many(src, testcaps, convert, nullptr);
  }
  if (!linked) {
    *error = "the video pipeline for " + describe() + " cannot be linked";
    gst_object_unref(pipeline);
    return false;
  }
  // Decoders appear later and nested inside the decode element, hence the signal for elements at
  // any depth. It is connected before the start so that none is missed.
  g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(on_element_added), nullptr);
  m_pipeline = pipeline;
  m_sink = sink;
  // Reset before the pipeline starts, because the streaming thread uses both as soon as frames
  // flow.
  m_passFirstPts = -1;
  m_framesThisPass = 0;
  // Only an immediate refusal shows here. Later trouble arrives as a message on the bus, for
  // supervise() or pull_sync() to read.
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    std::string why = bus_error();
    *error = "the video source (" + describe() + ") cannot be opened" + (why.empty() ? "" : ": " + why);
    close_pipeline();
    return false;
  }
  return true;
}

void ChannelSource::close_pipeline() {
  if (!m_pipeline) return;
  // Stopping waits for the streaming thread, which may itself be waiting for m_mu in
  // on_live_sample(). A live source must therefore not hold m_mu here.
  gst_element_set_state(m_pipeline, GST_STATE_NULL);
  gst_object_unref(m_pipeline);
  m_pipeline = nullptr;
  m_sink = nullptr;
}

std::string ChannelSource::bus_error() {
  if (!m_pipeline) return "";
  GstBus* bus = gst_element_get_bus(m_pipeline);
  std::string text;
  // Takes what is queued without waiting. The first error is kept as the likely cause and the rest
  // are removed, so that none is reported later as new.
  while (GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    if (text.empty()) {
      GError* err = nullptr;
      gst_message_parse_error(msg, &err, nullptr);
      text = err ? err->message : "unknown error";
      g_clear_error(&err);
    }
    gst_message_unref(msg);
  }
  gst_object_unref(bus);
  return text;
}

bool ChannelSource::seek_to_start() {
  if (!m_pipeline) return false;
  {
    // The synchronous callers already hold m_mu, which cannot be locked twice; the live supervisor
    // does not hold it. The block ends before the flushing seek because the streaming thread needs
    // the lock.
    std::unique_lock<std::mutex> lock(m_mu, std::defer_lock);
    if (!m_sync) lock.lock();
    // The next pass begins where the newest frame ended, so source time runs on: after a clip of
    // 10 s its first frame comes again at 10,000,000 us.
    m_offsetUs = m_lastEndUs;
    m_passFirstPts = -1;
    m_framesThisPass = 0;
  }
  return gst_element_seek_simple(m_pipeline, GST_FORMAT_TIME,
                                 static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), 0);
}

FramePtr ChannelSource::frame_from_sample(GstSample* sample) {
  auto frame = std::make_shared<DecodedFrame>();
  GstBuffer* sample_buffer = gst_sample_get_buffer(sample);
  // An own reference, because take() releases the sample and the timestamps are read after that.
  GstBuffer* buffer = sample_buffer ? gst_buffer_ref(sample_buffer) : nullptr;
  if (m_fps <= 0.0) {
    GstVideoInfo info;
    GstCaps* caps = gst_sample_get_caps(sample);
    // Read from the first caps that state a rate and then kept; 30000/1001 gives about 29.97. A
    // variable rate has a numerator of 0 and leaves it unknown.
    if (caps && gst_video_info_from_caps(&info, caps) && info.fps_n > 0 && info.fps_d > 0)
      m_fps = static_cast<double>(info.fps_n) / info.fps_d;
  }
  // take() stands first so that the sample is released even when it has no buffer.
  if (!frame->take(sample) || !buffer) {
    if (buffer) gst_buffer_unref(buffer);
    return nullptr;
  }
  gst_buffer_unref(buffer);  // the frame holds its own reference
  const I420View v = frame->view();
  m_width = v.width;
  m_height = v.height;
  const gint64 frame_us = m_fps > 0.0 ? static_cast<gint64>(std::llround(1e6 / m_fps)) : 0;
  gint64 pts_us;
  if (GST_BUFFER_PTS_IS_VALID(buffer)) {
    const gint64 pts = static_cast<gint64>(GST_BUFFER_PTS(buffer));
    if (m_passFirstPts < 0) m_passFirstPts = pts;
    // Timestamps count from the first frame of the pass. With an offset of 10,000,000 us, a first
    // PTS of 2.00 s and this one at 2.04 s, the frame gets 10,040,000 us.
    pts_us = m_offsetUs + (pts - m_passFirstPts) / 1000;
  } else {
    pts_us = m_framesThisPass == 0 ? m_offsetUs : m_lastEndUs;
  }
  const gint64 dur_us = GST_BUFFER_DURATION_IS_VALID(buffer)
                            ? static_cast<gint64>(GST_BUFFER_DURATION(buffer)) / 1000
                            : frame_us;
  frame->pts_us = pts_us;
  // Runs on through rewinds and reopenings, so a number is not used twice within a source.
  frame->seq = ++m_seq;
  // At least 1 us long, so that frames of unknown duration still move time forward; the maximum
  // keeps a frame with an earlier timestamp from moving the end back.
  m_lastEndUs = std::max(m_lastEndUs, pts_us + std::max<gint64>(dur_us, 1));
  ++m_framesThisPass;
  return frame;
}

FramePtr ChannelSource::current(std::string* why) {
  // In synchronous mode the call itself advances the source and may block while decoding; in live
  // mode it only hands out what the streaming thread stored. Both write *why without a null check.
  if (m_sync) {
    std::lock_guard<std::mutex> lock(m_mu);
    return current_sync(why);
  }
  std::lock_guard<std::mutex> lock(m_mu);
  if (m_latest) return m_latest;
  *why = m_error.empty() ? "no frame from the video source (" + describe() + ") yet" : m_error;
  return nullptr;
}

double ChannelSource::framerate() {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_fps;
}

SourceStatus ChannelSource::status() {
  std::lock_guard<std::mutex> lock(m_mu);
  SourceStatus s;
  // True for any existing source, even one that has lost its video; frames tells whether a picture
  // is there.
  s.open = true;
  s.synchronous = m_sync;
  s.frames = m_latest != nullptr;
  s.duration_us = m_durationUs;
  s.reached_end = m_reachedEnd;
  s.position_us = m_latest ? m_latest->pts_us : -1;
  s.frame_count = m_latest ? m_latest->seq : 0;
  s.width = m_width;
  s.height = m_height;
  s.framerate = m_fps;
  s.error = m_latest ? "" : m_error;
  return s;
}

// ---------------------------------------------------------------------------
// Live

void ChannelSource::on_live_sample(GstSample* sample) {
  bool back = false;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    FramePtr frame = frame_from_sample(sample);
    // The previous picture stays and m_lastFrameMono is not renewed, so a run of unusable samples
    // ends as a stall in supervise().
    if (!frame) return;
    m_latest = std::move(frame);
    // The real clock even when the program's clock is simulated, since supervise() compares it
    // with real time.
    m_lastFrameMono = g_get_monotonic_time();
    m_error.clear();
    m_reachedEnd = false;
    back = m_lost;
    m_lost = false;
    m_everOpened = true;
  }
  if (back) syslog(LOG_INFO, "vidstream: channel %u video is back (%s)", m_channel, describe().c_str());
  m_cv.notify_all();
}

void ChannelSource::fail(const std::string& why) {
  bool log = false;
  {
    // Called once the pipeline is closed: a sample still under way could otherwise restore
    // m_latest and clear the loss. Dropping the frame makes readers get the reason instead of an
    // old picture.
    std::lock_guard<std::mutex> lock(m_mu);
    m_latest.reset();
    // Repeated retries with the same reason are logged once; a new reason is logged again.
    log = !m_lost || m_error != why;
    m_error = why;
    m_lost = true;
  }
  if (log) syslog(LOG_WARNING, "vidstream: channel %u has no video: %s", m_channel, why.c_str());
  m_cv.notify_all();
}

bool ChannelSource::may_reopen() {
  // Only a file that has ended is held back: it plays again once its identity changes, so a
  // finished recording does not restart by itself. While the file is missing the answer stays no.
  if (m_endedIdentity.empty()) return true;
  const std::string now = file_identity(m_profile.location);
  if (now.empty() || now == m_endedIdentity) return false;
  m_endedIdentity.clear();
  return true;
}

void ChannelSource::wait_first_frame(gint64 timeout_us) {
  std::unique_lock<std::mutex> lock(m_mu);
  // A loss or the stop ends the wait early as well. Nothing is returned; the caller learns from
  // current() whether there is a frame.
  m_cv.wait_for(lock, std::chrono::microseconds(timeout_us), [this] { return m_latest || m_lost || m_stop; });
}

void ChannelSource::supervise() {
  // While it runs, only this thread opens, uses and closes m_pipeline, so it reads that pointer
  // without m_mu; the lock is for what readers and the streaming thread share.
  gint64 next_attempt = 0;
  gint64 backoff = kRetryFirstUs;
  gint64 opened_at = 0;
  bool duration_asked = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_mu);
      if (m_stop) break;
      if (!m_pipeline) {
        const gint64 now = g_get_monotonic_time();
        if (now < next_attempt) {
          // Sleeps in slices of at most 200 ms and goes round again, so a wake-up for another
          // reason only repeats the checks.
          m_cv.wait_for(lock, std::chrono::microseconds(std::min<gint64>(next_attempt - now, kSecond / 5)));
          continue;
        }
      }
    }
    const gint64 now = g_get_monotonic_time();
    if (!m_pipeline) {
      if (!may_reopen()) {
        next_attempt = now + kSecond / 2;
        continue;
      }
      std::string why;
      {
        std::lock_guard<std::mutex> lock(m_mu);
        // The reopened source continues at the end of the last frame; the outage takes no source
        // time. If that frame ended at 8,000,000 us, the next one starts there even after 30 s
        // without video.
        m_offsetUs = m_lastEndUs;
      }
      if (!open_pipeline(&why)) {
        fail(why);
        next_attempt = now + backoff;
        backoff = std::min(backoff * 2, kRetryMaxUs);
      } else {
        // Taken before the pipeline was opened, so a frame that arrived during the opening already
        // counts as newer.
        opened_at = now;
        duration_asked = false;
      }
      continue;
    }
    GstBus* bus = gst_element_get_bus(m_pipeline);
    // The 100 ms limit also sets how soon a stop or a stall is noticed.
    GstMessage* msg = gst_bus_timed_pop_filtered(bus, 100 * GST_MSECOND,
                                                 static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    gst_object_unref(bus);
    gint64 last_frame;
    gint64 stall_us;
    {
      std::lock_guard<std::mutex> lock(m_mu);
      last_frame = m_lastFrameMono;
      // Slow sources get three frame periods: 6 s at 0.5 frames per second, while 25 frames per
      // second keeps the 5 s minimum.
      stall_us = std::max<gint64>(kStallUs, m_fps > 0.0 ? static_cast<gint64>(3e6 / m_fps) : 0);
    }
    // Only a frame from this opening resets the wait; a source that opens but delivers nothing
    // keeps being retried more slowly.
    if (last_frame > opened_at) {
      backoff = kRetryFirstUs;
      if (!duration_asked) {
        duration_asked = true;
        gint64 dur = 0;
        if (gst_element_query_duration(m_pipeline, GST_FORMAT_TIME, &dur) && dur > 0) {
          std::lock_guard<std::mutex> lock(m_mu);
          m_durationUs = dur / 1000;
        }
      }
    }
    const gint64 t = g_get_monotonic_time();
    if (msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
      GError* err = nullptr;
      gst_message_parse_error(msg, &err, nullptr);
      const std::string text = err ? err->message : "unknown error";
      g_clear_error(&err);
      close_pipeline();
      fail("the video source (" + describe() + ") failed: " + text);
      next_attempt = t + backoff;
      backoff = std::min(backoff * 2, kRetryMaxUs);
    } else if (msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS) {
      if (loops() && seek_to_start()) {
        // plays on from the start
      } else {
        close_pipeline();
        if (m_profile.kind == "file") {
          m_endedIdentity = file_identity(m_profile.location);
          // No real identity equals this word, so a file that vanished at its end plays as soon as
          // one appears at the path.
          if (m_endedIdentity.empty()) m_endedIdentity = "gone";
        }
        fail("the video source (" + describe() + ") ended");
        {
          std::lock_guard<std::mutex> lock(m_mu);
          m_reachedEnd = true;
        }
        // An end is no failure, so the wait does not grow.
        next_attempt = t + kRetryFirstUs;
      }
    } else if (t - std::max(last_frame, opened_at) > stall_us) {
      // Silence counts from the newest frame or the opening, whichever is later, so a reopened
      // source gets the full time to deliver.
      close_pipeline();
      fail("no frame from the video source (" + describe() + ") for 5 seconds");
      next_attempt = t + backoff;
      backoff = std::min(backoff * 2, kRetryMaxUs);
    }
    if (msg) gst_message_unref(msg);
  }
  close_pipeline();
}

// ---------------------------------------------------------------------------
// Synchronous (simulated clock)

FramePtr ChannelSource::pull_sync(std::string* why) {
  // Gives a frame, or null with *why set on a failure, or null with m_reachedEnd set at the end.
  // The second round fetches the first frame after a rewind.
  for (int pass = 0; pass < 2; ++pass) {
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(m_sink), kSyncPullTimeout);
    if (sample) {
      FramePtr frame = frame_from_sample(sample);
      if (frame) return frame;
      *why = "the video source (" + describe() + ") delivered a picture that cannot be read";
      return nullptr;
    }
    if (gst_app_sink_is_eos(GST_APP_SINK(m_sink))) {
      // A pass that gave no frame is not rewound, since another would be just as empty.
      if (loops() && m_framesThisPass > 0 && seek_to_start()) continue;
      m_reachedEnd = true;
      return nullptr;
    }
    const std::string err = bus_error();
    *why = "the video source (" + describe() + ") failed: " + (err.empty() ? "no frame within 10 seconds" : err);
    return nullptr;
  }
  m_reachedEnd = true;
  return nullptr;
}

FramePtr ChannelSource::current_sync(std::string* why) {
  if (!m_pipeline && !m_reachedEnd) {
    // Lost earlier (or never opened): try again, continuing at the present time.
    std::string err;
    // Source time jumps to the present. For a source created at 100 s and retried at 160 s the
    // first frame gets 60,000,000 us and is due at once; otherwise the loop below would decode a
    // minute of video to catch up.
    m_offsetUs = cam_clock_monotonic_us() - m_startMono;
    m_lastEndUs = m_offsetUs;
    if (!open_pipeline(&err)) {
      m_error = err;
      *why = err;
      return nullptr;
    }
    m_latest = pull_sync(&err);
    if (!m_latest) {
      close_pipeline();
      m_error = m_reachedEnd ? "the video source (" + describe() + ") holds no frames" : err;
      // Cleared so that the next read tries again; the reopening above is skipped while it is set.
      m_reachedEnd = false;
      *why = m_error;
      return nullptr;
    }
    m_error.clear();
    syslog(LOG_INFO, "vidstream: channel %u video is back (%s)", m_channel, describe().c_str());
  }
  if (!m_latest) {
    *why = m_error.empty() ? "no frame from the video source (" + describe() + ")" : m_error;
    return nullptr;
  }
  const gint64 t = cam_clock_monotonic_us() - m_startMono;
  // Moves on to the last frame due at t, keeping the one after it in m_next. With frames at 0,
  // 100,000 and 200,000 us and t at 150,000, the second is delivered and the third waits. A
  // further read at the same t pulls nothing.
  while (!m_reachedEnd || m_next) {
    if (!m_next) {
      std::string err;
      m_next = pull_sync(&err);
      if (!m_next) {
        // After the end the last picture stays the current one.
        if (m_reachedEnd) break;
        // With the pipeline gone and no end reached, the next read reopens the source.
        close_pipeline();
        m_latest.reset();
        m_error = err;
        syslog(LOG_WARNING, "vidstream: channel %u has no video: %s", m_channel, err.c_str());
        *why = err;
        return nullptr;
      }
    }
    if (m_next->pts_us > t) break;
    m_latest = std::move(m_next);
    m_next.reset();
  }
  return m_latest;
}

// ---------------------------------------------------------------------------
SourceStatus source_status(unsigned channel) {
  auto source = ChannelSource::find(channel);
  // Asking for the status does not open a source; without one the answer is a default status.
  if (!source) return SourceStatus{};
  return source->status();
}

std::optional<gint64> probe_file_duration_us(const std::string& path, std::string* error) {
  std::string err;
  if (!gst_ready(&err)) {
    if (error) *error = err;
    return std::nullopt;
  }
  if (access(path.c_str(), R_OK) != 0) {
    if (error) *error = path + " cannot be read: " + std::strerror(errno);
    return std::nullopt;
  }
  VideoSourceProfile p;
  p.kind = "file";
  p.location = path;
  p.loop = false;
  // A private synchronous source, outside the registry. Its constructor decodes one frame and asks
  // the length, so a file without a readable picture fails here even if its container states a
  // duration.
  ChannelSource probe(0, p, true);
  SourceStatus s = probe.status();
  if (!s.frames) {
    if (error) *error = s.error;
    return std::nullopt;
  }
  if (!s.duration_us) {
    if (error) *error = path + " has no known length";
    return std::nullopt;
  }
  return s.duration_us;
}

}  // namespace camplatform::video
