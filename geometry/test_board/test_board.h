// For tests: a picture as a frame source, a frame of a real room recording,
// and a chessboard drawn onto a picture in perspective, as a board laid on
// the floor would be seen.
#pragma once

#include <cstring>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"
#include "video/ImageFrameSource.h"

namespace ostrel_test {

// Hands out one fixed RGB picture of its own size.
class PictureSource : public ImageFrameSource {
 public:
  explicit PictureSource(cv::Mat rgb) : m_rgb(std::move(rgb)) {}
  bool getFrame(int h, int w, int, uint8_t* out) override {
    if (m_rgb.empty() || h != m_rgb.rows || w != m_rgb.cols) return false;
    std::memcpy(out, m_rgb.data, static_cast<size_t>(h) * w * 3);
    return true;
  }

 private:
  cv::Mat m_rgb;
};

// A frame of a real room recording (1280 x 720), as RGB.
inline cv::Mat roomFrame() {
  cv::VideoCapture video(ostrel_test::testdata("rooms/S1_ADL_10.mp4"));
  cv::Mat bgr, rgb;
  if (!video.isOpened() || !video.read(bgr)) return rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

// Draws a board of 10 x 7 squares (9 x 6 inner corners) onto the picture
// through a homography; returns the inner corners where they land, in
// OpenCV's order (row by row, 9 a row).
inline std::vector<cv::Point2f> drawBoard(cv::Mat& picture, const std::vector<cv::Point2f>& outline) {
  const int square = 60, margin = 40;
  const int bw = 10 * square + 2 * margin, bh = 7 * square + 2 * margin;
  cv::Mat board(bh, bw, CV_8UC3, cv::Scalar(255, 255, 255));
  for (int r = 0; r < 7; ++r)
    for (int c = 0; c < 10; ++c)
      if ((r + c) % 2 == 0)
        cv::rectangle(board, cv::Rect(margin + c * square, margin + r * square, square, square), cv::Scalar(0, 0, 0),
                      cv::FILLED);
  const std::vector<cv::Point2f> boardOutline = {{0, 0}, {float(bw), 0}, {float(bw), float(bh)}, {0, float(bh)}};
  const cv::Mat H = cv::getPerspectiveTransform(boardOutline, outline);
  cv::Mat warped, mask;
  cv::warpPerspective(board, warped, H, picture.size(), cv::INTER_LINEAR);
  cv::warpPerspective(cv::Mat(bh, bw, CV_8UC1, cv::Scalar(255)), mask, H, picture.size(), cv::INTER_NEAREST);
  warped.copyTo(picture, mask);
  std::vector<cv::Point2f> inner, out;
  for (int r = 1; r <= 6; ++r)
    for (int c = 1; c <= 9; ++c) inner.emplace_back(float(margin + c * square), float(margin + r * square));
  cv::perspectiveTransform(inner, out, H);
  return out;
}

}  // namespace ostrel_test
