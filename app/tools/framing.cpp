/*
 * Makes a changed copy of a recording together with the room and camera files that match it. One
 * Framing drives both halves: a GStreamer pipeline crops, darkens, shrinks and moves the picture,
 * while FramingMap::apply does the same sums for single points. Room positions refer to the 1280 x
 * 720 analysis frame, so each goes back to recording pixels, through the map, and into the frame
 * again. Pipeline steps and map must keep the same order, or the outlines would drift off the
 * picture.
 */
#include "app/tools/framing.h"

#include <glib.h>
#include <gst/gst.h>
#include <json-glib/json-glib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

namespace replay_tool {
namespace {

constexpr int kFrameWidth = 1280;
constexpr int kFrameHeight = 720;

// How a picture of w x h is fitted into the analysis frame (the video
// service's fit: keep the aspect, centre).
struct Fit {
  double k, ox, oy;
};
// The smaller ratio makes the whole picture fit; the rest is split evenly as borders. For 640 x
// 480, k = min(2, 1.5) = 1.5, so ox = (1280 - 960) / 2 = 160 and oy = 0.
Fit fit(int w, int h) {
  const double k = std::min(static_cast<double>(kFrameWidth) / w, static_cast<double>(kFrameHeight) / h);
  return {k, (kFrameWidth - w * k) / 2, (kFrameHeight - h * k) / 2};
}

// Escapes quotes and backslashes, so that a path with spaces or quotes stays one value in the
// pipeline text.
std::string quoted(const std::string& path) {
  gchar* e = g_strescape(path.c_str(), nullptr);
  std::string out = "\"" + std::string(e) + "\"";
  g_free(e);
  return out;
}

// Runs a pipeline to its end; the reason on failure.
void run_pipeline(const std::string& desc, const char* what) {
  GError* e = nullptr;
  GstElement* p = gst_parse_launch(desc.c_str(), &e);
  // gst_parse_launch can return an element and an error together. Both count as failure here, and
  // both are released before the throw.
  if (!p || e) {
    const std::string msg = e ? e->message : "cannot build the pipeline";
    g_clear_error(&e);
    if (p) gst_object_unref(p);
    throw FramingError(std::string(what) + ": " + msg);
  }
  gst_element_set_state(p, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(p);
  // Waits for the end of the stream, since mp4mux completes its file only then; stopping sooner
  // would leave a file that cannot be played. The result is null after 600 s.
  GstMessage* m = gst_bus_timed_pop_filtered(bus, 600 * GST_SECOND,
                                             static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  std::string error;
  if (!m) error = "no end within 600 s";
  if (m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
    GError* ge = nullptr;
    gst_message_parse_error(m, &ge, nullptr);
    error = ge ? ge->message : "error";
    g_clear_error(&ge);
  }
  if (m) gst_message_unref(m);
  gst_object_unref(bus);
  // An element must be back in the NULL state before its last reference goes. The error is thrown
  // only after this clean-up, from a text copied before the message was freed.
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
  if (!error.empty()) throw FramingError(std::string(what) + ": " + error);
}

// The size of the first video picture of a file.
void video_size(const std::string& video, int& w, int& h) {
  GError* e = nullptr;
  GstElement* p = gst_parse_launch(
      ("filesrc location=" + quoted(video) + " ! decodebin ! videoconvert ! fakesink name=sink").c_str(), &e);
  if (!p || e) {
    g_clear_error(&e);
    if (p) gst_object_unref(p);
    throw FramingError("cannot read " + video);
  }
  // In PAUSED the sink takes one picture and holds it, which is enough to settle the format
  // without playing the file. The state change runs in the background, so the next call waits up
  // to 30 s for it.
  gst_element_set_state(p, GST_STATE_PAUSED);
  gst_element_get_state(p, nullptr, nullptr, 30 * GST_SECOND);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "sink");
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  GstCaps* caps = gst_pad_get_current_caps(pad);
  // Stays 0 when no format was settled, for instance in a file without video, and is then refused
  // below.
  w = h = 0;
  if (caps) {
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    gst_structure_get_int(s, "width", &w);
    gst_structure_get_int(s, "height", &h);
    gst_caps_unref(caps);
  }
  gst_object_unref(pad);
  gst_object_unref(sink);
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
  if (w <= 0 || h <= 0) throw FramingError("cannot read the picture size of " + video);
}

std::string number_text(double v, int decimals) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

FramingMap framing_map(const Framing& f, int width, int height) {
  FramingMap m;
  m.width = width;
  m.height = height;
  m.f = f;
  m.outWidth = width;
  m.outHeight = height;
  if (f.crop) {
    const auto [x, y, w, h] = *f.crop;
    // Width and height must be even because I420 keeps its colour at half resolution both ways.
    // The corner x, y may be odd.
    if (x < 0 || y < 0 || w < 16 || h < 16 || x + w > width || y + h > height || w % 2 || h % 2)
      throw FramingError("the crop must be an even-sized rectangle of at least 16 x 16 inside the " +
                         std::to_string(width) + " x " + std::to_string(height) + " recording");
    m.outWidth = w;
    m.outHeight = h;
  }
  // Written as a negated range so that NaN, which fails every comparison, is refused too.
  if (!(f.scale >= 0.2 && f.scale <= 1.0)) throw FramingError("the scale must be 0.2 to 1");
  if (!(f.darken >= 0.1 && f.darken <= 1.0)) throw FramingError("darken must be 0.1 to 1");
  return m;
}

void FramingMap::apply(double& u, double& v) const {
  if (f.crop) {
    // The crop comes first: from here on the point is counted from the corner of the kept
    // rectangle.
    u -= (*f.crop)[0];
    v -= (*f.crop)[1];
  }
  // The centre is that of the cropped picture. With a width of 640 and a scale of 0.5, u = 100
  // becomes 320 + (100 - 320) * 0.5 = 210, and the shift is added unscaled.
  const double cx = outWidth / 2.0, cy = outHeight / 2.0;
  u = cx + (u - cx) * f.scale + f.shift_x;
  v = cy + (v - cy) * f.scale + f.shift_y;
}

FramedClip make_framing(const Framing& f, const std::string& video, const std::string& room,
                        const std::string& product, int focal_um, const std::string& dir, const std::string& stem) {
  gst_init(nullptr, nullptr);
  int w0 = 0, h0 = 0;
  video_size(video, w0, h0);
  // Checks the framing against the real picture size before anything is written.
  const FramingMap map = framing_map(f, w0, h0);
  const int W = map.outWidth, H = map.outHeight;
  FramedClip out{dir + "/" + stem + ".mp4", dir + "/" + stem + ".room.json", dir + "/" + stem + ".profile.json"};

  // The video: crop, darken, shrink, move (white where the picture uncovers).
  std::string desc = "filesrc location=" + quoted(video) + " ! decodebin ! videoconvert ! video/x-raw,format=I420";
  if (f.crop) {
    const auto [x, y, w, h] = *f.crop;
    // videocrop wants the amount cut from each side, not a rectangle: keeping the top 456 of 480
    // rows gives bottom = 480 - 0 - 456 = 24.
    desc += " ! videocrop left=" + std::to_string(x) + " top=" + std::to_string(y) +
            " right=" + std::to_string(w0 - x - w) + " bottom=" + std::to_string(h0 - y - h);
  }
  if (f.darken < 1.0) desc += " ! videobalance contrast=" + number_text(f.darken, 3);
  int sw = W, sh = H;
  if (f.scale < 1.0) {
    // Halved, rounded and doubled to get an even size: 640 * 0.33 = 211.2 becomes 212. The map
    // keeps the exact scale, so the two can differ by up to a pixel over the whole width.
    sw = static_cast<int>(std::lround(W * f.scale / 2)) * 2;
    sh = static_cast<int>(std::lround(H * f.scale / 2)) * 2;
    desc += " ! videoscale ! video/x-raw,width=" + std::to_string(sw) + ",height=" + std::to_string(sh);
  }
  if (sw != W || sh != H || f.shift_x || f.shift_y) {
    // videobox: a negative side adds a border, a positive one crops.
    const int left = (W - sw) / 2 + f.shift_x, top = (H - sh) / 2 + f.shift_y;
    // Left and right together always restore the width W. For W = 640, sw = 320 and a shift of 30,
    // left is 190 and right 130, both passed negative as borders. With a shift of 200, left is 360
    // and right becomes +40, which crops what left the canvas.
    desc += " ! videobox fill=white left=" + std::to_string(-left) + " right=" + std::to_string(-(W - sw - left)) +
            " top=" + std::to_string(-top) + " bottom=" + std::to_string(-(H - sh - top));
  }
  desc += " ! videoconvert ! video/x-raw,format=I420 ! openh264enc bitrate=8000000 ! h264parse ! mp4mux ! filesink location=" +
          quoted(out.video);
  run_pipeline(desc, "the framed video");

  // The room: every outline point and calibration corner moved along.
  g_autoptr(JsonParser) parser = json_parser_new();
  GError* e = nullptr;
  if (!json_parser_load_from_file(parser, room.c_str(), &e)) {
    const std::string msg = e ? e->message : "unreadable";
    g_clear_error(&e);
    throw FramingError(room + ": " + msg);
  }
  // The object belongs to the parser and is edited in place; keys not touched below are written
  // out as they were read.
  JsonObject* o = json_node_get_object(json_parser_get_root(parser));
  // Accepts texts and numbers alike. A missing key gives an empty text, which value() reads as 0,
  // so an area without its _ON key counts as switched off.
  auto text = [&](const std::string& k) -> std::string {
    if (!json_object_has_member(o, k.c_str())) return {};
    JsonNode* n = json_object_get_member(o, k.c_str());
    if (json_node_get_value_type(n) == G_TYPE_STRING) return json_node_get_string(n);
    return number_text(json_node_get_double(n), 6);
  };
  // g_ascii_strtod expects a decimal point whatever the locale.
  auto value = [&](const std::string& k) { return g_ascii_strtod(text(k).c_str(), nullptr); };
  const Fit before = fit(w0, h0), after = fit(W, H);
  // A point of the analysis frame (pixels) through the framing.
  auto move = [&](double& X, double& Y) {
    // Undoes the old fit, applies the framing, then fits to the new size. Without a crop both fits
    // are equal.
    double u = (X - before.ox) / before.k, v = (Y - before.oy) / before.k;
    map.apply(u, v);
    X = u * after.k + after.ox;
    Y = v * after.k + after.oy;
  };
  auto set = [&](const std::string& k, const std::string& v) { json_object_set_string_member(o, k.c_str(), v.c_str()); };
  // Outlines in whole percent, clamped to the frame; unused points (0, 0)
  // of a switched-off area or beyond the floor's point count stay.
  auto outline = [&](const std::string& prefix, int points, bool used) {
    for (int i = 1; i <= points; ++i) {
      const std::string kx = prefix + "_X" + std::to_string(i), ky = prefix + "_Y" + std::to_string(i);
      if (!used || text(kx).empty()) continue;
      // Percent of the frame to pixels: 12 % of 1280 is 153.6.
      double X = value(kx) / 100 * kFrameWidth, Y = value(ky) / 100 * kFrameHeight;
      move(X, Y);
      set(kx, number_text(std::clamp(std::round(X / kFrameWidth * 100), 0.0, 100.0), 0));
      set(ky, number_text(std::clamp(std::round(Y / kFrameHeight * 100), 0.0, 100.0), 0));
    }
  };
  for (int a = 1; a <= 3; ++a) {
    outline("AOI" + std::to_string(a), 4, value("AOI" + std::to_string(a) + "_ON") != 0);
    outline("EX" + std::to_string(a), 4, value("EX" + std::to_string(a) + "_ON") != 0);
  }
  // The floor has as many points as FLR_CTRL says; a missing count gives 0 and moves none.
  outline("FLR", static_cast<int>(value("FLR_CTRL")), true);
  // These corners are shares of the frame from 0 to 1, not percent. They are refused rather than
  // clamped outside it, because a clamped corner would no longer fit the side lengths, which stay
  // unchanged.
  for (const auto& [kx, ky] : {std::pair{"XR", "YR"}, {"XG", "YG"}, {"XB", "YB"}, {"XY", "YY"}}) {
    double X = value(kx) * kFrameWidth, Y = value(ky) * kFrameHeight;
    move(X, Y);
    X /= kFrameWidth;
    Y /= kFrameHeight;
    if (X < 0 || X > 1 || Y < 0 || Y > 1)
      throw FramingError("the framing moves the floor calibration corner " + std::string(kx) + "/" + ky +
                         " out of the picture; give the clip a framing that keeps it in view");
    set(kx, number_text(X, 4));
    set(ky, number_text(Y, 4));
  }
  g_autoptr(JsonGenerator) g = json_generator_new();
  json_generator_set_root(g, json_parser_get_root(parser));
  // The error pointer is still null here, as GLib requires, because the load above succeeded.
  if (!json_generator_to_file(g, out.room.c_str(), &e)) {
    g_clear_error(&e);
    throw FramingError("cannot write " + out.room);
  }

  // The camera: the same sensor; the picture magnified by the framing is a
  // longer lens on the analysis frame.
  const double magnification = f.scale * after.k / before.k;
  // Shift and darkening do not enter. A scale of 0.5 without a crop turns 4950 into 2475; a crop
  // from 480 to 456 rows gives 4950 * 1.5789 / 1.5, rounded to 5211.
  std::ofstream(out.profile) << "{\"product_name\": \"" << product << "\", \"focal_length_um\": "
                             << std::lround(focal_um * magnification) << "}\n";
  return out;
}

}  // namespace replay_tool
