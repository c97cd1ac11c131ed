// The application's overlay in the platform's overlay service: creation and
// redraw, the choice of the streams that carry drawings, the mapping from
// analysis-image coordinates to each stream's overlay, the colour palette,
// checkered fill patterns and the drawing primitives. renderCallback paints
// the findings of the last analysis cycle.
#pragma once

#include <cairo.h>
#include <glib.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "platform/overlay/camoverlay.h"
#include "pose/skeleton.h"
#include "video/camera_resolutions.h"


enum StreamType { OtherStream = 0, ApplicationStream = 1, OverlayStream = 2, AnonymizedStream = 3 };

typedef struct _OverlayInfo {
  uint32_t appStreamWidth = 800;
  uint32_t appStreamHeight = 450;
  uint32_t overlayStreamWidth = 0;
  uint32_t overlayStreamHeight = 0;
  uint32_t anonymizedStreamWidth = 0;
  uint32_t anonymizedStreamHeight = 0;
  // Which of the three sizes a stream has (before rotation); the earlier one
  // wins when sizes coincide, and 0 x 0 matches no stream.
  StreamType getStreamType(unsigned width, unsigned height) const;
} OverlayInfo;

extern OverlayInfo g_OverlayInfo;

enum PaletteColors {
  Black = 0,
  Red = 1,
  Green = 2,
  Blue = 3,
  Yellow = 4,
  White = 5,
  Orange = 6,
  CornflowerBlue = 7,
  Gray = 8
};

// Mapping from analysis-image coordinates to one stream's overlay.
typedef struct _RenderingContext {
  cairo_t* pCairo = nullptr;
  float epsilon = 0.0f;  // analysis columns cut off on the left
  float scaleX = 1.0f;
  float scaleY = 1.0f;
  bool isMirrored = false;
  int mirrorWidth = 0;  // the overlay's last column
} RenderingContext;

typedef struct _UserCircle {
  int32_t cx = 0;
  int32_t cy = 0;
  int32_t radius = 0;
  int32_t colorIndex = 0;
  int32_t lineWidth = 0;
} UserCircle;

constexpr int MAX_USER_CIRCLES = 256;
extern UserCircle g_UserCircles[MAX_USER_CIRCLES];
extern int g_nUserCircles;

class OverlayManager {
 public:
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
  static void renderCallback(gpointer rendering_context, gint inOverlayID, camoverlay_stream_data* stream,
                             camoverlay_position_type postype, gfloat overlay_x, gfloat overlay_y,
                             gint inOverlayWidth, gint inOverlayHeight, gpointer user_data);

  static int createOverlay(int width, int height);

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

  // Circles drawn on every stream (the chessboard corners of the intrinsic
  // check), in analysis-image pixels.
  static void addUserCircle(int cx, int cy, int radius, int colorIndex, int lineWidth);
  static void clearUserOverlays();

  // The mapping of a stream's overlay (exposed for the tests of the mapping).
  static RenderingContext makeRenderingContext(cairo_t* cr, const camoverlay_stream_data& stream);

  static int m_OverlayID;
};

extern std::unique_ptr<OverlayManager> g_overlayManager;

// An 8 x 8 tile pattern, repeated: the colour's checkerboard (red, green,
// yellow, orange; gray for any other index). The caller destroys it.
cairo_pattern_t* getCheckeredPattern(int colorIndex);
// Twice as wide, same height, same centre.
BoundingBox getAnonymizedBoundingBox(const BoundingBox& box);
void SetOverlayStreamResolutionFromString(const std::string& text);
void SetAnonymizedStreamResolutionFromString(const std::string& text);
void SetOverlayStreamResolution(unsigned width, unsigned height);
void SetAnonymizedStreamResolution(unsigned width, unsigned height);

// The status line at the bottom of every overlay, and its colour index.
std::string composeStatusLine(int& colorIndex);
