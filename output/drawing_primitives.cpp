// The palette, checkered tiles and drawing primitives of the overlays, and
// the mapping from analysis-image pixels; see drawing_primitives.h.
#include "output/drawing_primitives.h"

#include <syslog.h>

#include <cstdint>

#include "app/state/app_state.h"
#include "output/overlay_manager.h"
#include "video/ImageFrameSource.h"

namespace {

// One colour as cairo takes it, each channel from 0 to 1. kPalette is indexed directly by
// PaletteColors, so its rows must keep the order of that enum: Orange = 6 reads the seventh row.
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

// Opaque white. Cairo's ARGB32 is a native-endian 32-bit pixel with premultiplied alpha; as the
// alpha of all tile colours is 0xFF, their channels need no scaling.
constexpr uint32_t W = 0xFFFFFFFFu;

// 8 x 8 ARGB32 tiles: top-left and bottom-right 4 x 4 quadrants in the
// colour, the other two white.
#define CHECKER_TILE(c) \
  {c, c, c, c, W, W, W, W, c, c, c, c, W, W, W, W, c, c, c, c, W, W, W, W, c, c, c, c, W, W, W, W, \
   W, W, W, W, c, c, c, c, W, W, W, W, c, c, c, c, W, W, W, W, c, c, c, c, W, W, W, W, c, c, c, c}

// Cairo draws straight from these arrays without copying them, so they need static storage, and
// they are not const because cairo takes a writable pointer.
alignas(4) uint32_t redCheckerboardPatternData[64] = CHECKER_TILE(0xFFFF0000u);
alignas(4) uint32_t greenCheckerboardPatternData[64] = CHECKER_TILE(0xFF00FF00u);
alignas(4) uint32_t yellowCheckerboardPatternData[64] = CHECKER_TILE(0xFFFFFF00u);
// 0x99 is 153, or 0.6 * 255, which matches the palette's orange.
alignas(4) uint32_t orangeCheckerboardPatternData[64] = CHECKER_TILE(0xFFFF9900u);
// This gray is 128 of 255 while the palette's is 150, so a gray outline is a little lighter than
// its checks.
alignas(4) uint32_t grayCheckerboardPatternData[64] = CHECKER_TILE(0xFF808080u);

#undef CHECKER_TILE

// Circles are drawn as an arc from 0 to this angle: a fixed value a little
// short of 2 pi (by about 1e-6), kept so that circles come out as they always
// have. It is no approximation of pi to be replaced by std::numbers.
constexpr double kCircleEndAngle = 6.283184;

}  // namespace

// The index goes straight into an array, so it is checked first. A value outside Black to Gray is
// logged and drawn in black, and drawing goes on.
void OverlayManager::usePaletteColor(cairo_t* cr, int colorIndex, double alpha) {
  if (colorIndex < Black || colorIndex > Gray) {
    syslog(LOG_ERR, "Unknown color index passed to OverlayManager::usePaletteColor. Using Black.");
    colorIndex = Black;
  }
  const PaletteEntry& c = kPalette[colorIndex];
  cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
}

// The point (px, py) is where the text's baseline starts, not its top left corner. The font and
// the operator are whatever the context holds; after one of the shape primitives the operator is
// still CAIRO_OPERATOR_SOURCE.
void OverlayManager::drawText(cairo_t* cr, const std::string& text, int px, int py, int colorIndex) {
  cairo_move_to(cr, px, py);
  usePaletteColor(cr, colorIndex, 1.0);
  cairo_text_path(cr, text.c_str());
  // The path must survive the fill, because the black outline is stroked along the same glyphs;
  // the stroke then clears it.
  cairo_fill_preserve(cr);
  usePaletteColor(cr, Black, 1.0);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
}

void OverlayManager::drawTextNoOutline(cairo_t* cr, const std::string& text, int px, int py, int colorIndex) {
  cairo_move_to(cr, px, py);
  usePaletteColor(cr, colorIndex, 1.0);
  cairo_text_path(cr, text.c_str());
  // The stroke keeps the text's own colour, so the glyphs come out half a unit bolder on each side
  // instead of outlined.
  cairo_fill_preserve(cr);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
}

// Works in overlay pixels. The SOURCE operator replaces what is there instead of blending with it,
// and it stays set on the context afterwards.
void OverlayManager::drawCircle(cairo_t* cr, int cx, int cy, int colorIndex, int lineWidth, int radius,
                                bool ibFill) {
  usePaletteColor(cr, colorIndex, 1.0);
  cairo_set_line_width(cr, lineWidth);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  // Without a new sub-path, cairo would draw a line from a leftover current point to the start of
  // the arc.
  cairo_new_sub_path(cr);
  cairo_arc(cr, cx, cy, radius, 0, kCircleEndAngle);
  if (ibFill) {
    cairo_stroke_preserve(cr);
    cairo_fill(cr);
  } else {
    cairo_stroke(cr);
  }
}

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
    cairo_stroke_preserve(cr);
    cairo_pattern_t* pattern = getCheckeredPattern(colorIndex);
    cairo_set_source(cr, pattern);
    cairo_fill(cr);
    // The context took its own reference in cairo_set_source, so this gives back only the one from
    // getCheckeredPattern. The pattern stays the context's source until the next primitive sets
    // its colour.
    cairo_pattern_destroy(pattern);
  } else {
    cairo_stroke(cr);
  }
}

// The radius is the length of one arm: with cx = 100 and radius 5 the horizontal bar runs from 95
// to 105.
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

// Whole coordinates lie on the edges between cairo's pixels, so without a transform an antialiased
// line of odd width spreads over partly covered pixels on both sides.
void OverlayManager::drawLine(cairo_t* cr, int x0, int y0, int x1, int y1, int colorIndex, int lineWidth) {
  usePaletteColor(cr, colorIndex, 1.0);
  cairo_set_line_width(cr, lineWidth);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_move_to(cr, x0, y0);
  cairo_line_to(cr, x1, y1);
  cairo_stroke(cr);
}

namespace {

// Takes off the cut columns, scales, then truncates toward zero. For a 1280 x 720 analysis image
// on a 640 x 480 overlay, epsilon is 159.9 and the scale 0.6662, so x = 640 gives 319, and 320
// when mirrored. Columns left of the cut come out negative; cairo clips them.
int mapX(const RenderingContext& ctx, int x) {
  int out = static_cast<int>(ctx.scaleX * (static_cast<float>(x) - ctx.epsilon));
  // Mirroring comes last because mirrorWidth is in overlay pixels.
  if (ctx.isMirrored) out = ctx.mirrorWidth - out;
  return out;
}

// There is no offset, as the full height of the analysis image is always fitted to the overlay's.
int mapY(const RenderingContext& ctx, int y) { return static_cast<int>(ctx.scaleY * static_cast<float>(y)); }

// A radius is a length, so neither the offset nor the mirroring applies. It is truncated too: at a
// scale of 0.6662, 1 becomes 0.
int mapRadius(const RenderingContext& ctx, int r) { return static_cast<int>(ctx.scaleX * static_cast<float>(r)); }

}  // namespace

// The line width is passed on unscaled here and in the overloads below, so strokes have the same
// weight on streams of any size.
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

// Circles drawn through a context are outlines only; filling needs the overload in overlay pixels.
void OverlayManager::drawCircle(const RenderingContext& ctx, int cx, int cy, int colorIndex, int lineWidth,
                                int radius) {
  drawCircle(ctx.pCairo, mapX(ctx, cx), mapY(ctx, cy), colorIndex, lineWidth, mapRadius(ctx, radius), false);
}

void OverlayManager::drawCircle(const RenderingContext& ctx, const Point& p, int colorIndex, int lineWidth,
                                int radius) {
  drawCircle(ctx, p.x, p.y, colorIndex, lineWidth, radius);
}

// On a mirrored stream the mapped left edge lies to the right of the mapped right edge. The
// outline is the same rectangle walked the other way round, so no swap is needed.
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

cairo_pattern_t* getCheckeredPattern(int colorIndex) {
  uint32_t* tile;
  switch (colorIndex) {
    case Red: tile = redCheckerboardPatternData; break;
    case Green: tile = greenCheckerboardPatternData; break;
    case Yellow: tile = yellowCheckerboardPatternData; break;
    case Orange: tile = orangeCheckerboardPatternData; break;
    default: tile = grayCheckerboardPatternData; break;
  }
  // The stride of 32 bytes is 8 pixels of 4 bytes.
  cairo_surface_t* surface =
      cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(tile), CAIRO_FORMAT_ARGB32, 8, 8, 32);
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(surface);
  // The pattern holds its own reference to the surface, so only the local one goes.
  cairo_surface_destroy(surface);
  // By default cairo paints nothing outside the 8 x 8 surface; repeating it fills a shape of any
  // size. The nearest filter keeps the edges of the checks hard.
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_REPEAT);
  cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
  return pattern;
}

BoundingBox getAnonymizedBoundingBox(const BoundingBox& box) {
  // Whole-number division: a width of 100 grows by 50 on each side to 200, a width of 101 to 201.
  // The result is not clipped to the image, so a box starting at 10 can start at -40.
  const int half = (box.bottomRight.x - box.topLeft.x) / 2;
  return BoundingBox(Point(box.topLeft.x - half, box.topLeft.y), Point(box.bottomRight.x + half, box.bottomRight.y));
}

// Fits the analysis image to the overlay by height and centres it across. Sizes are taken less
// one, so that last row maps to last row.
RenderingContext OverlayManager::makeRenderingContext(cairo_t* cr, const camoverlay_stream_data& stream) {
  // On a quarter turn the stream's sides swap: 1280 x 720 counts as 720 wide and 1280 high.
  const bool isPortrait = isQuarterTurn(stream.rotation);
  const float HI = static_cast<float>(g_StreamHeight - 1);
  const float WI = static_cast<float>(g_StreamWidth - 1);
  const float HO = static_cast<float>((isPortrait ? stream.width : stream.height) - 1);
  const float WO = static_cast<float>((isPortrait ? stream.height : stream.width) - 1);
  RenderingContext ctx;
  ctx.pCairo = cr;
  // This also keeps the divisions below away from zero. The context pointer is already set, so
  // drawing still works, but unmirrored.
  if (HI <= 0.0f || HO <= 0.0f) return ctx;  // no analysis image or no overlay: identity
  // Half the analysis width that does not fit. It is negative when the overlay is the wider one:
  // 640 x 480 on 1280 x 720 gives about -106.5, which shifts drawings to the right.
  ctx.epsilon = (WI - (HI / HO) * WO) / 2.0f;
  // Both axes share one scale, so circles stay round and mapRadius can use either.
  ctx.scaleX = HO / HI;
  ctx.scaleY = HO / HI;
  ctx.isMirrored = stream.is_mirrored == 1;
  ctx.mirrorWidth = static_cast<int>(WO);
  return ctx;
}
