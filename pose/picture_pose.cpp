/*
 * Loads a still as packed RGB, centres it in a frame of a given size, serves that frame at quarter
 * turns and writes people as JSON. What ties the steps together is the PictureFit: fitPicture
 * fills it and peopleToJson uses it to turn frame coordinates back into picture coordinates, so
 * both must concern the same frame. The JSON is built as a json-glib tree and printed at the end,
 * which leaves several objects to release by hand.
 */
#include "pose/picture_pose.h"

#include <json-glib/json-glib.h>

#include <cmath>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "pose/fusion.h"
#include "pose/pose_runs.h"
#include "video/VideoStreamSource.h"

bool loadPicture(const std::string& path, RgbPicture& picture, std::string& error) {
  cv::Mat bgr;
  try {
    bgr = cv::imread(path, cv::IMREAD_COLOR);
  } catch (const cv::Exception& e) {
    error = "cannot read " + path + ": " + e.what();
    return false;
  }
  // imread returns an empty matrix, without throwing, when the file is absent or cannot be
  // decoded.
  if (bgr.empty()) {
    error = "cannot read " + path + ": missing or not a picture";
    return false;
  }
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  picture.width = rgb.cols;
  picture.height = rgb.rows;
  // One copy suffices because the freshly allocated rgb matrix has no padding between rows. The
  // cast makes the whole product size_t.
  picture.pixels.assign(rgb.data, rgb.data + static_cast<size_t>(rgb.cols) * rgb.rows * 3);
  return true;
}

// Scales by the smaller ratio and centres the result on zeroed, hence black, pixels. A 1920 x 1440
// picture in a 1280 x 720 frame has ratios 0.667 and 0.5, so it becomes 960 x 720 with 160 columns
// free on each side. With an empty picture, fit keeps its old values.
RgbPicture fitPicture(const RgbPicture& picture, int frameWidth, int frameHeight, PictureFit& fit) {
  RgbPicture out;
  out.width = frameWidth;
  out.height = frameHeight;
  out.pixels.assign(static_cast<size_t>(frameWidth) * frameHeight * 3, 0);
  if (picture.width <= 0 || picture.height <= 0) return out;
  const double scale = std::min(static_cast<double>(frameWidth) / picture.width,
                                static_cast<double>(frameHeight) / picture.height);
  // Rounding is held within the frame, and at one pixel or more, so that the region handed to
  // resize is not empty.
  const int w = std::max(1, std::min(frameWidth, static_cast<int>(std::lround(picture.width * scale))));
  const int h = std::max(1, std::min(frameHeight, static_cast<int>(std::lround(picture.height * scale))));
  const int x0 = (frameWidth - w) / 2;
  const int y0 = (frameHeight - h) / 2;
  // Both matrices are headers over existing pixels and own nothing. The const_cast is there for
  // the constructor's signature; src is only read.
  const cv::Mat src(picture.height, picture.width, CV_8UC3, const_cast<uint8_t*>(picture.pixels.data()));
  cv::Mat dst(frameHeight, frameWidth, CV_8UC3, out.pixels.data());
  // Shrinking averages the covered pixels and enlarging interpolates. The size matches the region,
  // so resize writes into out.pixels and does not allocate.
  cv::resize(src, dst(cv::Rect(x0, y0, w, h)), cv::Size(w, h), 0, 0, scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
  fit.scale = static_cast<double>(w) / picture.width;
  fit.offsetX = x0;
  fit.offsetY = y0;
  return out;
}

// For 90 and 270 the caller gives the size after turning, so the requested height is compared with
// the frame's columns. A wrong size or another angle writes nothing to out, though the read is
// still counted.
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
  if (runAllOrientations(ns, ew, frame, runs) != -1) return false;
  people = combineSkeletons(runs.north, runs.east, runs.south, runs.west, sensitivity, modelWidth, modelHeight);
  if (validator) validator->validateAndRemove(people, frameWidth, frameHeight);
  return true;
}

std::string peopleToJson(const Skeletons& people, const PictureFit& fit) {
  // Maps a frame coordinate back and keeps one decimal: 401 with offset 160 and scale 1.5 is
  // 160.67, written as 160.7.
  auto px = [&](int v, double offset) { return std::round((v - offset) / fit.scale * 10.0) / 10.0; };
  JsonBuilder* b = json_builder_new();
  json_builder_begin_object(b);
  json_builder_set_member_name(b, "people");
  json_builder_begin_array(b);
  for (const Skeleton& s : people) {
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "score");
    json_builder_add_double_value(b, std::round(s.score * 1000.0) / 1000.0);
    json_builder_set_member_name(b, "rotation");
    json_builder_add_int_value(b, s.detectorRotation);
    json_builder_set_member_name(b, "box");
    json_builder_begin_array(b);
    json_builder_add_double_value(b, px(s.boundingBox.topLeft.x, fit.offsetX));
    json_builder_add_double_value(b, px(s.boundingBox.topLeft.y, fit.offsetY));
    json_builder_add_double_value(b, px(s.boundingBox.bottomRight.x, fit.offsetX));
    json_builder_add_double_value(b, px(s.boundingBox.bottomRight.y, fit.offsetY));
    json_builder_end_array(b);
    json_builder_set_member_name(b, "keypoints");
    json_builder_begin_object(b);
    for (BodyPart part : BodyParts) {
      auto it = s.keypoints.find(part);
      // A part without a keypoint is left out of the object, so readers cannot count on each name
      // being there.
      if (it == s.keypoints.end()) continue;
      json_builder_set_member_name(b, bodyPartToName(part).c_str());
      json_builder_begin_array(b);
      json_builder_add_double_value(b, px(it->second.point.x, fit.offsetX));
      json_builder_add_double_value(b, px(it->second.point.y, fit.offsetY));
      json_builder_add_double_value(b, std::round(it->second.score * 1000.0) / 1000.0);
      json_builder_end_array(b);
    }
    json_builder_end_object(b);
    json_builder_end_object(b);
  }
  json_builder_end_array(b);
  json_builder_end_object(b);
  // The tree is complete only once the outermost object has been closed; before that the builder
  // has no root to give.
  JsonNode* root = json_builder_get_root(b);
  JsonGenerator* gen = json_generator_new();
  json_generator_set_root(gen, root);
  json_generator_set_pretty(gen, TRUE);
  gchar* text = json_generator_to_data(gen, nullptr);
  // Copied so that the C string can be freed. The root node is the caller's too, since the
  // generator keeps a copy of its own, and so it is released separately.
  std::string result = text;
  g_free(text);
  g_object_unref(gen);
  json_node_unref(root);
  g_object_unref(b);
  return result;
}
