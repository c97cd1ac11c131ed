// Where the camera's picture lies in a frame of the video service: the
// service fits a picture of another aspect centred into the stream size and
// paints the bands left over black (Y 16, U and V 128). The area is the
// rectangle inside those bands; a frame without bands is its own area.
#pragma once

#include <cstdint>

struct PictureArea {
  int left = 0;
  int top = 0;
  int right = 0;   // one past the last column
  int bottom = 0;  // one past the last row
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  bool operator==(const PictureArea&) const = default;
};

// The whole of a width x height frame.
inline PictureArea wholeFrame(int width, int height) { return PictureArea{0, 0, width, height}; }

// The picture inside the black bands of an NV12 frame (width x height luma
// bytes, then the interleaved U, V plane at half resolution). Bands count
// only in pairs of equal width (within 2 pixels, the service rounds to even
// sizes) on opposite sides, left and right or top and bottom; a frame that
// is black throughout, or whose black columns or rows are not such a pair
// (a dark corner of a room), is taken whole.
PictureArea findPictureArea(const uint8_t* nv12, int width, int height);
