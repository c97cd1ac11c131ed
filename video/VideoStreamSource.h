// Frame sources: the camera's video stream, and two stand-ins for tests
// (a uniform picture, a raw RGB picture from a file).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/video/vidstream.h"
#include "video/ImageFrameSource.h"

// A started stream of the video service. The service delivers the frames
// already turned by the camera's mounting rotation: for 0 and 180 they are
// streamWidth x streamHeight, for 90 and 270 streamHeight x streamWidth.
//
// getFrame serves requests that match the delivered frame (upright, turned
// by a half or a quarter turn) from a private RGB picture that is converted
// once after each setDirty; any other size is converted, centre-cropped and
// scaled straight from the stream on every call, without rotation.
class VideoStreamSource : public ImageFrameSource {
 public:
  // Opens and starts the stream. Throws std::runtime_error (after logging
  // the same text) when the service refuses it.
  VideoStreamSource(int streamHeight, int streamWidth, int rotation);
  ~VideoStreamSource() override;

  bool getFrame(int requestedHeight, int requestedWidth, int rotation, uint8_t* pOutputPixels) override;
  // The frame as delivered is the private RGB picture itself, not a copy.
  bool viewFrame(int requestedHeight, int requestedWidth, std::vector<uint8_t>& copy,
                 const uint8_t** pixels) override;
  // Found once per frame (generation), on its first read.
  std::optional<PictureArea> pictureArea() const override { return m_pictureArea; }

  // Turning a packed RGB picture of rows x cols pixels into dst (which must
  // not overlap src). The quarter turns give a picture rows wide and cols
  // high; the others keep the size. Every turn moves whole 3-byte pixels, so
  // the R, G, B order of each pixel is kept.
  static void turnCopy(const uint8_t* src, int rows, int cols, uint8_t* dst);
  // row r, column c -> row c, column rows - 1 - r (a quarter turn clockwise)
  static void turnQuarterClockwise(const uint8_t* src, int rows, int cols, uint8_t* dst);
  // row r, column c -> row cols - 1 - c, column r (counter-clockwise)
  static void turnQuarterCounterClockwise(const uint8_t* src, int rows, int cols, uint8_t* dst);
  // row r, column c -> row rows - 1 - r, column cols - 1 - c
  static void turnHalf(const uint8_t* src, int rows, int cols, uint8_t* dst);

 private:
  // getFrame; with no pOutputPixels only the private picture is brought up
  // to date (for a request of the frame as delivered).
  bool read(int requestedHeight, int requestedWidth, int rotation, uint8_t* pOutputPixels);
  void loadTempBuffer(const uint8_t* pU8YUVData);
  // Copies of m_tempBuffer into out; the _R90 forms take the H x W picture
  // of a stream turned by 90 or 270 degrees.
  void rotate0(uint8_t* out) const;
  void rotate90(uint8_t* out) const;
  void rotate180(uint8_t* out) const;
  void rotate270(uint8_t* out) const;
  void rotate90_R90(uint8_t* out) const;
  void rotate270_R90(uint8_t* out) const;

  VidStream* m_vdoStream = nullptr;
  int m_streamHeight = 0;
  int m_streamWidth = 0;
  int m_streamRotation = 0;
  std::vector<uint8_t> m_tempBuffer;
  std::optional<PictureArea> m_pictureArea;
  uint64_t m_areaGeneration = 0;
};

// The analysis frame source, created at start-up (720 x 1280 and the camera
// rotation) and released at shut-down.
extern std::unique_ptr<VideoStreamSource> g_videoStreamSource;

// A uniform picture: every byte is value, whatever the size or rotation.
class ConstantStreamSource : public ImageFrameSource {
 public:
  explicit ConstantStreamSource(uint8_t value);
  bool getFrame(int requestedHeight, int requestedWidth, int rotation, uint8_t* pOutputPixels) override;

 private:
  uint8_t m_value;
};

// A raw picture of imageHeight x imageWidth packed RGB pixels read from a
// file; served only at its own size, the rotation is ignored. A file that
// cannot be opened or is shorter than the picture is logged and leaves the
// source empty: isLoaded() is false and every getFrame returns false.
class ImageFromBinaryFileSource : public ImageFrameSource {
 public:
  ImageFromBinaryFileSource(int imageHeight, int imageWidth, const std::string& fileName);
  bool getFrame(int requestedHeight, int requestedWidth, int rotation, uint8_t* pOutputPixels) override;
  bool isLoaded() const { return m_loaded; }

 private:
  int m_imageHeight;
  int m_imageWidth;
  std::unique_ptr<uint8_t[]> m_pImageData;
  bool m_loaded = false;
};
