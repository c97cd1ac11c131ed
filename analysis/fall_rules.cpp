/*
 * Decides, from the switches in g_FallRules, which area the border band follows, whether a
 * skeleton lies in that band, and whether a floor length fits a person lying down.
 */
#include "analysis/fall_rules.h"

#include "app/state/app_state.h"

FallRules g_FallRules;
PictureArea g_PictureArea;

namespace {
constexpr float kMinLyingLength = 0.6f;
constexpr float kMaxLyingLength = 2.0f;
}  // namespace

PictureArea analysisPicture() {
  if (g_PictureArea.width() > 0 && g_PictureArea.height() > 0) return g_PictureArea;
  return wholeFrame(g_StreamWidth, g_StreamHeight);
}

PictureArea edgeBandArea() {
  return g_FallRules.bandAlongThePicture ? analysisPicture() : wholeFrame(g_StreamWidth, g_StreamHeight);
}

bool nearPictureEdge(const Skeleton& s) {
  const PictureArea picture = edgeBandArea();
  return g_FallRules.edge == EdgeBand::torso ? s.isTorsoNearEdge(picture) : s.isNearEdge(picture);
}

bool lyingFloorLength(float metres, const Skeleton& s) {
  // The negated form refuses a length that is not a number, as well as 2.0 m and more.
  if (!(metres < kMaxLyingLength)) return false;
  if (metres > kMinLyingLength) return true;
  return g_FallRules.minimumLengthInViewOnly && s.isNearEdge(edgeBandArea());
}
