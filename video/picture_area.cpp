#include "video/picture_area.h"

#include <cstdlib>

namespace {

constexpr uint8_t kBlackLuma = 16;
constexpr uint8_t kNeutralChroma = 128;
constexpr int kBandPairSlack = 2;

// Every pixel of column x (or row y) is band black.
bool blackColumn(const uint8_t* nv12, int width, int height, int x) {
  for (int y = 0; y < height; ++y)
    if (nv12[static_cast<size_t>(y) * width + x] != kBlackLuma) return false;
  const uint8_t* uv = nv12 + static_cast<size_t>(width) * height;
  const int cx = x & ~1;
  for (int y = 0; y < height / 2; ++y) {
    const uint8_t* p = uv + static_cast<size_t>(y) * width + cx;
    if (p[0] != kNeutralChroma || p[1] != kNeutralChroma) return false;
  }
  return true;
}

bool blackRow(const uint8_t* nv12, int width, int height, int y) {
  const uint8_t* row = nv12 + static_cast<size_t>(y) * width;
  for (int x = 0; x < width; ++x)
    if (row[x] != kBlackLuma) return false;
  const uint8_t* uv = nv12 + static_cast<size_t>(width) * height + static_cast<size_t>(y / 2) * width;
  for (int x = 0; x < width; ++x)
    if (uv[x] != kNeutralChroma) return false;
  return true;
}

// The widths of the black bands at both ends of a line of n columns or rows;
// 0, 0 unless they are a pair that leaves some picture between them.
template <typename IsBlack>
void bandPair(int n, IsBlack isBlack, int& first, int& last) {
  first = 0;
  while (first < n && isBlack(first)) ++first;
  last = 0;
  while (last < n - first && isBlack(n - 1 - last)) ++last;
  if (first == n || first == 0 || last == 0 || std::abs(first - last) > kBandPairSlack) first = last = 0;
}

}  // namespace

PictureArea findPictureArea(const uint8_t* nv12, int width, int height) {
  PictureArea area = wholeFrame(width, height);
  if (!nv12 || width < 2 || height < 2) return area;
  int left = 0, right = 0, top = 0, bottom = 0;
  bandPair(width, [&](int x) { return blackColumn(nv12, width, height, x); }, left, right);
  if (left > 0) {
    area.left = left;
    area.right = width - right;
    return area;
  }
  bandPair(height, [&](int y) { return blackRow(nv12, width, height, y); }, top, bottom);
  area.top = top;
  area.bottom = height - bottom;
  return area;
}
