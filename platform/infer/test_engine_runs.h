// For the inference tests that drive an engine directly: tensors in files
// of their own, one run of a model, and frames of the room recordings.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/infer/engine.h"

namespace infer_test {

// A regular file of the tensor's bytes, unlinked.
struct TensorFile {
  int fd;
  TensorFile(const std::string& dir, size_t n) {
    std::string name = dir + "/t-XXXXXX";
    fd = mkstemp(name.data());
    unlink(name.c_str());
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(n)), 0);
  }
  TensorFile(const TensorFile&) = delete;
  TensorFile& operator=(const TensorFile&) = delete;
  ~TensorFile() { close(fd); }
};

// Runs one input through a model of an engine; the outputs' bytes.
inline std::vector<std::vector<uint8_t>> run(camplatform::infer::Engine& engine,
                                             const std::shared_ptr<camplatform::infer::EngineModel>& model,
                                             const std::vector<uint8_t>& input, const std::string& dir) {
  using camplatform::infer::Binding;
  const auto& desc = model->description;
  std::vector<std::unique_ptr<TensorFile>> files;
  std::vector<Binding> in, out;
  files.push_back(std::make_unique<TensorFile>(dir, desc.inputs[0].bytes));
  EXPECT_EQ(input.size(), desc.inputs[0].bytes);
  EXPECT_EQ(pwrite(files.back()->fd, input.data(), input.size(), 0), static_cast<ssize_t>(input.size()));
  in.push_back({files.back()->fd, 0, desc.inputs[0].bytes});
  for (const auto& t : desc.outputs) {
    files.push_back(std::make_unique<TensorFile>(dir, t.bytes));
    out.push_back({files.back()->fd, 0, t.bytes});
  }
  auto job = engine.prepare(model, in, out);
  engine.run(*job);
  std::vector<std::vector<uint8_t>> result;
  for (const Binding& b : out) {
    std::vector<uint8_t> bytes(b.bytes);
    EXPECT_EQ(pread(b.fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    result.push_back(std::move(bytes));
  }
  return result;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Frame `index` of an opened recording, RGB; false past its end.
inline bool rgb_frame(cv::VideoCapture& cap, int index, cv::Mat& rgb) {
  cap.set(cv::CAP_PROP_POS_FRAMES, index);
  cv::Mat bgr;
  if (!cap.read(bgr)) return false;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return true;
}

}  // namespace infer_test
