// For the inference tests: a picture as the pose models take it.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace infer_test {

// The picture (3 bytes a pixel) scaled to fit width x height, centred on mid grey.
inline std::vector<uint8_t> fitted(const cv::Mat& img, int width, int height) {
  const double s = std::min(static_cast<double>(width) / img.cols, static_cast<double>(height) / img.rows);
  cv::Mat scaled;
  cv::resize(img, scaled, cv::Size(), s, s, cv::INTER_LINEAR);
  cv::Mat out(height, width, CV_8UC3, cv::Scalar(128, 128, 128));
  scaled.copyTo(out(cv::Rect((width - scaled.cols) / 2, (height - scaled.rows) / 2, scaled.cols, scaled.rows)));
  return std::vector<uint8_t>(out.data, out.data + out.total() * 3);
}

}  // namespace infer_test
