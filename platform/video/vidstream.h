/* Video service: streams of the camera's picture at a chosen size and
 * rotation, and the list of the camera's channels and resolutions.
 *
 * The camera has one video channel (number 1); its picture comes from the
 * source named by the device profile (a video file, an image sequence, a
 * V4L2 device, an RTSP/HTTP address or a test pattern). Every stream of the
 * channel shares the one decode of that source; each stream scales, pads and
 * turns the decoded picture to its own settings when it is read.
 *
 * Picture of a stream (format VID_FORMAT_YUV):
 *  - NV12: a luma plane of width x height bytes followed by one plane of
 *    interleaved U, V bytes, one pair per 2 x 2 block of pixels; the frame
 *    width is the row stride of both planes (no padding).
 *    Size: width x height x 3 / 2 bytes.
 *  - The source is scaled to fit the requested width x height keeping its
 *    display aspect ratio and centred; the bands left over (left and right,
 *    or top and bottom) are black. It is never stretched nor cropped.
 *  - Then the picture is turned clockwise by "rotation" degrees: for 90 and
 *    270 the delivered frame is "height" wide and "width" high. With
 *    "mirror" = 1 the turned picture is then mirrored left to right.
 *
 * Timing:
 *  - Live (real clock): vid_stream_get_buffer returns the newest decoded
 *    frame, never a backlog. A video file plays at its own speed and starts
 *    over at its end when the profile says "loop" (the default).
 *  - Simulated clock (cam_clock_is_simulated() when the channel's source is
 *    opened), for a file, an image sequence or a test pattern: the source is
 *    decoded on demand in the calling thread, and vid_stream_get_buffer
 *    returns the frame whose presentation time is the latest one not after
 *    the simulated time elapsed since the source was opened (the first
 *    stream's vid_stream_attach). Every run gives the same frames. Past the
 *    end of a source that does not loop it keeps returning the last frame
 *    (no error); a looping one starts over.
 *
 * Failures: when the source cannot be opened, fails, or (live) ends without
 * looping, vid_stream_get_buffer fails with VID_ERROR_SOURCE and a message
 * that names the reason. The service keeps trying to reopen the source in
 * the background (a file that ended is reopened once it has been replaced
 * or changed), and frames flow again when it is back; streams stay valid
 * throughout. No call blocks for longer than one frame interval once the
 * stream is started; vid_stream_attach of the first stream waits up to two
 * seconds for the source's first frame.
 *
 * All calls are thread-safe. Objects: VidMap, VidStream and VidChannel are
 * GObjects (release with g_object_unref); VidBuffer belongs to its stream and
 * goes back with vid_stream_buffer_unref. */
#pragma once
#include <glib-object.h>

G_BEGIN_DECLS

#define VID_ERROR (vid_error_quark())
GQuark vid_error_quark(void);

typedef enum {
  VID_ERROR_INVALID = 1,     /* a setting that cannot be served, or a bad argument */
  VID_ERROR_STATE = 2,       /* a call out of order (buffer before start, ...) */
  VID_ERROR_SOURCE = 3,      /* no frame: the source is missing, failed or ended */
  VID_ERROR_NOT_FOUND = 4    /* no such channel */
} VidError;

typedef enum {
  VID_FORMAT_YUV = 3  /* NV12, the only format served */
} VidFormat;

/* ---- Settings maps: named unsigned 32-bit values ---- */
#define VID_TYPE_MAP (vid_map_get_type())
G_DECLARE_FINAL_TYPE(VidMap, vid_map, VID, MAP, GObject)

VidMap *vid_map_new(void);
void vid_map_set_uint32(VidMap *map, const gchar *key, guint32 value);
/* The value of key, or def when the map does not hold it. */
guint32 vid_map_get_uint32(VidMap *map, const gchar *key, guint32 def);
gboolean vid_map_contains(VidMap *map, const gchar *key);

/* ---- Streams ---- */
#define VID_TYPE_STREAM (vid_stream_get_type())
G_DECLARE_FINAL_TYPE(VidStream, vid_stream, VID, STREAM, GObject)

typedef struct _VidBuffer VidBuffer;

/* Creates a stream from its settings:
 *   "channel"  1 (the default)
 *   "format"   VID_FORMAT_YUV (required)
 *   "width", "height"  picture size before rotation, even, 16..8192 (required)
 *   "rotation" 0, 90, 180 or 270 (default 0)
 *   "mirror"   0 or 1 (default 0)
 *   "framerate" accepted and ignored: a read always gets the newest frame.
 * intent may be NULL. NULL with VID_ERROR_INVALID or VID_ERROR_NOT_FOUND. */
VidStream *vid_stream_new(VidMap *settings, VidMap *intent, GError **error);

/* Joins the stream to its channel's source, opening the source for the
 * first stream. A source that is not available yet does not make this
 * fail (reads fail until it is). intent may be NULL. */
gboolean vid_stream_attach(VidStream *stream, VidMap *intent, GError **error);

/* The effective settings: "channel", "format", "width", "height",
 * "rotation", "mirror" and "framerate" (the source's frame rate rounded to
 * whole frames per second; 0 while it is not known). New map, or NULL with
 * VID_ERROR_STATE before attach. */
VidMap *vid_stream_get_settings(VidStream *stream, GError **error);

/* Starts delivery. VID_ERROR_STATE before attach. */
gboolean vid_stream_start(VidStream *stream, GError **error);

/* The newest frame (see Timing above), or NULL with an error: VID_ERROR_STATE
 * when the stream is not started, VID_ERROR_SOURCE when there is no frame.
 * Hand it back with vid_stream_buffer_unref; a stream holds at most 8
 * buffers out at a time (VID_ERROR_STATE beyond that). Reading again before
 * the source delivered a new frame returns the same picture. */
VidBuffer *vid_stream_get_buffer(VidStream *stream, GError **error);

/* Gives a buffer back to the stream it came from. FALSE with
 * VID_ERROR_INVALID when it is not a buffer of this stream held out. */
gboolean vid_stream_buffer_unref(VidStream *stream, VidBuffer *buffer, GError **error);

/* The NV12 bytes of a buffer: vid_buffer_get_size bytes, laid out as above
 * at vid_buffer_get_width x vid_buffer_get_height (after rotation). */
gpointer vid_buffer_get_data(VidBuffer *buffer);
gsize vid_buffer_get_size(VidBuffer *buffer);
guint vid_buffer_get_width(VidBuffer *buffer);
guint vid_buffer_get_height(VidBuffer *buffer);
/* Presentation time of the frame in the source, microseconds from the
 * source's start (growing across loops of a file). */
gint64 vid_buffer_get_timestamp_us(VidBuffer *buffer);
/* Number of the decoded frame, growing by one per frame of the source;
 * two buffers with the same number hold the same picture. */
guint64 vid_buffer_get_sequence_number(VidBuffer *buffer);

/* ---- Channels ---- */
#define VID_TYPE_CHANNEL (vid_channel_get_type())
G_DECLARE_FINAL_TYPE(VidChannel, vid_channel, VID, CHANNEL, GObject)

typedef struct {
  guint width;
  guint height;
} VidResolution;

typedef struct {
  gsize count;
  VidResolution resolutions[];
} VidResolutionSet;

/* The camera's channels, a list of VidChannel (free with
 * g_list_free_full(list, g_object_unref)); NULL with an error. */
GList *vid_channel_get_all(GError **error);
guint vid_channel_get_id(VidChannel *channel);

/* The channel resolutions of the device profile, in its order, as one
 * allocation (free with g_free). filter may be NULL; with "rotation" = 90
 * or 270 in it, each width and height are given as delivered at that
 * rotation (exchanged). NULL with an error. */
VidResolutionSet *vid_channel_get_resolutions(VidChannel *channel, VidMap *filter, GError **error);

G_END_DECLS
