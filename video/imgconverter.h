// Conversions of the camera's NV12 frames into packed RGB pictures.
//
// NV12: a luma plane of width x height bytes followed by a plane of
// interleaved U, V pairs, one pair per 2 x 2 block; both planes use the frame
// width as row stride. RGB (libyuv's RAW): 3 bytes a pixel in R, G, B order,
// rows packed. ARGB (libyuv's sense): 4 bytes a pixel in memory order B, G,
// R, A.
#pragma once

#include <cstdint>

// NV12 of width x height straight into rgbOut (width x height x 3 bytes).
// A libyuv failure is logged; the output is then undefined.
void convertU8yuvToRGBlibYuv(unsigned int width, unsigned int height, const uint8_t* yuvIn, uint8_t* rgbOut);

// The centre of the NV12 frame cropped to the aspect ratio of dstWidth x
// dstHeight, scaled bilinearly into rgbData (dstWidth x dstHeight x 3 bytes).
// False (and logged) when a buffer cannot be allocated or libyuv fails.
bool convertCropScaleU8yuvToRGB(const uint8_t* nv12Data, unsigned int srcWidth, unsigned int srcHeight,
                                uint8_t* rgbData, unsigned int dstWidth, unsigned int dstHeight);

// The region of a srcWidth x srcHeight frame that convertCropScaleU8yuvToRGB
// scales: the largest centred rectangle of the destination's aspect ratio.
struct CropRegion {
  unsigned int x;
  unsigned int y;
  unsigned int width;
  unsigned int height;
};
CropRegion centreCropRegion(unsigned int srcWidth, unsigned int srcHeight, unsigned int dstWidth,
                            unsigned int dstHeight);

// ARGB to RGB: output bytes are input bytes 2, 1, 0; alpha is dropped.
void ARGBtoRAW(const uint8_t* srcARGB, uint8_t* dstRGB, unsigned int w, unsigned int h);

// Plain-arithmetic NV12 to RGB (full-range luma, the analogue YUV weights).
void convertU8yuvToRGBnaive(unsigned int width, unsigned int height, const uint8_t* yuvIn, uint8_t* rgbOut);

// As convertU8yuvToRGBnaive, each channel mapped from 0..1 onto
// outCenter - outSwing / 2 .. outCenter + outSwing / 2, three floats a pixel.
void convertU8yuvToFloat32RGB(unsigned int width, unsigned int height, const uint8_t* inBuffer, float* outBuffer,
                              float outSwing, float outCenter);
