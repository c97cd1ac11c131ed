// A source of packed RGB pictures (3 bytes a pixel, R, G, B, rows top to
// bottom without padding) of a requested size and orientation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "video/picture_area.h"

// True for the quarter turns, 90 and 270 degrees: those that swap a
// picture's width and height.
constexpr bool isQuarterTurn(int rotation) { return rotation == 90 || rotation == 270; }

class ImageFrameSource {
 public:
  ImageFrameSource() = default;
  ImageFrameSource(const ImageFrameSource&) = delete;
  ImageFrameSource& operator=(const ImageFrameSource&) = delete;

  // The next cached read fetches a new frame; later reads reuse it until
  // the next setDirty.
  virtual void setDirty() {
    m_dirty = true;
    m_generation = nextGeneration();
  }

  // Changes whenever the picture of a cached read may change (at
  // construction and on every setDirty); never the same for two sources,
  // so a picture derived from a read can be kept while it is unchanged.
  uint64_t generation() const { return m_generation; }

  // Fills pOutputPixels (requestedHeight x requestedWidth x 3 bytes, owned
  // by the caller) with the picture turned by rotation (0, 90, 180, 270
  // degrees). False when no picture could be read; the buffer may then be
  // partly written. Never throws.
  virtual bool getFrame(int requestedHeight, int requestedWidth, int rotation, uint8_t* pOutputPixels) = 0;

  // The picture getFrame gives at rotation 0, for a reader that only reads
  // it: *pixels points to requestedHeight x requestedWidth x 3 bytes valid
  // until the next read or setDirty, the source's own picture where it
  // keeps one, else `copy` (resized) filled by getFrame. False as getFrame.
  virtual bool viewFrame(int requestedHeight, int requestedWidth, std::vector<uint8_t>& copy,
                         const uint8_t** pixels) {
    copy.resize(static_cast<size_t>(requestedHeight) * static_cast<size_t>(requestedWidth) * 3);
    *pixels = copy.data();
    return getFrame(requestedHeight, requestedWidth, 0, copy.data());
  }

  // Where the camera's picture lies in the frame as delivered (before any
  // turn of a run), as found on the last read; nothing when the source does
  // not know (the whole frame is picture).
  virtual std::optional<PictureArea> pictureArea() const { return std::nullopt; }

  virtual ~ImageFrameSource() = default;

 protected:
  bool m_dirty = false;

 private:
  static uint64_t nextGeneration() {
    static std::atomic<uint64_t> last{0};
    return ++last;
  }
  uint64_t m_generation = nextGeneration();
};
