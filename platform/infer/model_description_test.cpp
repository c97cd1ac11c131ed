#include "platform/infer/model_description.h"

#include <gtest/gtest.h>

namespace {

using camplatform::infer::DescriptionError;
using camplatform::infer::parse_model_description;

TEST(ModelDescription, ReadsTensorsInOrderWithTheirSizes) {
  auto d = parse_model_description(R"({"format": "ostrel-infer-1",
    "inputs": [{"name": "image", "dtype": "uint8", "shape": [1, 720, 1280, 3], "layout": "NHWC"}],
    "outputs": [{"name": "heatmaps", "dtype": "uint8", "shape": [1, 46, 81, 17]},
                {"name": "keypoints", "dtype": "float32", "shape": [1, 1, 17, 3], "layout": "UNSPECIFIED"}]})");
  ASSERT_EQ(d.inputs.size(), 1u);
  ASSERT_EQ(d.outputs.size(), 2u);
  EXPECT_EQ(d.inputs[0].bytes, 1280u * 720 * 3);
  EXPECT_EQ(d.inputs[0].layout, INFER_TENSOR_LAYOUT_NHWC);
  EXPECT_EQ(d.outputs[0].name, "heatmaps");
  EXPECT_EQ(d.outputs[0].bytes, 63342u);
  EXPECT_EQ(d.outputs[0].layout, INFER_TENSOR_LAYOUT_UNSPECIFIED);
  EXPECT_EQ(d.outputs[1].dtype, INFER_TENSOR_DATA_TYPE_FLOAT32);
  EXPECT_EQ(d.outputs[1].bytes, 204u);
  EXPECT_EQ(d.outputs[1].shape_text(), "1x1x17x3 float32");
}

TEST(ModelDescription, RefusesWhatCannotBeRun) {
  const std::string out = R"("outputs": [{"name": "y", "dtype": "uint8", "shape": [1]}])";
  struct Case {
    std::string json;
    const char* text;
  } cases[] = {
      {"{oops", "not JSON"},
      {"", "not a JSON object"},
      {"[1, 2]", "not a JSON object"},
      {R"({"inputs": [], )" + out + "}", "format"},
      {R"({"format": "tflite", "inputs": [], )" + out + "}", "format \"tflite\""},
      {R"({"format": "ostrel-infer-1", "inputs": [], )" + out + "}", "\"inputs\" is empty"},
      {R"({"format": "ostrel-infer-1", )" + out + "}", "no \"inputs\""},
      {R"({"format": "ostrel-infer-1", "inputs": [{"dtype": "uint8", "shape": [1]}], )" + out + "}", "no \"name\""},
      {R"({"format": "ostrel-infer-1", "inputs": [{"name": "x", "dtype": "complex", "shape": [1]}], )" + out + "}",
       "\"complex\" is not supported"},
      {R"({"format": "ostrel-infer-1", "inputs": [{"name": "x", "dtype": "uint8", "shape": []}], )" + out + "}",
       "1 to 12 dimensions"},
      {R"({"format": "ostrel-infer-1", "inputs": [{"name": "x", "dtype": "uint8", "shape": [1, 0]}], )" + out + "}",
       "out of range"},
      {R"({"format": "ostrel-infer-1", "inputs": [{"name": "x", "dtype": "uint8", "shape": [1, 2.5]}], )" + out +
           "}",
       "integers"},
      {R"({"format": "ostrel-infer-1", "inputs": [{"name": "x", "dtype": "float64",
           "shape": [65536, 65536]}], )" + out + "}",
       "larger than 1 GiB"},
      {R"({"format": "ostrel-infer-1", "inputs": [{"name": "x", "dtype": "uint8", "shape": [1],
           "layout": "HWC"}], )" + out + "}",
       "layout \"HWC\""},
      {R"({"format": "ostrel-infer-1", "inputs": [{"name": "x", "dtype": "uint8", "shape": [1]}]})", "no \"outputs\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      parse_model_description(c.json);
      ADD_FAILURE() << "accepted";
    } catch (const DescriptionError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

}  // namespace
