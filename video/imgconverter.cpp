/*
 * Turns NV12 frames into packed RGB either through libyuv or with per-pixel float arithmetic. The
 * cropping path expands the whole frame to ARGB, asks centreCropRegion for the rectangle, scales
 * it and packs the result with ARGBtoRAW. The arithmetic converters share forEachPixel, which
 * looks up the chroma and hands each pixel to a lambda that stores it as bytes or floats. No state
 * is kept between calls, and callers supply the output buffers.
 */
#include "video/imgconverter.h"

#include <libyuv.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

void convertU8yuvToRGBlibYuv(unsigned int width, unsigned int height, const uint8_t* yuvIn, uint8_t* rgbOut) {
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  const uint8_t* uv = yuvIn + static_cast<size_t>(width) * height;
  const int result = libyuv::NV12ToRAW(yuvIn, w, uv, w, rgbOut, w * 3, w, h);
  if (result != 0) syslog(LOG_INFO, "%s: Failed NV12ToRAW(), result=%d!", "convertU8yuvToRGBlibYuv", result);
}

// Tries the full source width first and falls back to the full height when the matching height
// does not fit. For 1280x720 to 720x1280 the ratio is 0.5625, so the height would be about 2275;
// it becomes 720 and the width 405. dstHeight must not be 0.
CropRegion centreCropRegion(unsigned int srcWidth, unsigned int srcHeight, unsigned int dstWidth,
                            unsigned int dstHeight) {
  const float ratio = static_cast<float>(dstWidth) / static_cast<float>(dstHeight);
  float clipW = static_cast<float>(srcWidth);
  float clipH = static_cast<float>(srcWidth) / ratio;
  if (clipH > static_cast<float>(srcHeight)) {
    clipH = static_cast<float>(srcHeight);
    clipW = static_cast<float>(srcHeight) * ratio;
  }
  CropRegion r;
  r.width = static_cast<unsigned int>(clipW);
  r.height = static_cast<unsigned int>(clipH);
  // Halving rounds down, so an odd remainder puts the extra column on the right: 1280 - 405 = 875
  // gives 437 on the left and 438 on the right.
  r.x = (srcWidth - r.width) / 2;
  r.y = (srcHeight - r.height) / 2;
  return r;
}

bool convertCropScaleU8yuvToRGB(const uint8_t* nv12Data, unsigned int srcWidth, unsigned int srcHeight,
                                uint8_t* rgbData, unsigned int dstWidth, unsigned int dstHeight) {
  static const char* kName = "convertCropScaleU8yuvToRGB";
  if (!nv12Data || !rgbData || srcWidth == 0 || srcHeight == 0 || dstWidth == 0 || dstHeight == 0) {
    syslog(LOG_INFO, "%s: No picture to convert (%ux%u to %ux%u)", kName, srcWidth, srcHeight, dstWidth, dstHeight);
    return false;
  }
  // The frame is expanded before it is cropped because every ARGB pixel carries its own colour, so
  // the crop may start on an odd column such as 437, in the middle of a U, V pair.
  auto* bigARGB = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(srcWidth) * srcHeight * 4));
  if (!bigARGB) {
    syslog(LOG_INFO, "%s: Failed allocating big tempARGB buffer: %s", kName, std::strerror(errno));
    return false;
  }
  auto* smallARGB = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(dstWidth) * dstHeight * 4));
  if (!smallARGB) {
    syslog(LOG_INFO, "%s: Failed allocating small tempARGB buffer: %s", kName, std::strerror(errno));
    std::free(bigARGB);
    return false;
  }
  bool ok = false;
  const int sw = static_cast<int>(srcWidth);
  const int sh = static_cast<int>(srcHeight);
  int result = libyuv::NV12ToARGB(nv12Data, sw, nv12Data + static_cast<size_t>(srcWidth) * srcHeight, sw, bigARGB,
                                  sw * 4, sw, sh);
  if (result != 0) {
    syslog(LOG_INFO, "%s: Failed NV12ToARGB() with result=%d", kName, result);
  } else {
    const CropRegion crop = centreCropRegion(srcWidth, srcHeight, dstWidth, dstHeight);
    // Points at the crop's top left pixel; x 437, y 0 is byte 1748. The stride passed to the
    // scaler stays that of the full source row, so it steps over the columns outside the crop.
    const uint8_t* start = bigARGB + (static_cast<size_t>(crop.y) * srcWidth + crop.x) * 4;
    result = libyuv::ARGBScale(start, sw * 4, static_cast<int>(crop.width), static_cast<int>(crop.height),
                               smallARGB, static_cast<int>(dstWidth) * 4, static_cast<int>(dstWidth),
                               static_cast<int>(dstHeight), libyuv::kFilterBilinear);
    if (result != 0) {
      syslog(LOG_INFO, "%s: Failed ARGBScale() with result=%d", kName, result);
    } else {
      // This is the first write to rgbData, so a false return leaves the caller's picture
      // untouched.
      ARGBtoRAW(smallARGB, rgbData, dstWidth, dstHeight);
      ok = true;
    }
  }
  std::free(smallARGB);
  std::free(bigARGB);
  return ok;
}

void ARGBtoRAW(const uint8_t* srcARGB, uint8_t* dstRGB, unsigned int w, unsigned int h) {
  // One running index covers the picture because neither buffer has padding between rows.
  const size_t n = static_cast<size_t>(w) * h;
  for (size_t i = 0; i < n; ++i) {
    dstRGB[i * 3 + 0] = srcARGB[i * 4 + 2];
    dstRGB[i * 3 + 1] = srcARGB[i * 4 + 1];
    dstRGB[i * 3 + 2] = srcARGB[i * 4 + 0];
  }
}

namespace {

struct FloatRGB {
  float r, g, b;
};

// The analogue YUV weights on full-range bytes; channels in 0..1 unclamped.
inline FloatRGB naivePixel(uint8_t Y, uint8_t U, uint8_t V) {
  const float y = Y / 255.0f;
  // A chroma byte of 128 becomes about 0.002 rather than 0, so even a neutral grey gets slightly
  // unequal channels.
  const float u = U / 255.0f - 0.5f;
  const float v = V / 255.0f - 0.5f;
  return {y + 1.13983f * v, y - 0.39465f * u - 0.5806f * v, y + 2.03211f * u};
}

// Clamps before the cast, since converting an out-of-range float to a byte is undefined; the
// fraction is cut off, so 0.5 gives 127.
inline uint8_t toByte(float c) { return static_cast<uint8_t>(std::clamp(c * 255.0f, 0.0f, 255.0f)); }

template <typename Fn>
void forEachPixel(unsigned int width, unsigned int height, const uint8_t* nv12, Fn&& fn) {
  const uint8_t* uvPlane = nv12 + static_cast<size_t>(width) * height;
  for (unsigned int row = 0; row < height; ++row) {
    const uint8_t* uvRow = uvPlane + static_cast<size_t>(row / 2) * width;
    for (unsigned int col = 0; col < width; ++col) {
      // Columns 4 and 5 both give offset 4, the U of their shared pair, just as row / 2 makes two
      // rows share a chroma row.
      const uint8_t* uv = uvRow + (col / 2) * 2;
      fn(static_cast<size_t>(row) * width + col, naivePixel(nv12[static_cast<size_t>(row) * width + col], uv[0], uv[1]));
    }
  }
}

}  // namespace

void convertU8yuvToRGBnaive(unsigned int width, unsigned int height, const uint8_t* yuvIn, uint8_t* rgbOut) {
  forEachPixel(width, height, yuvIn, [rgbOut](size_t i, FloatRGB p) {
    rgbOut[i * 3 + 0] = toByte(p.r);
    rgbOut[i * 3 + 1] = toByte(p.g);
    rgbOut[i * 3 + 2] = toByte(p.b);
  });
}

void convertU8yuvToFloat32RGB(unsigned int width, unsigned int height, const uint8_t* inBuffer, float* outBuffer,
                              float outSwing, float outCenter) {
  // A swing of 2 around 0 gives limits of -1 and 1. The swing must not be negative, because
  // std::clamp needs its lower limit first.
  const float minV = outCenter - outSwing / 2.0f;
  const float maxV = outCenter + outSwing / 2.0f;
  auto map = [=](float c) { return std::clamp(minV + c * outSwing, minV, maxV); };
  forEachPixel(width, height, inBuffer, [&](size_t i, FloatRGB p) {
    outBuffer[i * 3 + 0] = map(p.r);
    outBuffer[i * 3 + 1] = map(p.g);
    outBuffer[i * 3 + 2] = map(p.b);
  });
}
