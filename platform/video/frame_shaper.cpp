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
  return libyuv::I420Scale(src.y, src.stride_y, src.u, src.stride_u, src.v, src.stride_v, src.width, src.height,
                           dy, c.sy, du, c.su, dv, c.sv, m_fit.width, m_fit.height, libyuv::kFilterBox) == 0;
}

bool FrameShaper::shape(const I420View& src, uint8_t* out) {
  if (!src.y || src.width <= 0 || src.height <= 0) return false;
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
  return libyuv::I420ToNV12(py, sy, pu, su, pv, sv, out_y, m_outW, out_uv, m_outW, w, h) == 0;
}

}  // namespace camplatform::video
