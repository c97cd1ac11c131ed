// ostrel-infer-calibrate: the int8 table of a network (docs/models.md,
// "int8 tables"): runs the network's plain graph form in fp32 on the oneDNN
// engine over frames of the given clips, as the application hands them to
// it (fitted into the model's input on black, turned), and writes the scale
// of every convolution input that can be stored as uint8 (the largest value
// seen over 255, or with --percentile the value P % of the positive inputs
// stay below, the rest saturating) and the layers to run in int8: every convolution reading
// such an input, but those named by --fp32.
//
//   ostrel-infer-calibrate --network NAME --out TABLE.json [--every N]
//       [--percentile P] [--fp32 LAYER]... --model FILE[@TURNS]... --clip VIDEO...
//
// TURNS: the quarter turns (degrees, comma-separated; default 0) at which
// the model takes each frame, e.g. the landscape PoseNet at 0,180 and the
// portrait one at 90,270. Every N-th frame of each clip is used (default 15).
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/infer/archive_check.h"
#include "platform/infer/model_description.h"
#include "platform/infer/onednn_calibration.h"

namespace {

using camplatform::infer::ConvInputRange;

struct ModelRuns {
  std::string path;
  std::vector<int> turns;
};

struct Options {
  std::string network, out;
  int every = 15;
  double percentile = 100;
  std::set<std::string> fp32;
  std::vector<ModelRuns> models;
  std::vector<std::string> clips;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "ostrel-infer-calibrate: %s\n"
               "usage: ostrel-infer-calibrate --network NAME --out TABLE.json [--every N] [--percentile P]\n"
               "           [--fp32 LAYER]...\n"
               "           --model FILE[@TURNS]... --clip VIDEO...\n",
               why.c_str());
  std::exit(2);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usage("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--network") {
      o.network = value();
    } else if (a == "--out") {
      o.out = value();
    } else if (a == "--every") {
      o.every = std::atoi(value().c_str());
      if (o.every < 1) usage("--every needs a positive number");
    } else if (a == "--percentile") {
      o.percentile = std::atof(value().c_str());
      if (!(o.percentile > 50 && o.percentile <= 100)) usage("--percentile lies above 50 and at most 100");
    } else if (a == "--fp32") {
      o.fp32.insert(value());
    } else if (a == "--model") {
      std::string v = value();
      ModelRuns m;
      const auto at = v.find('@');
      m.path = v.substr(0, at);
      std::stringstream turns(at == std::string::npos ? "0" : v.substr(at + 1));
      for (std::string t; std::getline(turns, t, ',');) {
        const int deg = std::atoi(t.c_str());
        if (deg % 90 != 0 || deg < 0 || deg >= 360) usage("turns are 0, 90, 180 or 270, not " + t);
        m.turns.push_back(deg);
      }
      o.models.push_back(m);
    } else if (a == "--clip") {
      o.clips.push_back(value());
    } else {
      usage("unknown argument " + a);
    }
  }
  if (o.network.empty() || o.out.empty() || o.models.empty() || o.clips.empty())
    usage("--network, --out, --model and --clip are needed");
  return o;
}

// The frame turned and fitted into width x height on black, area-averaged
// (as the application scales its analysis frame for the pose models), RGB.
std::vector<uint8_t> model_input(const cv::Mat& rgb, int turn, int width, int height) {
  cv::Mat turned = rgb;
  if (turn == 90) cv::rotate(rgb, turned, cv::ROTATE_90_CLOCKWISE);
  if (turn == 180) cv::rotate(rgb, turned, cv::ROTATE_180);
  if (turn == 270) cv::rotate(rgb, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
  const double s = std::min(static_cast<double>(width) / turned.cols, static_cast<double>(height) / turned.rows);
  cv::Mat scaled;
  cv::resize(turned, scaled, cv::Size(), s, s, cv::INTER_AREA);
  cv::Mat out(height, width, CV_8UC3, cv::Scalar(0, 0, 0));
  scaled.copyTo(out(cv::Rect((width - scaled.cols) / 2, (height - scaled.rows) / 2, scaled.cols, scaled.rows)));
  return std::vector<uint8_t>(out.data, out.data + out.total() * 3);
}

std::string base_name(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// The value below which `percentile` % of the positive inputs lie (the
// upper edge of its bin), at most the largest; the largest at 100.
double range_of(const ConvInputRange& r, double percentile) {
  if (percentile >= 100) return r.largest;
  uint64_t total = 0;
  for (uint64_t n : r.histogram) total += n;
  const double wanted = percentile / 100 * static_cast<double>(total);
  uint64_t seen = 0;
  for (size_t b = 0; b < r.histogram.size(); ++b) {
    seen += r.histogram[b];
    if (static_cast<double>(seen) >= wanted)
      return std::min<double>(r.largest, static_cast<double>(b + 1) * camplatform::infer::kCalibrationBinWidth);
  }
  return r.largest;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  cv::setNumThreads(0);
  std::vector<cv::Mat> frames;
  for (const auto& clip : o.clips) {
    cv::VideoCapture cap(clip, cv::CAP_FFMPEG);
    if (!cap.isOpened()) usage("cannot open the clip " + clip);
    cv::Mat bgr;
    for (int index = 0; cap.read(bgr); ++index) {
      if (index % o.every != 0) continue;
      cv::Mat rgb;
      cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
      frames.push_back(rgb);
    }
  }
  if (frames.empty()) usage("the clips hold no frame");
  // Every convolution input's largest value over every model and run.
  std::vector<ConvInputRange> ranges;
  size_t runs = 0;
  try {
    for (const auto& m : o.models) {
      const std::string bytes = read_file(m.path);
      auto desc_text = camplatform::infer::archive_entry(bytes, "/extra/infer.json");
      if (!desc_text) usage(m.path + " has no tensor description");
      auto desc = camplatform::infer::parse_model_description(*desc_text);
      const auto& dims = desc.inputs.at(0).dims;
      std::vector<std::vector<uint8_t>> inputs;
      for (const auto& f : frames)
        for (int turn : m.turns)
          inputs.push_back(model_input(f, turn, static_cast<int>(dims[2]), static_cast<int>(dims[1])));
      runs += inputs.size();
      auto got = camplatform::infer::onednn_conv_input_ranges(bytes, m.path, inputs, 4);
      if (ranges.empty()) {
        ranges = got;
      } else {
        if (got.size() != ranges.size()) usage(m.path + " is not the network of the first model");
        for (size_t i = 0; i < got.size(); ++i) {
          if (got[i].layer != ranges[i].layer) usage(m.path + " is not the network of the first model");
          ranges[i].largest = std::max(ranges[i].largest, got[i].largest);
          for (size_t b = 0; b < got[i].histogram.size(); ++b) ranges[i].histogram[b] += got[i].histogram[b];
        }
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ostrel-infer-calibrate: %s\n", e.what());
    return 1;
  }
  for (const auto& name : o.fp32) {
    bool found = false;
    for (const auto& r : ranges) found |= r.layer == name;
    if (!found) usage("--fp32 " + name + ": no such convolution");
  }
  std::ostringstream out;
  char num[64];
  out << "{\"format\": \"ostrel-dnn-int8-1\",\n \"network\": \"" << o.network << "\",\n \"calibration\": {\"clips\": [";
  for (size_t i = 0; i < o.clips.size(); ++i) out << (i ? ", " : "") << '"' << base_name(o.clips[i]) << '"';
  out << "], \"every\": " << o.every << ", \"frames\": " << frames.size() << ", \"runs\": " << runs
      << ", \"scale\": \"" << (o.percentile >= 100 ? std::string("largest value") : [&] {
           std::snprintf(num, sizeof num, "%g", o.percentile);
           return std::string(num) + " % of the positive values";
         }()) << " / 255\"},\n \"scales\": {";
  std::set<std::string> written;
  bool first = true;
  for (const auto& r : ranges) {
    if (!r.non_negative || written.count(r.producer)) continue;
    written.insert(r.producer);
    const double range = range_of(r, o.percentile);
    std::snprintf(num, sizeof num, "%.9g", range > 0 ? range / 255.0 : 1.0);
    out << (first ? "\n  " : ",\n  ") << '"' << r.producer << "\": " << num;
    first = false;
  }
  out << "},\n \"int8\": [";
  first = true;
  size_t int8_layers = 0;
  for (const auto& r : ranges) {
    if (!r.non_negative || o.fp32.count(r.layer)) continue;
    out << (first ? "\n  " : ",\n  ") << '"' << r.layer << '"';
    first = false;
    ++int8_layers;
  }
  out << "]}\n";
  std::ofstream(o.out) << out.str();
  std::printf("%s: %zu frames, %zu runs, %zu of %zu convolutions in int8\n", o.out.c_str(), frames.size(), runs,
              int8_layers, ranges.size());
  return 0;
}
