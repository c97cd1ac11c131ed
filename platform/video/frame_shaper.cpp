#include "platform/video/frame_shaper.h"

#include <libyuv.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace camplatform::video {
namespace {

int even_round(double v) { return static_cast<int>(std::floor(v / 2.0 + 0.5)) * 2; }

// Plane pointers of a packed I420 picture of w x h (w and h even).
struct Planes {
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
  int sy, su, sv;
};
Planes planes(std::vector<uint8_t>& buf, int w, int h) {
  uint8_t* base = buf.data();
  const size_t ys = static_cast<size_t>(w) * h;
  const size_t cs = static_cast<size_t>(w / 2) * (h / 2);
  return {base, base + ys, base + ys + cs, w, w / 2, w / 2};
}

struct RangeTables {
  uint8_t luma[256];
  uint8_t chroma[256];
  RangeTables() {
    for (int i = 0; i < 256; ++i) {
      luma[i] = static_cast<uint8_t>(16 + (i * 219 + 127) / 255);
      chroma[i] = static_cast<uint8_t>(std::clamp(128 + static_cast<int>(std::lround((i - 128) * 224.0 / 255.0)), 16, 240));
    }
  }
};

const RangeTables& range_tables() {
  static const RangeTables t;
  return t;
}

// Full-range NV12 (0..255) to the studio range the consumers expect.
void to_studio_range(uint8_t* nv12, size_t luma_size, size_t total) {
  const RangeTables& t = range_tables();
  for (size_t i = 0; i < luma_size; ++i) nv12[i] = t.luma[nv12[i]];
  for (size_t i = luma_size; i < total; ++i) nv12[i] = t.chroma[nv12[i]];
}

void fill_black(std::vector<uint8_t>& buf, int w, int h) {
  const size_t ys = static_cast<size_t>(w) * h;
  std::fill(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(ys), uint8_t{16});
  std::fill(buf.begin() + static_cast<std::ptrdiff_t>(ys), buf.end(), uint8_t{128});
}

}  // namespace

FitRect fit_rect(int src_width, int src_height, int par_n, int par_d, int width, int height) {
  FitRect r;
  if (src_width <= 0 || src_height <= 0 || width <= 0 || height <= 0) return r;
  if (par_n <= 0 || par_d <= 0) par_n = par_d = 1;
  const double disp_w = static_cast<double>(src_width) * par_n / par_d;
  const double disp_h = src_height;
  if (disp_w * height >= disp_h * width) {
    r.width = width;
    r.height = std::clamp(even_round(width * disp_h / disp_w), 2, height);
  } else {
    r.height = height;
    r.width = std::clamp(even_round(height * disp_w / disp_h), 2, width);
  }
  r.x = ((width - r.width) / 2) & ~1;
  r.y = ((height - r.height) / 2) & ~1;
  return r;
}

FrameShaper::FrameShaper(int width, int height, int rotation, bool mirror)
    : m_width(width), m_height(height), m_rotation(rotation), m_mirror(mirror) {
  const bool quarter = rotation == 90 || rotation == 270;
  m_outW = quarter ? height : width;
  m_outH = quarter ? width : height;
}

bool FrameShaper::place(const I420View& src) {
  const size_t size = static_cast<size_t>(m_width) * m_height * 3 / 2;
  if (m_canvas.size() != size || src.width != m_fitSrcW || src.height != m_fitSrcH || src.par_n != m_fitParN ||
      src.par_d != m_fitParD) {
    m_canvas.resize(size);
    fill_black(m_canvas, m_width, m_height);
    m_fit = fit_rect(src.width, src.height, src.par_n, src.par_d, m_width, m_height);
    m_fitSrcW = src.width;
    m_fitSrcH = src.height;
    m_fitParN = src.par_n;
    m_fitParD = src.par_d;
  }
  Planes c = planes(m_canvas, m_width, m_height);
  uint8_t* dy = c.y + static_cast<size_t>(m_fit.y) * c.sy + m_fit.x;
  uint8_t* du = c.u + static_cast<size_t>(m_fit.y / 2) * c.su + m_fit.x / 2;
  uint8_t* dv = c.v + static_cast<size_t>(m_fit.y / 2) * c.sv + m_fit.x / 2;
  if (m_fit.width == src.width && m_fit.height == src.height) {
    return libyuv::I420Copy(src.y, src.stride_y, src.u, src.stride_u, src.v, src.stride_v, dy, c.sy, du, c.su, dv,
                            c.sv, m_fit.width, m_fit.height) == 0;
  }
  // Box averaging when shrinking; bilinear (as fine, and quicker) when enlarging.
  const bool shrink = m_fit.width < src.width || m_fit.height < src.height;
  return libyuv::I420Scale(src.y, src.stride_y, src.u, src.stride_u, src.v, src.stride_v, src.width, src.height,
                           dy, c.sy, du, c.su, dv, c.sv, m_fit.width, m_fit.height,
                           shrink ? libyuv::kFilterBox : libyuv::kFilterBilinear) == 0;
}

bool FrameShaper::shape(const I420View& in, uint8_t* out) {
  if (!in.y || in.width <= 0 || in.height <= 0) return false;
  // A full-range source is brought to the studio range on the smaller
  // picture: before scaling it up, after scaling it down.
  I420View src = in;
  const bool studio_first =
      in.full_range && static_cast<size_t>(in.width) * in.height < static_cast<size_t>(m_outW) * m_outH;
  if (studio_first) {
    const int cw = (in.width + 1) / 2, ch = (in.height + 1) / 2;
    const size_t ys = static_cast<size_t>(in.width) * in.height, cs = static_cast<size_t>(cw) * ch;
    m_studio.resize(ys + 2 * cs);
    const RangeTables& t = range_tables();
    for (int r = 0; r < in.height; ++r) {
      const uint8_t* sr = in.y + static_cast<size_t>(r) * in.stride_y;
      uint8_t* dr = m_studio.data() + static_cast<size_t>(r) * in.width;
      for (int c = 0; c < in.width; ++c) dr[c] = t.luma[sr[c]];
    }
    for (int r = 0; r < ch; ++r) {
      const uint8_t* su = in.u + static_cast<size_t>(r) * in.stride_u;
      const uint8_t* sv = in.v + static_cast<size_t>(r) * in.stride_v;
      uint8_t* du = m_studio.data() + ys + static_cast<size_t>(r) * cw;
      uint8_t* dv = du + cs;
      for (int c = 0; c < cw; ++c) {
        du[c] = t.chroma[su[c]];
        dv[c] = t.chroma[sv[c]];
      }
    }
    src.y = m_studio.data();
    src.u = m_studio.data() + ys;
    src.v = m_studio.data() + ys + cs;
    src.stride_y = in.width;
    src.stride_u = src.stride_v = cw;
    src.full_range = false;
  }
  // The picture as it stands after each step.
  const uint8_t *py = src.y, *pu = src.u, *pv = src.v;
  int sy = src.stride_y, su = src.stride_u, sv = src.stride_v;
  int w = m_width, h = m_height;

  const bool square = src.par_n == src.par_d || src.par_n <= 0 || src.par_d <= 0;
  if (!(src.width == m_width && src.height == m_height && square)) {
    if (!place(src)) return false;
    Planes c = planes(m_canvas, m_width, m_height);
    py = c.y, pu = c.u, pv = c.v, sy = c.sy, su = c.su, sv = c.sv;
  }
  if (m_rotation == 90 || m_rotation == 180 || m_rotation == 270) {
    m_turned.resize(out_size());
    Planes t = planes(m_turned, m_outW, m_outH);
    const libyuv::RotationMode mode = m_rotation == 90    ? libyuv::kRotate90
                                      : m_rotation == 180 ? libyuv::kRotate180
                                                          : libyuv::kRotate270;
    if (libyuv::I420Rotate(py, sy, pu, su, pv, sv, t.y, t.sy, t.u, t.su, t.v, t.sv, w, h, mode) != 0) return false;
    py = t.y, pu = t.u, pv = t.v, sy = t.sy, su = t.su, sv = t.sv;
    w = m_outW, h = m_outH;
  }
  if (m_mirror) {
    m_mirrored.resize(out_size());
    Planes m = planes(m_mirrored, m_outW, m_outH);
    if (libyuv::I420Mirror(py, sy, pu, su, pv, sv, m.y, m.sy, m.u, m.su, m.v, m.sv, w, h) != 0) return false;
    py = m.y, pu = m.u, pv = m.v, sy = m.sy, su = m.su, sv = m.sv;
  }
  uint8_t* out_y = out;
  uint8_t* out_uv = out + static_cast<size_t>(m_outW) * m_outH;
  if (libyuv::I420ToNV12(py, sy, pu, su, pv, sv, out_y, m_outW, out_uv, m_outW, w, h) != 0) return false;
  if (src.full_range) to_studio_range(out, static_cast<size_t>(m_outW) * m_outH, out_size());
  return true;
}

}  // namespace camplatform::video
