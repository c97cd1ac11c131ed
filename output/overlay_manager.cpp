/*
 * Paints tracked people, a status line and optional marks over the video streams, using the
 * platform's overlay service and cairo. The constructor registers three callbacks and creates one
 * overlay; renderFindings only requests a redraw, and the painting happens in renderCallback. That
 * callback finds the stream's role from its size, sets the font, and builds a RenderingContext for
 * drawPerson and the drawing overloads. Overloads taking a RenderingContext convert analysis-image
 * pixels and pass them to those taking a cairo_t, which work in overlay pixels. Stream sizes, user
 * circles and the overlay ID are shared state.
 */
#include "output/overlay_manager.h"

#include <syslog.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "analysis/FindingsHistory.h"
#include "analysis/detection_processing.h"
#include "app/app_state.h"
#include "geometry/Calibrator.h"
#include "output/event_manager.h"
#include "output/event_names.h"
#include "video/ImageFrameSource.h"
#include "settings/parameter_io.h"

// Holds the stream sizes that decide what gets painted where. Its address goes to the overlay
// service as user data, but renderCallback reads the global directly.
OverlayInfo g_OverlayInfo;
// Only the first g_nUserCircles entries are valid; entries beyond that may hold old circles.
UserCircle g_UserCircles[MAX_USER_CIRCLES];
int g_nUserCircles = 0;
std::unique_ptr<OverlayManager> g_overlayManager;
// Static because the callbacks run without an object and must still recognise their own overlay.
int OverlayManager::m_OverlayID = 0;

namespace {

// Channels from 0.0 to 1.0, as cairo takes them. The rows of kPalette must keep the order of
// PaletteColors, because usePaletteColor indexes the table with the enum value; a new last colour
// also moves the upper bound checked there.
struct PaletteEntry {
  double r, g, b;
};

// The fractions are taken in single precision.
const PaletteEntry kPalette[] = {
    {0.0, 0.0, 0.0},                                                                  // Black
    {1.0, 0.0, 0.0},                                                                  // Red
    {0.0, 1.0, 0.0},                                                                  // Green
    {0.0, 0.0, 1.0},                                                                  // Blue
    {1.0, 1.0, 0.0},                                                                  // Yellow
    {1.0, 1.0, 1.0},                                                                  // White
    {1.0, 0.6f, 0.0},                                                                 // Orange
    {70.0f / 255.0f, 119.0f / 255.0f, 207.0f / 255.0f},                               // CornflowerBlue
    {150.0f / 255.0f, 150.0f / 255.0f, 150.0f / 255.0f},                              // Gray
};

// Opaque white, the second colour of the tiles below.
constexpr uint32_t W = 0xFFFFFFFFu;

// 8 x 8 ARGB32 tiles: top-left and bottom-right 4 x 4 quadrants in the
// colour, the other two white.
#define CHECKER_TILE(c) \
  {c, c, c, c, W, W, W, W, c, c, c, c, W, W, W, W, c, c, c, c, W, W, W, W, c, c, c, c, W, W, W, W, \
   W, W, W, W, c, c, c, c, W, W, W, W, c, c, c, c, W, W, W, W, c, c, c, c, W, W, W, W, c, c, c, c}

// Cairo's ARGB32 expects colours premultiplied by alpha; with alpha 0xFF the plain values are
// already right. The arrays live at file scope because the surfaces made in getCheckeredPattern
// use this memory directly instead of copying it.
alignas(4) uint32_t redCheckerboardPatternData[64] = CHECKER_TILE(0xFFFF0000u);
alignas(4) uint32_t greenCheckerboardPatternData[64] = CHECKER_TILE(0xFF00FF00u);
alignas(4) uint32_t yellowCheckerboardPatternData[64] = CHECKER_TILE(0xFFFFFF00u);
alignas(4) uint32_t orangeCheckerboardPatternData[64] = CHECKER_TILE(0xFFFF9900u);
// This gray is 128 per channel, a little darker than the palette's Gray of 150.
alignas(4) uint32_t grayCheckerboardPatternData[64] = CHECKER_TILE(0xFF808080u);

#undef CHECKER_TILE

// The format must hold exactly one %s. Clearing resets the pointer to null, which GLib-style calls
// expect before the same variable is passed to them again.
void logAndClear(const char* format, GError** error) {
  if (*error) syslog(LOG_ERR, format, (*error)->message);
  g_clear_error(error);
}

// Reads a decimal number after leading blanks; stops at the first non-digit.
// 0 when there are no digits or the number is beyond any stream size.
unsigned parseSide(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  unsigned long value = 0;
  bool digits = false;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    digits = true;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    // Checking after each digit keeps the number small however long the digit run is: it is at
    // most 1000009 when tested, so it cannot overflow.
    if (value > 100000) return 0;
  }
  return digits ? static_cast<unsigned>(value) : 0;
}

// "1280x720" gives 1280 and 720, and in "1280x720x30" the part after the second x is ignored.
// "1280" or "1280x" gives 0 for both sides.
void parseResolution(const std::string& text, unsigned& width, unsigned& height) {
  const std::size_t x = text.find('x');
  // Without an x, find returns npos and substr takes the whole text, so the width is still parsed
  // before the pair is reset.
  width = parseSide(text.substr(0, x));
  height = 0;
  if (x != std::string::npos) {
    const std::size_t next = text.find('x', x + 1);
    height = parseSide(text.substr(x + 1, next == std::string::npos ? std::string::npos : next - x - 1));
  }
  // A size with one side 0 names no stream.
  if (width == 0 || height == 0) width = height = 0;
}

}  // namespace

// A stream is recognised by its exact size alone. A size with a zero side is unset and matches
// nothing. When two roles share a size the first test wins, in the order application, overlay,
// anonymized.
StreamType _OverlayInfo::getStreamType(unsigned width, unsigned height) const {
  auto is = [&](uint32_t w, uint32_t h) { return w != 0 && h != 0 && w == width && h == height; };
  if (is(appStreamWidth, appStreamHeight)) return ApplicationStream;
  if (is(overlayStreamWidth, overlayStreamHeight)) return OverlayStream;
  if (is(anonymizedStreamWidth, anonymizedStreamHeight)) return AnonymizedStream;
  return OtherStream;
}

// Each GError is cleared before the variable is used again, since the platform calls follow GLib's
// rule that it must be null on entry.
OverlayManager::OverlayManager() {
  GError* error = nullptr;
  if (!camoverlay_is_backend_supported(CAMOVERLAY_CAIRO_IMAGE_BACKEND))
    syslog(LOG_ERR, "CAMOVERLAY_CAIRO_IMAGE_BACKEND is not supported");

  camoverlay_settings settings;
  camoverlay_init_camoverlay_settings(&settings);
  settings.render_callback = renderCallback;
  settings.adjustment_callback = adjustmentCallback;
  settings.select_callback = selectStreamCallback;
  settings.backend = CAMOVERLAY_CAIRO_IMAGE_BACKEND;
  if (!camoverlay_init(&settings, &error))
    logAndClear("OverlayManager::OverlayManager Failed to initialize camoverlay: %s", &error);

  const gint maxWidth = camoverlay_get_max_resolution_width(1, &error);
  g_clear_error(&error);
  const gint maxHeight = camoverlay_get_max_resolution_height(1, &error);
  g_clear_error(&error);

  // Stored before the first redraw, because renderCallback ignores an overlay whose ID differs
  // from m_OverlayID.
  m_OverlayID = createOverlay(maxWidth, maxHeight);

  if (!camoverlay_redraw(&error)) {
    logAndClear("OverlayManager::OverlayManager failed to do initial draw of overlays: %s", &error);
    camoverlay_destroy_overlay(m_OverlayID, &error);
    g_clear_error(&error);
    camoverlay_cleanup();
  }
}

OverlayManager::~OverlayManager() {
  GError* error = nullptr;
  camoverlay_destroy_overlay(m_OverlayID, &error);
  g_clear_error(&error);
  camoverlay_cleanup();
}

// Paints nothing itself; it makes the service call renderCallback for the streams. The message
// allows for a failure that comes without an error object.
bool OverlayManager::renderFindings() const {
  GError* error = nullptr;
  if (!camoverlay_redraw(&error)) {
    syslog(LOG_ERR, "OverlayManager::renderFindings Failed to redraw overlay (%d): %s", error ? error->code : 0,
           error ? error->message : "unknown error");
    g_clear_error(&error);
    return false;
  }
  return true;
}

// Sizes the overlay to the stream. For a quarter turn the sides are swapped, so a 1080 x 1920
// stream gets an overlay 1920 wide and 1080 high; makeRenderingContext and the status line's
// height swap the same way and must stay in step.
void OverlayManager::adjustmentCallback(gint id, camoverlay_stream_data* stream, camoverlay_position_type* postype,
                                        gfloat* overlay_x, gfloat* overlay_y, gint* overlay_width,
                                        gint* overlay_height, gpointer user_data) {
  if (!stream || !overlay_width || !overlay_height) return;
  if (isQuarterTurn(stream->rotation)) {
    *overlay_width = stream->height;
    *overlay_height = stream->width;
  } else {
    *overlay_width = stream->width;
    *overlay_height = stream->height;
  }
}

// Accepts every stream; the choice is left to renderCallback, which knows the configured sizes.
gboolean OverlayManager::selectStreamCallback(gint camera, guint width, guint height, guint rotation,
                                              gboolean is_mirrored, camoverlay_stream_type stream_type) {
  return TRUE;
}

// Anchored at the top left with no offset and no scaling by the service, so overlay pixels are
// stream pixels and the mapping can be done in makeRenderingContext. Returns 0 on failure.
int OverlayManager::createOverlay(int width, int height) {
  camoverlay_overlay_data data;
  camoverlay_init_overlay_data(&data);
  data.anchor_point = CAMOVERLAY_ANCHOR_TOP_LEFT;
  data.postype = CAMOVERLAY_TOP_LEFT;
  data.x = 0;
  data.y = 0;
  data.width = width;
  data.height = height;
  data.colorspace = CAMOVERLAY_COLORSPACE_ARGB32;
  data.scale_to_stream = FALSE;
  GError* error = nullptr;
  const gint id = camoverlay_create_overlay(&data, &g_OverlayInfo, &error);
  if (error) {
    logAndClear("OverlayManager::createOverlayFindings failed to create overlay: %s", &error);
    return 0;
  }
  return id;
}

// An index outside the palette is logged and replaced by Black, so the table is never read out of
// bounds.
void OverlayManager::usePaletteColor(cairo_t* cr, int colorIndex, double alpha) {
  if (colorIndex < Black || colorIndex > Gray) {
    syslog(LOG_ERR, "Unknown color index passed to OverlayManager::usePaletteColor. Using Black.");
    colorIndex = Black;
  }
  const PaletteEntry& c = kPalette[colorIndex];
  cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
}

void OverlayManager::drawText(cairo_t* cr, const std::string& text, int px, int py, int colorIndex) {
  cairo_move_to(cr, px, py);
  usePaletteColor(cr, colorIndex, 1.0);
  cairo_text_path(cr, text.c_str());
  // Filling with preserve keeps the glyph path, so the black outline is stroked along the same
  // letters; the stroke then clears the path. py is the baseline, not the top of the text.
  cairo_fill_preserve(cr);
  usePaletteColor(cr, Black, 1.0);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
}

void OverlayManager::drawTextNoOutline(cairo_t* cr, const std::string& text, int px, int py, int colorIndex) {
  cairo_move_to(cr, px, py);
  usePaletteColor(cr, colorIndex, 1.0);
  cairo_text_path(cr, text.c_str());
  // The stroke reuses the fill colour, which makes the letters slightly bolder instead of
  // outlining them.
  cairo_fill_preserve(cr);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
}

void OverlayManager::drawCircle(cairo_t* cr, int cx, int cy, int colorIndex, int lineWidth, int radius,
                                bool ibFill) {
  usePaletteColor(cr, colorIndex, 1.0);
  cairo_set_line_width(cr, lineWidth);
  // SOURCE replaces what is already on the overlay instead of blending with it. The setting stays
  // on the context, so text drawn afterwards uses it too.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  // Without a new sub-path, cairo would join an existing current point to the start of the arc
  // with a straight line.
  cairo_new_sub_path(cr);
  cairo_arc(cr, cx, cy, radius, 0, 6.283184);
  if (ibFill) {
    cairo_stroke_preserve(cr);
    cairo_fill(cr);
  } else {
    cairo_stroke(cr);
  }
}

// Corners may come in swapped, as they do on a mirrored stream; the closed path covers the same
// area either way.
void OverlayManager::drawRectangle(cairo_t* cr, int left, int top, int right, int bottom, int colorIndex,
                                   int lineWidth, bool ibFillBoxes) {
  usePaletteColor(cr, colorIndex, 1.0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_line_width(cr, lineWidth);
  cairo_move_to(cr, left, top);
  cairo_line_to(cr, right, top);
  cairo_line_to(cr, right, bottom);
  cairo_line_to(cr, left, bottom);
  cairo_line_to(cr, left, top);
  if (ibFillBoxes) {
    // The border is stroked first and the fill then covers its inner half, so with a line width of
    // 4 about 2 pixels of border remain outside the box.
    cairo_stroke_preserve(cr);
    // Colours without a tile of their own, Black among them, get the gray checkerboard.
    cairo_pattern_t* pattern = getCheckeredPattern(colorIndex);
    cairo_set_source(cr, pattern);
    cairo_fill(cr);
    // The context holds its own reference to its source, so the caller's reference can be dropped
    // after the fill.
    cairo_pattern_destroy(pattern);
  } else {
    cairo_stroke(cr);
  }
}

void OverlayManager::drawCross(cairo_t* cr, int cx, int cy, int colorIndex, int lineWidth, int radius) {
  usePaletteColor(cr, colorIndex, 1.0);
  cairo_set_line_width(cr, lineWidth);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_move_to(cr, cx, cy - radius);
  cairo_line_to(cr, cx, cy + radius);
  cairo_stroke(cr);
  cairo_move_to(cr, cx - radius, cy);
  cairo_line_to(cr, cx + radius, cy);
  cairo_stroke(cr);
}

void OverlayManager::drawLine(cairo_t* cr, int x0, int y0, int x1, int y1, int colorIndex, int lineWidth) {
  usePaletteColor(cr, colorIndex, 1.0);
  cairo_set_line_width(cr, lineWidth);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_move_to(cr, x0, y0);
  cairo_line_to(cr, x1, y1);
  cairo_stroke(cr);
}

namespace {

// Shifts by the cut-off columns, scales, then mirrors about the overlay's width. With epsilon 80,
// scale 1.33 and mirrorWidth 639, x = 320 becomes 319, and 639 - 319 = 320 when mirrored. The cast
// truncates toward zero.
int mapX(const RenderingContext& ctx, int x) {
  int out = static_cast<int>(ctx.scaleX * (static_cast<float>(x) - ctx.epsilon));
  if (ctx.isMirrored) out = ctx.mirrorWidth - out;
  return out;
}

int mapY(const RenderingContext& ctx, int y) { return static_cast<int>(ctx.scaleY * static_cast<float>(y)); }

// A radius is a length, so it is scaled but neither shifted nor mirrored.
int mapRadius(const RenderingContext& ctx, int r) { return static_cast<int>(ctx.scaleX * static_cast<float>(r)); }

}  // namespace

// Converts the end points once and leaves the line width alone, which is given in overlay pixels.
// The Point overloads forward to the integer ones, so nothing is mapped twice.
void OverlayManager::drawLine(const RenderingContext& ctx, int x0, int y0, int x1, int y1, int colorIndex,
                              int lineWidth) {
  drawLine(ctx.pCairo, mapX(ctx, x0), mapY(ctx, y0), mapX(ctx, x1), mapY(ctx, y1), colorIndex, lineWidth);
}

void OverlayManager::drawLine(const RenderingContext& ctx, const Point& p0, const Point& p1, int colorIndex,
                              int lineWidth) {
  drawLine(ctx, p0.x, p0.y, p1.x, p1.y, colorIndex, lineWidth);
}

void OverlayManager::drawCross(const RenderingContext& ctx, int cx, int cy, int colorIndex, int lineWidth,
                               int radius) {
  drawCross(ctx.pCairo, mapX(ctx, cx), mapY(ctx, cy), colorIndex, lineWidth, mapRadius(ctx, radius));
}

void OverlayManager::drawCross(const RenderingContext& ctx, const Point& p, int colorIndex, int lineWidth,
                               int radius) {
  drawCross(ctx, p.x, p.y, colorIndex, lineWidth, radius);
}

void OverlayManager::drawCircle(const RenderingContext& ctx, int cx, int cy, int colorIndex, int lineWidth,
                                int radius) {
  drawCircle(ctx.pCairo, mapX(ctx, cx), mapY(ctx, cy), colorIndex, lineWidth, mapRadius(ctx, radius), false);
}

void OverlayManager::drawCircle(const RenderingContext& ctx, const Point& p, int colorIndex, int lineWidth,
                                int radius) {
  drawCircle(ctx, p.x, p.y, colorIndex, lineWidth, radius);
}

void OverlayManager::drawRectangle(const RenderingContext& ctx, int left, int top, int right, int bottom,
                                   int colorIndex, int lineWidth, bool ibFillBoxes) {
  drawRectangle(ctx.pCairo, mapX(ctx, left), mapY(ctx, top), mapX(ctx, right), mapY(ctx, bottom), colorIndex,
                lineWidth, ibFillBoxes);
}

void OverlayManager::drawRectangle(const RenderingContext& ctx, const BoundingBox& box, int colorIndex,
                                   int lineWidth, bool ibFillBoxes) {
  drawRectangle(ctx, box.topLeft.x, box.topLeft.y, box.bottomRight.x, box.bottomRight.y, colorIndex, lineWidth,
                ibFillBoxes);
}

// When the array is full the new circle is dropped and logged; the existing ones stay.
void OverlayManager::addUserCircle(int cx, int cy, int radius, int colorIndex, int lineWidth) {
  if (g_nUserCircles >= MAX_USER_CIRCLES) {
    syslog(LOG_ERR, "OverlayManager::addUserCircle too many user circles");
    return;
  }
  g_UserCircles[g_nUserCircles++] = UserCircle{cx, cy, radius, colorIndex, lineWidth};
}

// Resetting the count is enough, since only entries below it are drawn and the next circle
// overwrites the first slot.
void OverlayManager::clearUserOverlays() { g_nUserCircles = 0; }

cairo_pattern_t* getCheckeredPattern(int colorIndex) {
  uint32_t* tile;
  switch (colorIndex) {
    case Red: tile = redCheckerboardPatternData; break;
    case Green: tile = greenCheckerboardPatternData; break;
    case Yellow: tile = yellowCheckerboardPatternData; break;
    case Orange: tile = orangeCheckerboardPatternData; break;
    default: tile = grayCheckerboardPatternData; break;
  }
  // The stride of 32 bytes is 8 pixels of 4 bytes each.
  cairo_surface_t* surface =
      cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(tile), CAIRO_FORMAT_ARGB32, 8, 8, 32);
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(surface);
  // The pattern keeps its own reference to the surface, so only the local one is released here.
  cairo_surface_destroy(surface);
  // Repeating fills a box of any size. The tiles are aligned to the context's origin, not to the
  // box's corner, and the nearest filter keeps their edges sharp.
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_REPEAT);
  cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
  return pattern;
}

// Adds half the width on both sides: x from 100 to 160 becomes 70 to 190. Integer division makes
// an odd width come out one short of double, and the result may reach beyond the image.
BoundingBox getAnonymizedBoundingBox(const BoundingBox& box) {
  const int half = (box.bottomRight.x - box.topLeft.x) / 2;
  return BoundingBox(Point(box.topLeft.x - half, box.topLeft.y), Point(box.bottomRight.x + half, box.bottomRight.y));
}

// Passing 0 for either side turns this role off, because getStreamType matches no size with a zero
// side. The anonymized setter works the same way.
void SetOverlayStreamResolution(unsigned width, unsigned height) {
  g_OverlayInfo.overlayStreamWidth = width;
  g_OverlayInfo.overlayStreamHeight = height;
}

void SetAnonymizedStreamResolution(unsigned width, unsigned height) {
  g_OverlayInfo.anonymizedStreamWidth = width;
  g_OverlayInfo.anonymizedStreamHeight = height;
}

// Text that cannot be read as a size sets 0 x 0, so no stream is treated as the overlay stream.
void SetOverlayStreamResolutionFromString(const std::string& text) {
  unsigned w, h;
  parseResolution(text, w, h);
  SetOverlayStreamResolution(w, h);
}

void SetAnonymizedStreamResolutionFromString(const std::string& text) {
  unsigned w, h;
  parseResolution(text, w, h);
  SetAnonymizedStreamResolution(w, h);
}

// Fits the analysis image to the overlay by height and centres it horizontally. For an analysis
// image of 640 x 360 on a 640 x 480 stream the scale is 479 / 359 = 1.334, and 359 / 479 * 639 =
// 478.9 analysis columns are visible, so epsilon is (639 - 478.9) / 2 = 80.
RenderingContext OverlayManager::makeRenderingContext(cairo_t* cr, const camoverlay_stream_data& stream) {
  const bool isPortrait = isQuarterTurn(stream.rotation);
  const float HI = static_cast<float>(g_StreamHeight - 1);
  const float WI = static_cast<float>(g_StreamWidth - 1);
  // On a quarter turn the overlay's height is the stream's width, matching adjustmentCallback.
  // Sizes are reduced by one so that first and last pixels map onto each other.
  const float HO = static_cast<float>((isPortrait ? stream.width : stream.height) - 1);
  const float WO = static_cast<float>((isPortrait ? stream.height : stream.width) - 1);
  RenderingContext ctx;
  ctx.pCairo = cr;
  if (HI <= 0.0f || HO <= 0.0f) return ctx;  // no analysis image or no overlay: identity
  // Negative when the overlay is wider in proportion than the analysis image; the picture then
  // starts with a margin on the left. 640 x 480 on 1920 x 1080 gives about -106, so column 0 lands
  // at 239.
  ctx.epsilon = (WI - (HI / HO) * WO) / 2.0f;
  // Both axes use the height ratio, so circles stay round and angles are kept.
  ctx.scaleX = HO / HI;
  ctx.scaleY = HO / HI;
  ctx.isMirrored = stream.is_mirrored == 1;
  ctx.mirrorWidth = static_cast<int>(WO);
  return ctx;
}

// ---- Findings rendering ----

namespace {

// The colour follows where the person is: green on a bed, by activity on the floor, gray
// otherwise. In developer mode the embryo flags override this, tested in the order south, east,
// west.
int skeletonColor(const one_find& f) {
  int color = Gray;
  switch (f.footing) {
    case Footings::bed1:
    case Footings::bed2:
    case Footings::bed3: color = Green; break;
    case Footings::floor:
      switch (f.activity) {
        case Activity::lying_down: color = Orange; break;
        case Activity::sitting: color = White; break;
        case Activity::fallen: color = Red; break;
        default: color = Yellow; break;
      }
      break;
    default: break;
  }
  if (g_IsDevMode) {
    const Skeleton& s = f.skeleton;
    if (s.isSouthEmbryo)
      color = Black;
    else if (s.isEastEmbryo)
      color = Blue;
    else if (s.isWestEmbryo)
      color = CornflowerBlue;
  }
  return color;
}

// Used for the developer-mode circle at the inferior point, to show which detector rotation the
// skeleton came from.
int rotationColor(int detectorRotation) {
  switch (detectorRotation) {
    case 0: return White;
    case 90: return Red;
    case 180: return Yellow;
    case 270: return Green;
    case -1: return Blue;
    default: return Black;
  }
}

// The ratio starts at 0, so a finding that leaves it unset counts as below the 0.5 limit used in
// drawPerson.
float torsoToLegsRatio(const one_find& f) {
  float ratio = 0.0f;
  f.getTorsoToLegsRatio(ratio);
  return ratio;
}

// Gives -1 in the label when there is no valid angle. The result is truncated, which also hides
// the rounded pi: an angle of pi gives 180.09 and prints as 180.
int degrees(bool valid, float angle) {
  return valid ? static_cast<int>(angle * 180.0f / 3.14f) : -1;
}

// Draws in layers: skeleton, head, box, then the developer marks on top. Positions are analysis
// pixels and pass through ctx, except for the angle label. The font must be set beforehand,
// because the label is measured with it.
void drawPerson(const RenderingContext& ctx, const one_find& f, StreamType type, int lineWidth) {
  const Skeleton& s = f.skeleton;
  const int color = skeletonColor(f);

  Edges edges = s.edges;
  for (const Edge& e : edges)
    if (!isHead(e)) OverlayManager::drawLine(ctx, e.a.point, e.b.point, color, lineWidth);

  if (s.hasSuperior) {
    // An eighth of the skeleton's height, so 160 gives a radius of 20; without a height it is 5
    // analysis pixels.
    const int radius = s.hasSkeletonHeight ? static_cast<int>(s.skeletonHeight / 8) : 5;
    Point head = s.superior;
    // Moves the centre one radius away from the superior point, so the circle's rim touches that
    // point. The direction follows the detector rotation: up in the image by default, left for 90,
    // down for 180 and right for 270.
    switch (s.detectorRotation) {
      case 90: head.x -= radius; break;
      case 180: head.y += radius; break;
      case 270: head.x += radius; break;
      default: head.y -= radius; break;
    }
    OverlayManager::drawCircle(ctx, head, color, lineWidth, radius);
    if (f.hasValidAverageNormalFactorVelocity) {
      // The velocity is subtracted, so the line runs from the head against the vector: head x 200
      // with velocity x 10 ends at 190.
      const Point tip(head.x - static_cast<int>(f.averageNormalFactorVelocity.x),
                      head.y - static_cast<int>(f.averageNormalFactorVelocity.y));
      OverlayManager::drawLine(ctx, head, tip, Blue, lineWidth);
    }
    if (f.hasValidAverageHipMedian && torsoToLegsRatio(f) < 0.5f) {
      OverlayManager::drawCross(ctx, f.averageHipMedian, color, lineWidth, 5);
      OverlayManager::drawCircle(ctx, f.averageHipMedian, color, lineWidth, 5);
    }
  }

  // Drawn after the skeleton, so the opaque checkered fill covers whatever part of it lies inside
  // the widened box. The developer-mode box is only an outline.
  if (type == AnonymizedStream)
    OverlayManager::drawRectangle(ctx, getAnonymizedBoundingBox(s.boundingBox), Black, lineWidth, true);
  else if (g_IsDevMode)
    OverlayManager::drawRectangle(ctx, s.boundingBox, Black, lineWidth, false);

  if (!g_IsDevMode) return;

  // Angle label above the box's left edge, in overlay pixels.
  const int x0 = s.boundingBox.topLeft.x, y0 = s.boundingBox.topLeft.y, x1 = s.boundingBox.bottomRight.x;
  // The same mapping as mapX but without mirroring, because the label needs the left edge as it
  // appears on screen, which is worked out below.
  const int rx = static_cast<int>((static_cast<float>(x0) - ctx.epsilon) * ctx.scaleX);
  const int ry = static_cast<int>(static_cast<float>(y0) * ctx.scaleY);
  const int rw = static_cast<int>(static_cast<float>(x1 - x0) * ctx.scaleX);
  const float ratio = torsoToLegsRatio(f);
  std::ostringstream label;
  label << "S_H_I:" << degrees(f.hasValidAverageSupHipInfAngle, f.averageSupHipInfAngle)
        << " S_H_K:" << degrees(f.hasValidAverageSupHipKneeAngle, f.averageSupHipKneeAngle)
        << " H_K_I:" << degrees(f.hasValidAverageHipKneeInfAngle, f.averageHipKneeInfAngle);
  const std::string text = label.str();
  cairo_text_extents_t extents;
  cairo_text_extents(ctx.pCairo, text.c_str(), &extents);
  // Text is placed by its baseline, so the line width keeps it clear of the box's border. With ry
  // 200, a text height of 20 and a line width of 3 the baseline is at 177.
  const int ty = static_cast<int>(static_cast<double>(ry) - extents.height - lineWidth);
  // On a mirrored stream the box's right edge becomes its left one. With mirrorWidth 639, rx 100
  // and rw 50 the box starts at 489 and the label at 491.
  const int tx = ctx.isMirrored ? ctx.mirrorWidth - rx - rw + 2 : rx + 2;
  OverlayManager::drawText(ctx.pCairo, text, tx, ty, ratio < 0.5f ? Red : White);

  if (s.hasInferior) OverlayManager::drawCircle(ctx, s.inferior, rotationColor(s.detectorRotation), lineWidth, 5);
  if (f.hasValidAverageSuperior)
    OverlayManager::drawCross(ctx, f.averageSuperior, f.isMoving ? Yellow : Orange, lineWidth, 5);
  if (f.hasValidAverageInferior) OverlayManager::drawCross(ctx, f.averageInferior, Black, lineWidth, 5);
  if (f.hasValidAverageHipMedian) OverlayManager::drawCross(ctx, f.averageHipMedian, Blue, lineWidth, 5);
  // In analysis pixels, like the points around it; drawCircle scales it for the overlay.
  const float areaRadius = f.getExpectedSuperiorAreaRadius();
  OverlayManager::drawLine(ctx, f.expectedSuperior, f.expectedInferior, White, 2);
  OverlayManager::drawCircle(ctx, f.expectedSuperior, White, 2, static_cast<int>(areaRadius));
  if (f.activity == Activity::sitting) {
    OverlayManager::drawLine(ctx, f.expectedSpineSuperior, f.averageHipMedian, White, 2);
    OverlayManager::drawCircle(ctx, f.expectedSpineSuperior, White, 2, static_cast<int>(areaRadius));
  }
}

// Works directly in overlay pixels, so the line stays at the bottom left on mirrored streams too.
// With a height of 1080 and a text height of 32 the baseline is at 1053.
void drawStatusLine(cairo_t* cr, int overlayHeight) {
  int color = White;
  const std::string text = composeStatusLine(color);
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text.c_str(), &extents);
  OverlayManager::drawTextNoOutline(cr, text, 10, static_cast<int>(overlayHeight + 5 - extents.height), color);
}

}  // namespace

// Shows the time out of bed while someone has left, otherwise the status and the execution time,
// with the bed counts added when that detection is on. The colour is always set, so callers need
// not prepare it.
std::string composeStatusLine(int& colorIndex) {
  colorIndex = White;
  std::ostringstream line;
  if (DetectionProcessing::m_SomeoneHasLeftBed) {
    const int secs = DetectionProcessing::getSecsSinceSomeoneHasLeftBed();
    // Whole minutes are shown from 60 seconds on, rounded down: 59 prints seconds and 150 prints 2
    // minutes.
    if (secs < 60)
      line << "Out of bed " << secs << " seconds.";
    else
      line << "Out of bed " << secs / 60 << " minute/s.";
    // Red means that the out-of-bed event was actually sent, not just that someone has left the
    // bed. The pointer is tested because it is null until the manager has been created.
    if (g_EventManager && g_EventManager->isEventStarted(kEventOutOfBed)) colorIndex = Red;
  } else {
    line << parameter_io::status_to_string(g_StatusCode) << " : " << g_ExecutionTime << " ms. ";
  }
  if (g_DetectionParams.b_DetectPatientOutOfBed) {
    auto count = [](int bed) {
      // Looks up with find, because operator[] would add an entry for a bed that has none; a
      // missing bed counts as 0.
      const auto it = DetectionProcessing::m_BedOccupants.find(bed);
      return it == DetectionProcessing::m_BedOccupants.end() ? 0 : it->second;
    };
    line << " Beds at " << count(1) << ", " << count(2) << ", " << count(3) << ".";
  }
  return line.str();
}

void OverlayManager::renderCallback(gpointer rendering_context, gint inOverlayID, camoverlay_stream_data* stream,
                                    camoverlay_position_type postype, gfloat overlay_x, gfloat overlay_y,
                                    gint inOverlayWidth, gint inOverlayHeight, gpointer user_data) {
  if (!rendering_context || !stream || inOverlayID != m_OverlayID) return;
  const StreamType type =
      g_OverlayInfo.getStreamType(static_cast<unsigned>(stream->width), static_cast<unsigned>(stream->height));
  // Leaves before touching the context, so streams without a role stay unpainted.
  if (type == OtherStream) return;
  // This stream's people are drawn behind boxes: the platform may hand its
  // picture out where the plain video must not go (the ward's snapshot).
  if (type == AnonymizedStream) camoverlay_mark_anonymized(stream->id);
  cairo_t* cr = static_cast<cairo_t*>(rendering_context);

  cairo_set_antialias(cr, CAIRO_ANTIALIAS_BEST);
  // The shorter side is the same for a turned stream, so sizes do not depend on rotation. At 1080
  // the line is 5 and the font 32; at 480 the lower limits of 3 and 16 apply.
  const int minDim = std::min(stream->width, stream->height);
  const int lineWidth = std::max(3, static_cast<int>(minDim * 0.005));
  const int fontSize = std::max(16, static_cast<int>(minDim * 0.03));
  // Set before anything is drawn, since drawPerson and drawStatusLine measure their text with this
  // font.
  cairo_select_font_face(cr, "cursive", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, fontSize);
  const bool isPortrait = isQuarterTurn(stream->rotation);

  const RenderingContext ctx = makeRenderingContext(cr, *stream);

  for (int id : g_findingsHistory.getIDs()) drawPerson(ctx, g_findingsHistory.getLatestFinding(id), type, lineWidth);

  drawStatusLine(cr, isPortrait ? stream->width : stream->height);

  if (g_calibrator.shouldRender()) {
    // The centre and the stakes are in analysis pixels and go through ctx, so they follow the same
    // cropping and mirroring as the people.
    drawCross(ctx, g_StreamWidth / 2, g_StreamHeight / 2, White, 3, 10);
    for (Calibrator::Corner corner :
         {Calibrator::TopLeft, Calibrator::TopRight, Calibrator::BottomLeft, Calibrator::BottomRight}) {
      int x0, y0, x1, y1;
      // A corner for which no coordinates are returned is skipped, so the four integers are read
      // only after the call has succeeded.
      if (g_calibrator.getStakeScreenCoordinates(corner, x0, y0, x1, y1)) drawLine(ctx, x0, y0, x1, y1, White, 3);
    }
  }

  // Drawn last, so the user circles lie on top of the other drawings.
  for (int i = 0; i < g_nUserCircles; ++i) {
    const UserCircle& c = g_UserCircles[i];
    drawCircle(ctx, c.cx, c.cy, c.colorIndex, c.lineWidth, c.radius);
  }
}
