// The drawing of one tracked person; see person_drawing.h.
#include "output/person_drawing.h"

#include <cairo.h>

#include <sstream>
#include <string>

#include "analysis/finding.h"
#include "app/state/app_state.h"
#include "output/overlay_manager.h"

namespace {

// Paints one finding from back to front: limbs, head circle with velocity line and hip marker,
// then the box, then the developer markers. skeletonColor picks the colour shared by limbs, head
// circle and hip marker: footing decides it, activity refines it on the floor, and other footings
// stay Gray. The helpers after it turn rotation, ratio and angles into values for the markers and
// the label. drawPerson stores nothing between calls, so the drawing order alone settles what lies
// on top.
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
  // Overrides the colour chosen above, and the first flag set wins: a fallen person with
  // isEastEmbryo shows Blue here, not Red.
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

// The ratio starts at 0, so if the call leaves it unset it counts as below 0.5 in the tests
// further down.
float torsoToLegsRatio(const one_find& f) {
  float ratio = 0.0f;
  f.getTorsoToLegsRatio(ratio);
  return ratio;
}

// The angle labels turn radians into degrees with 3.14 in single precision,
// not pi, so that they show the numbers they always have (an angle of pi
// reads 180, a right angle 90): a fixed factor, not an approximation of pi
// to be replaced by std::numbers.
constexpr float kLabelHalfTurn = 3.14f;

// The cast drops the fraction: 2.0 radians give 114.6 and read 114. An invalid angle reads -1.
int degrees(bool valid, float angle) {
  return valid ? static_cast<int>(angle * 180.0f / kLabelHalfTurn) : -1;
}

}  // namespace

void drawPerson(const RenderingContext& ctx, const one_find& f, StreamType type, int lineWidth) {
  const Skeleton& s = f.skeleton;
  const int color = skeletonColor(f);

  Edges edges = s.edges;
  for (const Edge& e : edges)
    if (!isHead(e)) OverlayManager::drawLine(ctx, e.a.point, e.b.point, color, lineWidth);

  if (s.hasSuperior) {
    // An eighth of the height, cut to whole units: 170 gives 21.
    const int radius = s.hasSkeletonHeight ? static_cast<int>(s.skeletonHeight / 8) : 5;
    Point head = s.superior;
    // Moves the centre one radius away from the superior point, so the circle touches that point.
    // With radius 20 and superior (100, 80), rotation 0 gives (100, 60) and 90 gives (80, 80).
    switch (s.detectorRotation) {
      case 90: head.x -= radius; break;
      case 180: head.y += radius; break;
      case 270: head.x += radius; break;
      default: head.y -= radius; break;
    }
    OverlayManager::drawCircle(ctx, head, color, lineWidth, radius);
    if (f.hasValidAverageNormalFactorVelocity) {
      // The velocity is subtracted from the shifted centre: (6, -4) at (100, 60) ends at (94, 64).
      const Point tip(head.x - static_cast<int>(f.averageNormalFactorVelocity.x),
                      head.y - static_cast<int>(f.averageNormalFactorVelocity.y));
      OverlayManager::drawLine(ctx, head, tip, Blue, lineWidth);
    }
    if (f.hasValidAverageHipMedian && torsoToLegsRatio(f) < 0.5f) {
      OverlayManager::drawCross(ctx, f.averageHipMedian, color, lineWidth, 5);
      OverlayManager::drawCircle(ctx, f.averageHipMedian, color, lineWidth, 5);
    }
  }

  // Comes after the figure so that the box lies over it. The stream is tested first, so developer
  // mode does not replace the filled box with an outline.
  if (type == AnonymizedStream)
    OverlayManager::drawRectangle(ctx, getAnonymizedBoundingBox(s.boundingBox), Black, lineWidth, true);
  else if (g_IsDevMode)
    OverlayManager::drawRectangle(ctx, s.boundingBox, Black, lineWidth, false);

  if (!g_IsDevMode) return;

  // Angle label above the box's left edge, in overlay pixels.
  const int x0 = s.boundingBox.topLeft.x, y0 = s.boundingBox.topLeft.y, x1 = s.boundingBox.bottomRight.x;
  // The label is placed in pixels, so the box is scaled by hand here.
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
  const int ty = static_cast<int>(static_cast<double>(ry) - extents.height - lineWidth);
  // Mirroring makes the box's right edge its left one: with mirrorWidth 800, rx 200 and rw 100 the
  // text starts at 502.
  const int tx = ctx.isMirrored ? ctx.mirrorWidth - rx - rw + 2 : rx + 2;
  OverlayManager::drawText(ctx.pCairo, text, tx, ty, ratio < 0.5f ? Red : White);

  if (s.hasInferior) OverlayManager::drawCircle(ctx, s.inferior, rotationColor(s.detectorRotation), lineWidth, 5);
  if (f.hasValidAverageSuperior)
    OverlayManager::drawCross(ctx, f.averageSuperior, f.isMoving ? Yellow : Orange, lineWidth, 5);
  if (f.hasValidAverageInferior) OverlayManager::drawCross(ctx, f.averageInferior, Black, lineWidth, 5);
  // Painted over the hip marker's cross at the same point and size; that marker's circle stays
  // visible.
  if (f.hasValidAverageHipMedian) OverlayManager::drawCross(ctx, f.averageHipMedian, Blue, lineWidth, 5);
  const float areaRadius = f.getExpectedSuperiorAreaRadius();
  OverlayManager::drawLine(ctx, f.expectedSuperior, f.expectedInferior, White, 2);
  OverlayManager::drawCircle(ctx, f.expectedSuperior, White, 2, static_cast<int>(areaRadius));
  if (f.activity == Activity::sitting) {
    OverlayManager::drawLine(ctx, f.expectedSpineSuperior, f.averageHipMedian, White, 2);
    OverlayManager::drawCircle(ctx, f.expectedSpineSuperior, White, 2, static_cast<int>(areaRadius));
  }
}
