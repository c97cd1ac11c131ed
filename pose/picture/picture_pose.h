// Pose estimation on one still picture, as the installer's pose tool and
// the picture tests run it: the picture is fitted into the analysis frame
// (and the high-quality frame) the way the video service fits the camera
// picture, then the same four runs, fusion and validation as a cycle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pose/bodypix_pose_estimator.h"
#include "pose/skeleton.h"
#include "pose/validator.h"
#include "video/ImageFrameSource.h"

// A packed RGB picture (3 bytes a pixel, rows top to bottom).
struct RgbPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

// Reads an image file (PNG, JPEG, ...). False with a message when the file
// is missing or not a picture.
bool loadPicture(const std::string& path, RgbPicture& picture, std::string& error);

// The frame of a video file shown at the given time (decoded from the
// start). False with a message when the file cannot be read that far.
bool loadVideoFrame(const std::string& path, double seconds, RgbPicture& picture, std::string& error);

// Where a picture lies in a frame it was fitted into: picture pixel =
// (frame pixel - offset) / scale.
struct PictureFit {
  double scale = 1.0;
  double offsetX = 0.0;
  double offsetY = 0.0;
};

// Scales the picture to fit frameWidth x frameHeight keeping its aspect
// ratio, centred on black bands.
RgbPicture fitPicture(const RgbPicture& picture, int frameWidth, int frameHeight, PictureFit& fit);

// Serves one fixed frame: at its own size for 0 and 180 degrees, with width
// and height exchanged for 90 and 270, turned as the video service's stream
// source turns its frames. Any other request fails.
class PictureFrameSource : public ImageFrameSource {
 public:
  explicit PictureFrameSource(RgbPicture frame) : m_frame(std::move(frame)) {}
  bool getFrame(int requestedHeight, int requestedWidth, int rotation, uint8_t* pOutputPixels) override;
  int reads() const { return m_reads; }

 private:
  RgbPicture m_frame;
  int m_reads = 0;
};

// The people of one frame: four runs, fusion at the sensitivity, then the
// validator when one is given. False when a model run failed.
bool estimatePeople(BodypixPoseEstimator& ns, BodypixPoseEstimator& ew, ImageFrameSource& frame, float sensitivity,
                    Validator* validator, int frameWidth, int frameHeight, Skeletons& people);

// {"people": [{"score": s, "rotation": r, "box": [x0, y0, x1, y1],
// "keypoints": {"Nose": [x, y, score], ...}}]} with the coordinates mapped
// back into the picture.
std::string peopleToJson(const Skeletons& people, const PictureFit& fit);
