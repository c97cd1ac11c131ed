// The table of engines and the process's engine: an engine linked into the
// service is made directly, one in a module of its own is opened from its
// file first.
#include "platform/infer/engine.h"

#include <gmodule.h>
#include <syslog.h>

#include <algorithm>

#include "platform/device/device_profile.h"
#include "platform/device/room_cpus.h"

namespace camplatform::infer {
namespace {

using MakeEngine = std::unique_ptr<Engine> (*)(int threads);

struct EngineEntry {
  const char* name;
  // Linked in: made by these functions (fp32; int8 and bf16, null where
  // the engine does not run them) ...
  MakeEngine make;
  MakeEngine make_int8;
  MakeEngine make_bf16;
  // ... or in this module file, fp32 only (torch_engine.cpp: libtorch's
  // libraries are large and start a registry of their own when loaded).
  const char* module;
};

// The table of engines.
constexpr EngineEntry kEngines[] = {
    {"torch", nullptr, nullptr, nullptr, "torch-engine.so"},
    {"onednn", make_onednn_engine, make_onednn_int8_engine, make_onednn_bf16_engine, nullptr},
};

// The device profile's "inference_precision" values, each with the
// function of an entry that makes it.
struct PrecisionEntry {
  const char* name;
  MakeEngine EngineEntry::*make;
};
constexpr PrecisionEntry kPrecisions[] = {
    {"fp32", &EngineEntry::make}, {"int8", &EngineEntry::make_int8}, {"bf16", &EngineEntry::make_bf16}};

}  // namespace

std::string engine_module_file(const std::string& file, const std::string& exe_dir) {
  std::string installed;
  if (!exe_dir.empty()) {
    gchar* joined = g_build_filename(exe_dir.c_str(), "..", OSTREL_ENGINE_INSTALL_DIR, file.c_str(), nullptr);
    gchar* canonical = g_canonicalize_filename(joined, nullptr);
    installed = canonical;
    g_free(canonical);
    g_free(joined);
    if (g_file_test(installed.c_str(), G_FILE_TEST_EXISTS)) return installed;
  }
  gchar* built = g_build_filename(OSTREL_ENGINE_BUILD_DIR, file.c_str(), nullptr);
  std::string out = built;
  g_free(built);
  if (g_file_test(out.c_str(), G_FILE_TEST_EXISTS)) return out;
  throw EngineError(INFER_ERROR_CONNECTION, "the inference engine module " + file + " is missing: neither " +
                                                (installed.empty() ? "an installed one" : installed) + " nor " + out +
                                                " exists");
}

std::unique_ptr<Engine> open_engine_module(const std::string& path, int threads) {
  const std::string what = "the inference engine module " + path;
  if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) throw EngineError(INFER_ERROR_CONNECTION, what + " is missing");
  // Local binding: the module's own copies of the shared parts stay its own.
  GModule* module = g_module_open(path.c_str(), G_MODULE_BIND_LOCAL);
  if (!module) throw EngineError(INFER_ERROR_CONNECTION, what + " cannot be loaded (" + g_module_error() + ")");
  gpointer entry = nullptr;
  if (!g_module_symbol(module, kEngineModuleEntry, &entry) || !entry) {
    g_module_close(module);
    throw EngineError(INFER_ERROR_CONNECTION, what + " has no entry point " + kEngineModuleEntry);
  }
  // Kept: the engine's code and its libraries live as long as the process.
  g_module_make_resident(module);
  syslog(LOG_INFO, "infer: engine module %s", path.c_str());
  char* error = nullptr;
  Engine* engine = reinterpret_cast<EngineModuleEntry>(entry)(threads, &error);
  if (!engine) {
    std::string why = error ? error : "no reason given";
    g_free(error);
    throw EngineError(INFER_ERROR_CONNECTION, what + " did not start its engine (" + why + ")");
  }
  return std::unique_ptr<Engine>(engine);
}

std::unique_ptr<Engine> make_engine(const std::string& name, int threads, const std::string& precision) {
  const auto* p = std::find_if(std::begin(kPrecisions), std::end(kPrecisions),
                               [&](const PrecisionEntry& k) { return precision == k.name; });
  if (p == std::end(kPrecisions)) {
    std::string known;
    for (const auto& k : kPrecisions) known += std::string(known.empty() ? "" : ", ") + k.name;
    throw EngineError(INFER_ERROR_INVALID_ARGUMENT,
                      "the device profile names the inference precision \"" + precision + "\"; known: " + known);
  }
  for (const auto& e : kEngines) {
    if (name != e.name) continue;
    const MakeEngine make = e.*(p->make);
    // fp32 (the first) without a function: the engine's module makes it.
    if (p != std::begin(kPrecisions) && !make)
      throw EngineError(INFER_ERROR_INVALID_ARGUMENT,
                        "the inference engine \"" + name + "\" does not run the precision \"" + precision + "\"");
    if (make) return make(threads);
    return open_engine_module(engine_module_file(e.module, executable_dir()), threads);
  }
  std::string known;
  for (const auto& e : kEngines) known += std::string(known.empty() ? "" : ", ") + e.name;
  throw EngineError(INFER_ERROR_INVALID_ARGUMENT,
                    "the device profile names the inference engine \"" + name + "\"; known: " + known);
}

Engine& Engine::instance() {
  // Never destroyed: the worker thread may be waiting when the process
  // exits, and the libraries' own globals go away in an order of their own.
  static Engine* engine = [] {
    const DeviceProfile& profile = device_profile_or_exit();
    const int threads = profile.inference_threads > 0 ? profile.inference_threads : room_cpus();
    Engine* e = make_engine(profile.inference_engine, threads, profile.inference_precision).release();
    syslog(LOG_INFO, "infer: %s engine (%s) with %d compute thread%s", e->name(), profile.inference_precision.c_str(),
           threads, threads == 1 ? "" : "s");
    return e;
  }();
  return *engine;
}

}  // namespace camplatform::infer
