// The application's overlay in the platform's overlay service, and what it
// draws. One OverlayManager exists, owned by g_overlayManager (created at
// start-up by init_overlay_manager); renderCallback paints the findings of the
// last analysis cycle on every stream that carries drawings.
//
// The class is the one interface of the overlays; its parts live in files of
// their own:
//   overlay_lifecycle.cpp     set-up, redraw, teardown; the service's callbacks
//   stream_classification.*   which streams carry drawings; their sizes
//   drawing_primitives.*      palette, checkered fills, primitives, mapping
//   user_circles.*            the circles handed in by the application
//   findings_rendering.cpp    renderCallback: what one stream's overlay shows
//   person_drawing.*          one tracked person
//   status_line.*             the line at the bottom
// This header includes the parts' headers its callers use.
#pragma once

#include <cairo.h>
#include <glib.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "output/drawing_primitives.h"
#include "output/status_line.h"
#include "output/stream_classification.h"
#include "output/user_circles.h"
#include "platform/overlay/camoverlay.h"
#include "pose/skeleton.h"
#include "video/camera_resolutions.h"

class OverlayManager {
 public:
  // overlay_lifecycle.cpp
  OverlayManager();
  ~OverlayManager();
  OverlayManager(const OverlayManager&) = delete;
  OverlayManager& operator=(const OverlayManager&) = delete;

  // Asks the overlay service to repaint every stream. False (logged) on error.
  bool renderFindings() const;

  static void adjustmentCallback(gint id, camoverlay_stream_data* stream, camoverlay_position_type* postype,
                                 gfloat* overlay_x, gfloat* overlay_y, gint* overlay_width, gint* overlay_height,
                                 gpointer user_data);
  static gboolean selectStreamCallback(gint camera, guint width, guint height, guint rotation,
                                       gboolean is_mirrored, camoverlay_stream_type stream_type);
  // findings_rendering.cpp
  static void renderCallback(gpointer rendering_context, gint inOverlayID, camoverlay_stream_data* stream,
                             camoverlay_position_type postype, gfloat overlay_x, gfloat overlay_y,
                             gint inOverlayWidth, gint inOverlayHeight, gpointer user_data);

  // overlay_lifecycle.cpp
  static int createOverlay(int width, int height);

  // drawing_primitives.cpp
  static void usePaletteColor(cairo_t* cr, int colorIndex, double alpha);

  // Primitives in overlay pixels.
  static void drawText(cairo_t* cr, const std::string& text, int px, int py, int colorIndex);
  static void drawTextNoOutline(cairo_t* cr, const std::string& text, int px, int py, int colorIndex);
  static void drawCircle(cairo_t* cr, int cx, int cy, int colorIndex, int lineWidth, int radius, bool ibFill);
  static void drawRectangle(cairo_t* cr, int left, int top, int right, int bottom, int colorIndex, int lineWidth,
                            bool ibFillBoxes);
  static void drawCross(cairo_t* cr, int cx, int cy, int colorIndex, int lineWidth, int radius);
  static void drawLine(cairo_t* cr, int x0, int y0, int x1, int y1, int colorIndex, int lineWidth);

  // Primitives in analysis-image pixels, mapped through the context.
  static void drawLine(const RenderingContext& ctx, int x0, int y0, int x1, int y1, int colorIndex, int lineWidth);
  static void drawLine(const RenderingContext& ctx, const Point& p0, const Point& p1, int colorIndex,
                       int lineWidth);
  static void drawCross(const RenderingContext& ctx, int cx, int cy, int colorIndex, int lineWidth, int radius);
  static void drawCross(const RenderingContext& ctx, const Point& p, int colorIndex, int lineWidth, int radius);
  static void drawCircle(const RenderingContext& ctx, int cx, int cy, int colorIndex, int lineWidth, int radius);
  static void drawCircle(const RenderingContext& ctx, const Point& p, int colorIndex, int lineWidth, int radius);
  static void drawRectangle(const RenderingContext& ctx, int left, int top, int right, int bottom, int colorIndex,
                            int lineWidth, bool ibFillBoxes);
  static void drawRectangle(const RenderingContext& ctx, const BoundingBox& box, int colorIndex, int lineWidth,
                            bool ibFillBoxes);

  // The mapping of a stream's overlay (exposed for the tests of the mapping).
  static RenderingContext makeRenderingContext(cairo_t* cr, const camoverlay_stream_data& stream);

  // user_circles.cpp: circles drawn on every stream (the chessboard corners
  // of the intrinsic check), in analysis-image pixels.
  static void addUserCircle(int cx, int cy, int radius, int colorIndex, int lineWidth);
  static void clearUserOverlays();

  static int m_OverlayID;
};

extern std::unique_ptr<OverlayManager> g_overlayManager;
