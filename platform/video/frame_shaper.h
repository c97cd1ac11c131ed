// Shapes one decoded I420 picture into a stream's NV12 frame: fit into the
// stream size keeping the display aspect (black bands), turn, mirror.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace camplatform::video {

struct I420View {
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  int stride_y = 0;
  int stride_u = 0;
  int stride_v = 0;
  int width = 0;
  int height = 0;
  int par_n = 1;  // pixel aspect ratio of the source
  int par_d = 1;
  bool full_range = false;  // luma and chroma span 0..255 (JPEG-style)
};

// Where the source lands inside a width x height picture: the largest
// centred rectangle of the source's display aspect, on even pixels.
struct FitRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
FitRect fit_rect(int src_width, int src_height, int par_n, int par_d, int width, int height);

class FrameShaper {
 public:
  // width x height: the stream size before rotation (even numbers).
  FrameShaper(int width, int height, int rotation, bool mirror);

  // Size of the delivered frame (after rotation).
  int out_width() const { return m_outW; }
  int out_height() const { return m_outH; }
  size_t out_size() const { return static_cast<size_t>(m_outW) * m_outH * 3 / 2; }

  // Writes the NV12 frame (out_size() bytes, stride out_width()) into out,
  // in the studio range (luma 16..235, chroma 16..240) whatever the range
  // of the source. False when libyuv refuses the picture.
  bool shape(const I420View& src, uint8_t* out);

 private:
  bool place(const I420View& src);  // into m_canvas

  int m_width, m_height, m_rotation;
  bool m_mirror;
  int m_outW, m_outH;
  FitRect m_fit;
  int m_fitSrcW = -1, m_fitSrcH = -1, m_fitParN = 0, m_fitParD = 0;
  std::vector<uint8_t> m_canvas;  // I420 m_width x m_height
  std::vector<uint8_t> m_turned;  // I420 m_outW x m_outH
  std::vector<uint8_t> m_mirrored;
  std::vector<uint8_t> m_studio;  // I420 source in the studio range
};

}  // namespace camplatform::video
