/*
 * Tests parse_model_description through its public interface: one test reads a valid description
 * and checks the resulting fields, the other two run tables of JSON texts. Refused texts must
 * throw DescriptionError with a message containing a given fragment, so rewording a message in the
 * parser can break these tests. Each table entry is traced, so a failure shows which text caused
 * it.
 */
#include "platform/infer/model_description.h"

#include <gtest/gtest.h>

namespace {

using camplatform::infer::DescriptionError;
using camplatform::infer::parse_model_description;

// Covers the order of tensors, the byte sizes derived from shape and element type, and the layout
// both given and left out.
TEST(ModelDescription, ReadsTensorsInOrderWithTheirSizes) {
  auto d = parse_model_description(R"({"format": "ostrel-infer-1",
    "inputs": [{"name": "image", "dtype": "uint8", "shape": [1, 720, 1280, 3], "layout": "NHWC"}],
    "outputs": [{"name": "heatmaps", "dtype": "uint8", "shape": [1, 46, 81, 17]},
                {"name": "keypoints", "dtype": "float32", "shape": [1, 1, 17, 3], "layout": "UNSPECIFIED"}]})");
  // These are ASSERTs because the lines below index into both vectors.
  ASSERT_EQ(d.inputs.size(), 1u);
  ASSERT_EQ(d.outputs.size(), 2u);
  EXPECT_EQ(d.inputs[0].bytes, 1280u * 720 * 3);
  EXPECT_EQ(d.inputs[0].layout, INFER_TENSOR_LAYOUT_NHWC);
  EXPECT_EQ(d.outputs[0].name, "heatmaps");
  // 1 * 46 * 81 * 17 elements of one byte each.
  EXPECT_EQ(d.outputs[0].bytes, 63342u);
  // This output names no layout, so the default has to remain.
  EXPECT_EQ(d.outputs[0].layout, INFER_TENSOR_LAYOUT_UNSPECIFIED);
  EXPECT_EQ(d.outputs[1].dtype, INFER_TENSOR_DATA_TYPE_FLOAT32);
  // 1 * 1 * 17 * 3 = 51 elements of 4 bytes each.
  EXPECT_EQ(d.outputs[1].bytes, 204u);
  EXPECT_EQ(d.outputs[1].shape_text(), "1x1x17x3 float32");
}

// Each entry is built to reach one particular check. Where a text has several faults, the expected
// fragment also fixes which check comes first: the entries with a missing or wrong format have
// empty inputs too, yet must fail on the format.
TEST(ModelDescription, RefusesWhatCannotBeRun) {
  // A valid outputs list shared by most entries, so that the fault under test lies elsewhere.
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
      // Reached only when the parser returned normally. An exception of another type is not caught
      // below and fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const DescriptionError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

// A quantisation is read where the description gives one, and only one
// that a tensor of its element type can have is accepted.
TEST(ModelDescription, QuantisationOfIntegerTensors) {
  // Builds a description whose single output has the given type and quantization, next to an input
  // without one. The quantization is pasted in as raw JSON, so entries can also pass something
  // that is not an object, such as an array.
  auto with = [](const std::string& dtype, const std::string& quantization) {
    return R"({"format": "ostrel-infer-1", "inputs": [{"name": "x", "dtype": "uint8", "shape": [1]}],
               "outputs": [{"name": "y", "dtype": ")" +
           dtype + R"(", "shape": [2], "quantization": )" + quantization + "}]}";
  };
  // Accepted values, among them a scale written as an integer or with an exponent, and zero points
  // at the very ends of their ranges: 0 and 255 for uint8, -128 for int8. The int32 minimum is
  // spelled -2147483647 - 1 because 2147483648 alone does not fit an int.
  struct Good {
    std::string dtype, quantization;
    float scale;
    int32_t zero_point;
  } good[] = {
      {"uint8", R"({"scale": 0.0817426294, "zero_point": 210})", 0.0817426294f, 210},
      {"uint8", R"({"scale": 2, "zero_point": 0})", 2.0f, 0},
      {"uint8", R"({"scale": 1e-3, "zero_point": 255})", 1e-3f, 255},
      {"int8", R"({"scale": 0.5, "zero_point": -128})", 0.5f, -128},
      {"int32", R"({"scale": 0.5, "zero_point": -2147483648})", 0.5f, -2147483647 - 1},
  };
  for (const auto& g : good) {
    SCOPED_TRACE(g.quantization);
    auto d = parse_model_description(with(g.dtype, g.quantization));
    // An ASSERT, since the lines below dereference the optional.
    ASSERT_TRUE(d.outputs[0].quantization.has_value());
    // Compared exactly: the parsed number must narrow to the same float as the literal in the
    // table.
    EXPECT_EQ(d.outputs[0].quantization->scale, g.scale);
    EXPECT_EQ(d.outputs[0].quantization->zero_point, g.zero_point);
    // The input gave no quantization, so it must not pick one up from the output.
    EXPECT_FALSE(d.inputs[0].quantization.has_value());
  }
  // Refused values: types that cannot be quantised, zero points one step outside the range (256
  // and -1 for uint8, 128 for int8), and members that are missing or of the wrong type. 4294967296
  // would turn into 0 if it were narrowed before the range check; 1e39 and 1e-50 are valid doubles
  // that become infinity and 0 as floats.
  struct Bad {
    std::string dtype, quantization;
    const char* text;
  } bad[] = {
      {"float32", R"({"scale": 1, "zero_point": 0})", "only for integer tensors, not float32"},
      {"bool", R"({"scale": 1, "zero_point": 0})", "only for integer tensors, not bool"},
      {"uint8", R"({"scale": 1, "zero_point": 256})", "zero point 256 is outside 0..255 (uint8)"},
      {"uint8", R"({"scale": 1, "zero_point": -1})", "zero point -1 is outside 0..255 (uint8)"},
      {"int8", R"({"scale": 1, "zero_point": 128})", "zero point 128 is outside -128..127 (int8)"},
      {"int64", R"({"scale": 1, "zero_point": 4294967296})", "zero point 4294967296 is outside -2147483648..2147483647 (int64)"},
      {"uint8", R"({"scale": 1, "zero_point": 1.5})", "zero point must be an integer"},
      {"uint8", R"({"scale": 1, "zero_point": "210"})", "zero point must be an integer"},
      {"uint8", R"({"scale": 0, "zero_point": 0})", "scale must be a finite number above 0"},
      {"uint8", R"({"scale": -0.5, "zero_point": 0})", "scale must be a finite number above 0"},
      {"uint8", R"({"scale": 1e39, "zero_point": 0})", "scale must be a finite number above 0"},
      {"uint8", R"({"scale": 1e-50, "zero_point": 0})", "scale must be a finite number above 0"},
      {"uint8", R"({"scale": "0.5", "zero_point": 0})", "scale must be a number"},
      {"uint8", R"({"zero_point": 0})", "\"quantization\" has no \"scale\""},
      {"uint8", R"({"scale": 0.5})", "\"quantization\" has no \"zero_point\""},
      {"uint8", R"([0.5, 210])", "\"quantization\" must be an object"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.dtype + " " + b.quantization);
    try {
      parse_model_description(with(b.dtype, b.quantization));
      ADD_FAILURE() << "accepted";
    } catch (const DescriptionError& e) {
      // The message must also say which tensor is at fault, here the first output.
      EXPECT_NE(std::string(e.what()).find("outputs[0]: "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(b.text), std::string::npos) << e.what();
    }
  }
}

}  // namespace
