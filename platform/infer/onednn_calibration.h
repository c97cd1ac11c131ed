// For the int8 calibration tool (platform/infer/infer_calibrate.cpp): what
// the oneDNN engine's fp32 run of a model's plain graph form gives the
// convolutions as inputs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace camplatform::infer {

// One convolution of the plain graph.
struct ConvInputRange {
  std::string layer;     // the convolution
  std::string producer;  // the layer whose output it reads
  // True when that output cannot be negative (a convolution with ReLU or
  // ReLU6), so that it can be stored as uint8.
  bool non_negative = false;
  float largest = 0;  // the largest input value seen
  // How many positive input values fell into each bin of kBinWidth from 0
  // (the last bin takes every larger value too).
  std::vector<uint64_t> histogram;
};

constexpr size_t kCalibrationBins = 65536;
constexpr float kCalibrationBinWidth = 1.0f / 1024;

// Runs the model of the archive `bytes` (fp32, `threads` compute threads,
// on the calling thread) on each input (the bytes of its input 0) and gives
// every convolution in graph order with the largest value of its input
// over all runs. Throws std::runtime_error naming the model.
std::vector<ConvInputRange> onednn_conv_input_ranges(const std::string& bytes, const std::string& name,
                                                     const std::vector<std::vector<uint8_t>>& inputs, int threads);

}  // namespace camplatform::infer
