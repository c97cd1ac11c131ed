/* Overlay service: an application draws with cairo on transparent overlays
 * that the platform lays over the camera's video streams.
 *
 * The application registers three callbacks with camoverlay_init. On every
 * camoverlay_redraw the service, for each of its video streams and each
 * overlay, asks the stream-selection callback whether the overlay belongs on
 * that stream, lets the adjustment callback size it, and hands the render
 * callback a cairo context on a cleared (fully transparent) ARGB32 surface of
 * that size. The painted overlay is then laid over the stream's current
 * video frame. All calls and callbacks happen on the thread that runs the
 * GLib main loop. */
#pragma once
#include <glib.h>

G_BEGIN_DECLS

#define CAMOVERLAY_ERROR (camoverlay_error_quark())
GQuark camoverlay_error_quark(void);

typedef enum {
  CAMOVERLAY_ERROR_INVALID_VALUE = 1,   /* a bad argument */
  CAMOVERLAY_ERROR_NOT_INITIALIZED = 2, /* camoverlay_init was not called */
  CAMOVERLAY_ERROR_BACKEND = 3,         /* the backend is not supported */
  CAMOVERLAY_ERROR_NO_SUCH_OVERLAY = 4, /* an unknown overlay id */
  CAMOVERLAY_ERROR_NO_SUCH_CAMERA = 5,  /* an unknown camera number */
  CAMOVERLAY_ERROR_INTERNAL = 6         /* the service failed */
} camoverlay_error_code;

typedef enum {
  CAMOVERLAY_CAIRO_IMAGE_BACKEND = 1, /* cairo drawing on image surfaces */
  CAMOVERLAY_OPENGLES_BACKEND = 2     /* not available on this platform */
} camoverlay_backend_type;

/* Where an overlay sits on a stream. */
typedef enum {
  CAMOVERLAY_TOP_LEFT = 0,
  CAMOVERLAY_TOP_RIGHT = 1,
  CAMOVERLAY_BOTTOM_LEFT = 2,
  CAMOVERLAY_BOTTOM_RIGHT = 3,
  CAMOVERLAY_CUSTOM_NORMALIZED = 4 /* x, y in -1..1 across the stream */
} camoverlay_position_type;

/* Which point of the overlay the position refers to. */
typedef enum {
  CAMOVERLAY_ANCHOR_TOP_LEFT = 0,
  CAMOVERLAY_ANCHOR_CENTER = 1
} camoverlay_anchor_point;

typedef enum {
  CAMOVERLAY_COLORSPACE_ARGB32 = 0 /* cairo's CAIRO_FORMAT_ARGB32 */
} camoverlay_colorspace;

typedef enum {
  CAMOVERLAY_STREAM_VIDEO = 0,   /* a video stream of the camera */
  CAMOVERLAY_STREAM_SNAPSHOT = 1 /* a single picture the platform hands out (the alarm snapshot): draw it
                                    anonymized and mark it so */
} camoverlay_stream_type;

/* One video stream as the service reports it to the callbacks. width and
 * height are the stream's resolution before rotation; with a rotation of 90
 * or 270 the picture is height wide and width high. */
typedef struct {
  gint id;       /* the stream's number in the service, from 1 */
  gint camera;   /* the camera (video channel), from 1 */
  gint width;
  gint height;
  gint rotation;     /* 0, 90, 180 or 270 degrees */
  gint is_mirrored;  /* 1 when the picture is mirrored left to right */
  camoverlay_stream_type type;
} camoverlay_stream_data;

/* Paints one overlay for one stream. rendering_context is a cairo_t* on a
 * transparent surface of overlay_width x overlay_height pixels. */
typedef void (*camoverlay_render_callback)(gpointer rendering_context, gint overlay_id,
                                           camoverlay_stream_data* stream,
                                           camoverlay_position_type postype, gfloat overlay_x,
                                           gfloat overlay_y, gint overlay_width,
                                           gint overlay_height, gpointer user_data);

/* May change an overlay's position and size for one stream. */
typedef void (*camoverlay_adjustment_callback)(gint overlay_id, camoverlay_stream_data* stream,
                                               camoverlay_position_type* postype,
                                               gfloat* overlay_x, gfloat* overlay_y,
                                               gint* overlay_width, gint* overlay_height,
                                               gpointer user_data);

/* TRUE when the application's overlays belong on this stream. */
typedef gboolean (*camoverlay_stream_select_callback)(gint camera, guint width, guint height,
                                                      guint rotation, gboolean is_mirrored,
                                                      camoverlay_stream_type stream_type);

typedef struct {
  camoverlay_render_callback render_callback;
  camoverlay_adjustment_callback adjustment_callback;
  camoverlay_stream_select_callback select_callback;
  camoverlay_backend_type backend;
} camoverlay_settings;

typedef struct {
  camoverlay_anchor_point anchor_point;
  camoverlay_position_type postype;
  gfloat x;
  gfloat y;
  gint width;
  gint height;
  gint zpriority;  /* 1 (bottom) to 4 (top) */
  camoverlay_colorspace colorspace;
  gboolean scale_to_stream; /* scale the overlay from max resolution to the stream */
} camoverlay_overlay_data;

gboolean camoverlay_is_backend_supported(camoverlay_backend_type backend);

/* Fills settings with defaults: no callbacks, the cairo image backend. */
void camoverlay_init_camoverlay_settings(camoverlay_settings* settings);

/* Starts the service with the application's callbacks. A render callback is
 * required. Calling it again replaces the callbacks. */
gboolean camoverlay_init(camoverlay_settings* settings, GError** error);

/* The largest stream resolution of a camera (before rotation); -1 with an
 * error for an unknown camera. */
gint camoverlay_get_max_resolution_width(guint camera, GError** error);
gint camoverlay_get_max_resolution_height(guint camera, GError** error);

/* Fills data with defaults: top-left anchor and position, 0 x 0 pixels,
 * z priority 1, ARGB32, no scaling. */
void camoverlay_init_overlay_data(camoverlay_overlay_data* data);

/* Creates an overlay; user_data is passed to the callbacks. Returns its id
 * (from 1), or 0 with an error. */
gint camoverlay_create_overlay(camoverlay_overlay_data* data, gpointer user_data, GError** error);

/* Repaints every overlay on every stream now. */
gboolean camoverlay_redraw(GError** error);

void camoverlay_destroy_overlay(gint overlay_id, GError** error);

/* Called from a render callback: the overlay being painted hides the people
 * of this stream (its anonymized picture). Only pictures so marked in their
 * own redraw are ever handed out as anonymized; calls outside a render
 * callback, or for another stream than the one being painted, are ignored. */
void camoverlay_mark_anonymized(gint stream_id);

/* Destroys every overlay and stops the service; camoverlay_init may start it
 * again. */
void camoverlay_cleanup(void);

G_END_DECLS
