/*
 * Takes a still or a video frame through to a JSON list of people. The loaders give packed RGB,
 * fitPicture centres it in a frame and records scale and offsets, PictureFrameSource serves that
 * frame at the four quarter turns, and estimatePeople passes it to the pose runs, fusion and
 * validation. peopleToJson undoes the fit, so it must get the PictureFit of the very frame the
 * people were measured in.
 */
#include "pose/picture/picture_pose.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "pose/fusion.h"
#include "pose/pose_runs.h"
#include "video/VideoStreamSource.h"

namespace {

// OpenCV decodes to BGR, hence the swap. The single block copy relies on rows without padding,
// which holds because cvtColor allocates the rgb matrix itself.
void toRgbPicture(const cv::Mat& bgr, RgbPicture& picture) {
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  picture.width = rgb.cols;
  picture.height = rgb.rows;
  picture.pixels.assign(rgb.data, rgb.data + static_cast<size_t>(rgb.cols) * rgb.rows * 3);
}

}  // namespace

// imread reports a missing or undecodable file by an empty matrix rather than an exception, so
// both ways of failing are handled. On failure the caller's picture is left untouched.
bool loadPicture(const std::string& path, RgbPicture& picture, std::string& error) {
  cv::Mat bgr;
  try {
    bgr = cv::imread(path, cv::IMREAD_COLOR);
  } catch (const cv::Exception& e) {
    error = "cannot read " + path + ": " + e.what();
    return false;
  }
  if (bgr.empty()) {
    error = "cannot read " + path + ": missing or not a picture";
    return false;
  }
  toRgbPicture(bgr, picture);
  return true;
}

// Reads frame by frame from the start instead of seeking. The index is the time multiplied by the
// frame rate and rounded, with 30 standing in when the file gives no rate: 2.0 s at 30 fps is
// index 60, so 61 frames are read. A time that rounds below zero reads none, and cvtColor then
// throws on the empty matrix, which ends in the handler below.
bool loadVideoFrame(const std::string& path, double seconds, RgbPicture& picture, std::string& error) {
  cv::VideoCapture video;
  try {
    if (!video.open(path)) {
      error = "cannot open video " + path;
      return false;
    }
    const double fps = video.get(cv::CAP_PROP_FPS);
    const int index = static_cast<int>(std::lround(seconds * (fps > 0 ? fps : 30.0)));
    cv::Mat bgr;
    for (int i = 0; i <= index; ++i) {
      if (!video.read(bgr)) {
        error = "video " + path + " ends before " + std::to_string(seconds) + " s";
        return false;
      }
    }
    toRgbPicture(bgr, picture);
    return true;
  } catch (const cv::Exception& e) {
    error = "cannot read video " + path + ": " + e.what();
    return false;
  }
}

// The smaller of the two ratios decides, so neither side overflows: 640 x 480 into 1280 x 720
// gives ratios 2.0 and 1.5, a 960 x 720 picture and an x offset of (1280 - 960) / 2 = 160. An
// empty picture yields a black frame and leaves fit as it was.
RgbPicture fitPicture(const RgbPicture& picture, int frameWidth, int frameHeight, PictureFit& fit) {
  RgbPicture out;
  out.width = frameWidth;
  out.height = frameHeight;
  out.pixels.assign(static_cast<size_t>(frameWidth) * frameHeight * 3, 0);
  if (picture.width <= 0 || picture.height <= 0) return out;
  const double scale = std::min(static_cast<double>(frameWidth) / picture.width,
                                static_cast<double>(frameHeight) / picture.height);
  // The lower bound matters for extreme shapes: a 1 x 4000 picture scales by 0.18 and its width
  // would round to 0.
  const int w = std::max(1, std::min(frameWidth, static_cast<int>(std::lround(picture.width * scale))));
  const int h = std::max(1, std::min(frameHeight, static_cast<int>(std::lround(picture.height * scale))));
  const int x0 = (frameWidth - w) / 2;
  const int y0 = (frameHeight - h) / 2;
  const cv::Mat src(picture.height, picture.width, CV_8UC3, const_cast<uint8_t*>(picture.pixels.data()));
  cv::Mat dst(frameHeight, frameWidth, CV_8UC3, out.pixels.data());
  // dst wraps out.pixels, so the result lands there directly. The size given must equal the
  // region's, or resize would allocate a new matrix and leave the frame black.
  cv::resize(src, dst(cv::Rect(x0, y0, w, h)), cv::Size(w, h), 0, 0, scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
  // Taken from the rounded width, not from the ratio above: a 641 x 480 picture becomes 962 wide,
  // so the scale is about 1.5008 instead of 1.5. Both axes are mapped back with it.
  fit.scale = static_cast<double>(w) / picture.width;
  fit.offsetX = x0;
  fit.offsetY = y0;
  return out;
}

// Refused requests count as reads too. A 1280 x 720 frame answers a quarter turn only when asked
// for height 1280 and width 720; out must have room for the whole frame.
bool PictureFrameSource::getFrame(int requestedHeight, int requestedWidth, int rotation, uint8_t* out) {
  ++m_reads;
  const int rows = m_frame.height, cols = m_frame.width;
  const uint8_t* src = m_frame.pixels.data();
  switch (rotation) {
    case 0:
    case 180:
      if (requestedHeight != rows || requestedWidth != cols) return false;
      if (rotation == 0)
        std::memcpy(out, src, m_frame.pixels.size());
      else
        VideoStreamSource::turnHalf(src, rows, cols, out);
      return true;
    case 90:
    case 270:
      if (requestedHeight != cols || requestedWidth != rows) return false;
      if (rotation == 90)
        VideoStreamSource::turnQuarterClockwise(src, rows, cols, out);
      else
        VideoStreamSource::turnQuarterCounterClockwise(src, rows, cols, out);
      return true;
    default:
      return false;
  }
}

bool estimatePeople(BodypixPoseEstimator& ns, BodypixPoseEstimator& ew, ImageFrameSource& frame, float sensitivity,
                    Validator* validator, int frameWidth, int frameHeight, Skeletons& people) {
  int modelWidth = 0, modelHeight = 0;
  ns.getModelSize(modelWidth, modelHeight);
  frame.setDirty();
  OrientationRuns runs;
  if (!runAllOrientations(ns, ew, frame, runs)) return false;
  people = combineSkeletons(runs.north, runs.east, runs.south, runs.west, sensitivity, modelWidth, modelHeight);
  // Edits the fused list in place; with a null validator the list stays as fused.
  if (validator) validator->validateAndRemove(people, frameWidth, frameHeight);
  return true;
}

namespace {

// JSON has no NaN or infinity, so those become zero. The sign check works on the printed text
// because rounding can create the case: -0.04 at one decimal prints as a negative zero.
std::string number(double v, int decimals) {
  if (!std::isfinite(v)) v = 0.0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  // No "-0.0".
  if (std::strtod(buf, nullptr) == 0.0) std::snprintf(buf, sizeof buf, "%.*f", decimals, 0.0);
  return buf;
}

}  // namespace

std::string peopleToJson(const Skeletons& people, const PictureFit& fit) {
  auto px = [&](int v, double offset) { return number((v - offset) / fit.scale, 1); };
  std::string out = "{\"people\": [";
  for (size_t i = 0; i < people.size(); ++i) {
    const Skeleton& s = people[i];
    out += i ? ",\n  " : "\n  ";
    out += "{\"score\": " + number(s.score, 3) + ", \"rotation\": " + std::to_string(s.detectorRotation);
    out += ", \"box\": [" + px(s.boundingBox.topLeft.x, fit.offsetX) + ", " + px(s.boundingBox.topLeft.y, fit.offsetY) +
           ", " + px(s.boundingBox.bottomRight.x, fit.offsetX) + ", " + px(s.boundingBox.bottomRight.y, fit.offsetY) +
           "],\n   \"keypoints\": {";
    bool first = true;
    for (BodyPart part : BodyParts) {
      auto it = s.keypoints.find(part);
      if (it == s.keypoints.end()) continue;
      // The line break is only layout. A separate flag tracks the first entry because absent
      // keypoints are skipped, so the part number cannot tell whether a comma is due.
      if (!first) out += part % 3 == 0 ? ",\n    " : ", ";
      first = false;
      out += "\"" + bodyPartToName(part) + "\": [" + px(it->second.point.x, fit.offsetX) + ", " +
             px(it->second.point.y, fit.offsetY) + ", " + number(it->second.score, 3) + "]";
    }
    out += "}}";
  }
  out += people.empty() ? "]}" : "\n]}";
  return out;
}
