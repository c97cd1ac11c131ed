// A source of packed RGB pictures (3 bytes a pixel, R, G, B, rows top to
// bottom without padding) of a requested size and orientation.
#pragma once

#include <cstdint>

class ImageFrameSource {
 public:
  ImageFrameSource() = default;
  ImageFrameSource(const ImageFrameSource&) = delete;
  ImageFrameSource& operator=(const ImageFrameSource&) = delete;

  // The next cached read fetches a new frame; later reads reuse it until
  // the next setDirty.
  virtual void setDirty() { m_dirty = true; }

  // Fills pOutputPixels (requestedHeight x requestedWidth x 3 bytes, owned
  // by the caller) with the picture turned by rotation (0, 90, 180, 270
  // degrees). False when no picture could be read; the buffer may then be
  // partly written. Never throws.
  virtual bool getFrame(int requestedHeight, int requestedWidth, int rotation, uint8_t* pOutputPixels) = 0;

  virtual ~ImageFrameSource() = default;

 protected:
  bool m_dirty = false;
};
