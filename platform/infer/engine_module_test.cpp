// The table of engines: each engine by name, and how an engine's module is
// found (installed beside the program, else in the build) and refused when
// it is missing or unusable, its file named.
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/infer/engine.h"
#include "tests/support/test_support.h"

namespace {

using camplatform::infer::EngineError;

const std::string kBuiltModule = std::string(OSTREL_BINARY_DIR) + "/platform/infer/torch-engine.so";

// The message and code of what f throws (no exception: code -1).
template <class F>
std::pair<int, std::string> refusal(F f) {
  try {
    f();
  } catch (const EngineError& e) {
    return {e.code(), e.what()};
  }
  return {-1, ""};
}

TEST(EngineTable, EachEngineByNameAndWhatTheTableDoesNotHoldRefused) {
  // Made once: an engine's worker thread lives as long as the process.
  for (const char* name : {"onednn", "torch"}) {
    auto* engine = camplatform::infer::make_engine(name, 1).release();
    EXPECT_STREQ(engine->name(), name);
    EXPECT_EQ(engine->threads(), 1);
  }
  const struct {
    const char *name, *precision, *says;
  } refused[] = {
      {"tensorflow", "fp32", "the inference engine \"tensorflow\"; known: torch, onednn"},
      {"torch", "int8", "the inference engine \"torch\" does not run the precision \"int8\""},
      {"onednn", "fp16", "the inference precision \"fp16\"; known: fp32, int8, bf16"},
  };
  for (const auto& c : refused) {
    auto [code, what] = refusal([&] { camplatform::infer::make_engine(c.name, 1, c.precision); });
    EXPECT_EQ(code, INFER_ERROR_INVALID_ARGUMENT) << c.name;
    EXPECT_NE(what.find(c.says), std::string::npos) << what;
  }
}

TEST(EngineModule, FoundInstalledBesideTheProgramElseInTheBuild) {
  ostrel_test::TempDir root("engine-root");
  const std::string bin = root.file("usr/bin"), lib = root.file("usr/lib/ostrel");
  g_mkdir_with_parents(bin.c_str(), 0755);
  g_mkdir_with_parents(lib.c_str(), 0755);
  // Not installed: the build's module.
  EXPECT_EQ(camplatform::infer::engine_module_file("torch-engine.so", bin), kBuiltModule);
  EXPECT_EQ(camplatform::infer::engine_module_file("torch-engine.so", ""), kBuiltModule);
  std::ofstream(lib + "/torch-engine.so") << "x";
  EXPECT_EQ(camplatform::infer::engine_module_file("torch-engine.so", bin), lib + "/torch-engine.so");
  // In neither place: both are named.
  auto [code, what] = refusal([&] { camplatform::infer::engine_module_file("gone-engine.so", bin); });
  EXPECT_EQ(code, INFER_ERROR_CONNECTION);
  EXPECT_NE(what.find(lib + "/gone-engine.so"), std::string::npos) << what;
  EXPECT_NE(what.find(std::string(OSTREL_BINARY_DIR) + "/platform/infer/gone-engine.so"), std::string::npos) << what;
}

TEST(EngineModule, AMissingOrUnusableModuleIsRefusedByItsFile) {
  ostrel_test::TempDir dir("engine-module");
  const std::string text = dir.file("text-engine.so");
  std::ofstream(text) << "not a shared object\n";
  const std::string no_entry = std::string(OSTREL_BINARY_DIR) + "/platform/infer/no-engine.so";
  const struct {
    std::string path, says;
  } cases[] = {
      {dir.file("missing-engine.so"), "is missing"},
      {text, "cannot be loaded"},
      {no_entry, "has no entry point ostrel_engine_new"},
  };
  for (const auto& c : cases) {
    auto [code, what] = refusal([&] { camplatform::infer::open_engine_module(c.path, 1); });
    EXPECT_EQ(code, INFER_ERROR_CONNECTION) << c.path;
    EXPECT_NE(what.find("the inference engine module " + c.path + " " + c.says), std::string::npos) << what;
  }
}

}  // namespace
