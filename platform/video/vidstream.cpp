#include "platform/video/vidstream.h"

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/device/device_profile.h"
#include "platform/video/channel_source.h"
#include "platform/video/frame_shaper.h"

using camplatform::video::ChannelSource;
using camplatform::video::FramePtr;
using camplatform::video::FrameShaper;

G_DEFINE_QUARK(vid-error-quark, vid_error)

namespace {
constexpr unsigned kChannel = 1;
constexpr int kMaxBuffersOut = 8;
constexpr gint64 kFirstFrameWaitUs = 2 * G_USEC_PER_SEC;
}  // namespace

// ---------------------------------------------------------------------------
// VidMap

struct _VidMap {
  GObject parent_instance;
  std::map<std::string, guint32>* values;
};

G_DEFINE_TYPE(VidMap, vid_map, G_TYPE_OBJECT)

static void vid_map_finalize(GObject* object) {
  delete VID_MAP(object)->values;
  G_OBJECT_CLASS(vid_map_parent_class)->finalize(object);
}

static void vid_map_class_init(VidMapClass* klass) { G_OBJECT_CLASS(klass)->finalize = vid_map_finalize; }

static void vid_map_init(VidMap* self) { self->values = new std::map<std::string, guint32>(); }

VidMap* vid_map_new(void) { return VID_MAP(g_object_new(VID_TYPE_MAP, nullptr)); }

void vid_map_set_uint32(VidMap* map, const gchar* key, guint32 value) {
  g_return_if_fail(VID_IS_MAP(map) && key);
  (*map->values)[key] = value;
}

guint32 vid_map_get_uint32(VidMap* map, const gchar* key, guint32 def) {
  g_return_val_if_fail(VID_IS_MAP(map) && key, def);
  auto it = map->values->find(key);
  return it == map->values->end() ? def : it->second;
}

gboolean vid_map_contains(VidMap* map, const gchar* key) {
  g_return_val_if_fail(VID_IS_MAP(map) && key, FALSE);
  return map->values->count(key) ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------
// Buffers and streams

struct _VidBuffer {
  VidStream* owner = nullptr;
  std::vector<uint8_t> data;
  guint width = 0;
  guint height = 0;
  gint64 timestamp_us = 0;
  guint64 seq = 0;
  int handed = 0;  // times handed out and not yet given back
};

namespace {

enum class StreamState { Created, Attached, Started };

struct StreamImpl {
  std::mutex mu;
  guint channel = kChannel;
  guint width = 0;
  guint height = 0;
  guint rotation = 0;
  guint mirror = 0;
  StreamState state = StreamState::Created;
  std::shared_ptr<ChannelSource> source;
  std::unique_ptr<FrameShaper> shaper;
  std::vector<std::unique_ptr<_VidBuffer>> pool;
  _VidBuffer* latest = nullptr;  // the buffer holding the newest converted frame
  int out = 0;
};

}  // namespace

struct _VidStream {
  GObject parent_instance;
  StreamImpl* impl;
};

G_DEFINE_TYPE(VidStream, vid_stream, G_TYPE_OBJECT)

static void vid_stream_finalize(GObject* object) {
  delete VID_STREAM(object)->impl;
  G_OBJECT_CLASS(vid_stream_parent_class)->finalize(object);
}

static void vid_stream_class_init(VidStreamClass* klass) { G_OBJECT_CLASS(klass)->finalize = vid_stream_finalize; }

static void vid_stream_init(VidStream* self) { self->impl = new StreamImpl(); }

VidStream* vid_stream_new(VidMap* settings, VidMap* intent, GError** error) {
  (void)intent;
  if (!VID_IS_MAP(settings)) {
    g_set_error(error, VID_ERROR, VID_ERROR_INVALID, "No stream settings given");
    return nullptr;
  }
  const guint channel = vid_map_get_uint32(settings, "channel", kChannel);
  if (channel != kChannel) {
    g_set_error(error, VID_ERROR, VID_ERROR_NOT_FOUND, "No video channel %u (the camera has channel 1)", channel);
    return nullptr;
  }
  if (!vid_map_contains(settings, "format") || vid_map_get_uint32(settings, "format", 0) != VID_FORMAT_YUV) {
    g_set_error(error, VID_ERROR, VID_ERROR_INVALID, "Stream format %u is not served (only %d, YUV)",
                vid_map_get_uint32(settings, "format", 0), VID_FORMAT_YUV);
    return nullptr;
  }
  const guint width = vid_map_get_uint32(settings, "width", 0);
  const guint height = vid_map_get_uint32(settings, "height", 0);
  if (width < 16 || height < 16 || width > 8192 || height > 8192 || width % 2 || height % 2) {
    g_set_error(error, VID_ERROR, VID_ERROR_INVALID,
                "Stream size %ux%u cannot be served (even width and height from 16 to 8192)", width, height);
    return nullptr;
  }
  const guint rotation = vid_map_get_uint32(settings, "rotation", 0);
  if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270) {
    g_set_error(error, VID_ERROR, VID_ERROR_INVALID, "Stream rotation %u is not 0, 90, 180 or 270", rotation);
    return nullptr;
  }
  const guint mirror = vid_map_get_uint32(settings, "mirror", 0);
  if (mirror > 1) {
    g_set_error(error, VID_ERROR, VID_ERROR_INVALID, "Stream mirror %u is not 0 or 1", mirror);
    return nullptr;
  }
  VidStream* stream = VID_STREAM(g_object_new(VID_TYPE_STREAM, nullptr));
  StreamImpl* s = stream->impl;
  s->channel = channel;
  s->width = width;
  s->height = height;
  s->rotation = rotation;
  s->mirror = mirror;
  s->shaper = std::make_unique<FrameShaper>(static_cast<int>(width), static_cast<int>(height),
                                            static_cast<int>(rotation), mirror != 0);
  return stream;
}

gboolean vid_stream_attach(VidStream* stream, VidMap* intent, GError** error) {
  (void)intent;
  if (!VID_IS_STREAM(stream)) {
    g_set_error(error, VID_ERROR, VID_ERROR_INVALID, "No stream given");
    return FALSE;
  }
  StreamImpl* s = stream->impl;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->state != StreamState::Created) {
      g_set_error(error, VID_ERROR, VID_ERROR_STATE, "The stream is attached already");
      return FALSE;
    }
  }
  auto source = ChannelSource::acquire(s->channel, kFirstFrameWaitUs);
  std::lock_guard<std::mutex> lock(s->mu);
  s->source = std::move(source);
  s->state = StreamState::Attached;
  return TRUE;
}

VidMap* vid_stream_get_settings(VidStream* stream, GError** error) {
  if (!VID_IS_STREAM(stream)) {
    g_set_error(error, VID_ERROR, VID_ERROR_INVALID, "No stream given");
    return nullptr;
  }
  StreamImpl* s = stream->impl;
  std::lock_guard<std::mutex> lock(s->mu);
  if (s->state == StreamState::Created) {
    g_set_error(error, VID_ERROR, VID_ERROR_STATE, "The stream is not attached");
    return nullptr;
  }
  VidMap* map = vid_map_new();
  vid_map_set_uint32(map, "channel", s->channel);
  vid_map_set_uint32(map, "format", VID_FORMAT_YUV);
  vid_map_set_uint32(map, "width", s->width);
  vid_map_set_uint32(map, "height", s->height);
  vid_map_set_uint32(map, "rotation", s->rotation);
  vid_map_set_uint32(map, "mirror", s->mirror);
  vid_map_set_uint32(map, "framerate", static_cast<guint32>(std::lround(s->source->framerate())));
  return map;
}

gboolean vid_stream_start(VidStream* stream, GError** error) {
  if (!VID_IS_STREAM(stream)) {
    g_set_error(error, VID_ERROR, VID_ERROR_INVALID, "No stream given");
    return FALSE;
  }
  StreamImpl* s = stream->impl;
  std::lock_guard<std::mutex> lock(s->mu);
  if (s->state == StreamState::Created) {
    g_set_error(error, VID_ERROR, VID_ERROR_STATE, "The stream is not attached");
    return FALSE;
  }
  s->state = StreamState::Started;
  return TRUE;
}

VidBuffer* vid_stream_get_buffer(VidStream* stream, GError** error) {
  if (!VID_IS_STREAM(stream)) {
    g_set_error(error, VID_ERROR, VID_ERROR_INVALID, "No stream given");
    return nullptr;
  }
  StreamImpl* s = stream->impl;
  std::lock_guard<std::mutex> lock(s->mu);
  if (s->state != StreamState::Started) {
    g_set_error(error, VID_ERROR, VID_ERROR_STATE, "The stream is not started");
    return nullptr;
  }
  std::string why;
  FramePtr frame = s->source->current(&why);
  if (!frame) {
    g_set_error(error, VID_ERROR, VID_ERROR_SOURCE, "No frame on channel %u: %s", s->channel, why.c_str());
    return nullptr;
  }
  if (s->latest && s->latest->seq == frame->seq) {
    if (s->out >= kMaxBuffersOut) {
      g_set_error(error, VID_ERROR, VID_ERROR_STATE, "The stream has %d buffers out already", kMaxBuffersOut);
      return nullptr;
    }
    ++s->latest->handed;
    ++s->out;
    return s->latest;
  }
  if (s->out >= kMaxBuffersOut) {
    g_set_error(error, VID_ERROR, VID_ERROR_STATE, "The stream has %d buffers out already", kMaxBuffersOut);
    return nullptr;
  }
  // A buffer nobody holds; the newest one too when nobody holds it (so
  // that a stream whose buffers are given back at once keeps one).
  _VidBuffer* target = nullptr;
  for (auto& b : s->pool)
    if (b->handed == 0 && b.get() != s->latest) {
      target = b.get();
      break;
    }
  if (!target && s->latest && s->latest->handed == 0) target = s->latest;
  if (!target) {
    s->pool.push_back(std::make_unique<_VidBuffer>());
    target = s->pool.back().get();
    target->owner = stream;
    target->width = static_cast<guint>(s->shaper->out_width());
    target->height = static_cast<guint>(s->shaper->out_height());
    target->data.resize(s->shaper->out_size());
  }
  if (!s->shaper->shape(frame->view(), target->data.data())) {
    if (target == s->latest) s->latest = nullptr;  // its picture is gone
    g_set_error(error, VID_ERROR, VID_ERROR_SOURCE, "The frame of channel %u cannot be converted to %ux%u",
                s->channel, s->width, s->height);
    return nullptr;
  }
  target->timestamp_us = frame->pts_us;
  target->seq = frame->seq;
  s->latest = target;
  ++target->handed;
  ++s->out;
  return target;
}

gboolean vid_stream_buffer_unref(VidStream* stream, VidBuffer* buffer, GError** error) {
  if (!VID_IS_STREAM(stream)) {
    g_set_error(error, VID_ERROR, VID_ERROR_INVALID, "No stream given");
    return FALSE;
  }
  StreamImpl* s = stream->impl;
  std::lock_guard<std::mutex> lock(s->mu);
  for (auto& b : s->pool) {
    if (b.get() == buffer && b->handed > 0) {
      --b->handed;
      --s->out;
      return TRUE;
    }
  }
  g_set_error(error, VID_ERROR, VID_ERROR_INVALID, "The buffer is not held out by this stream");
  return FALSE;
}

gpointer vid_buffer_get_data(VidBuffer* buffer) { return buffer ? buffer->data.data() : nullptr; }
gsize vid_buffer_get_size(VidBuffer* buffer) { return buffer ? buffer->data.size() : 0; }
guint vid_buffer_get_width(VidBuffer* buffer) { return buffer ? buffer->width : 0; }
guint vid_buffer_get_height(VidBuffer* buffer) { return buffer ? buffer->height : 0; }
gint64 vid_buffer_get_timestamp_us(VidBuffer* buffer) { return buffer ? buffer->timestamp_us : 0; }
guint64 vid_buffer_get_sequence_number(VidBuffer* buffer) { return buffer ? buffer->seq : 0; }

// ---------------------------------------------------------------------------
// Channels

struct _VidChannel {
  GObject parent_instance;
  guint id;
};

G_DEFINE_TYPE(VidChannel, vid_channel, G_TYPE_OBJECT)

static void vid_channel_class_init(VidChannelClass* klass) { (void)klass; }
static void vid_channel_init(VidChannel* self) { self->id = 0; }

GList* vid_channel_get_all(GError** error) {
  (void)error;
  VidChannel* channel = VID_CHANNEL(g_object_new(VID_TYPE_CHANNEL, nullptr));
  channel->id = kChannel;
  return g_list_append(nullptr, channel);
}

guint vid_channel_get_id(VidChannel* channel) { return VID_IS_CHANNEL(channel) ? channel->id : 0; }

VidResolutionSet* vid_channel_get_resolutions(VidChannel* channel, VidMap* filter, GError** error) {
  if (!VID_IS_CHANNEL(channel) || channel->id != kChannel) {
    g_set_error(error, VID_ERROR, VID_ERROR_NOT_FOUND, "No such video channel");
    return nullptr;
  }
  guint rotation = 0;
  if (filter && VID_IS_MAP(filter)) rotation = vid_map_get_uint32(filter, "rotation", 0);
  const bool quarter = rotation == 90 || rotation == 270;
  const auto& streams = camplatform::device_profile_or_exit().streams;
  auto* set = static_cast<VidResolutionSet*>(
      g_malloc0(sizeof(VidResolutionSet) + streams.size() * sizeof(VidResolution)));
  set->count = streams.size();
  for (size_t i = 0; i < streams.size(); ++i) {
    const guint w = static_cast<guint>(streams[i].width);
    const guint h = static_cast<guint>(streams[i].height);
    set->resolutions[i].width = quarter ? h : w;
    set->resolutions[i].height = quarter ? w : h;
  }
  return set;
}
