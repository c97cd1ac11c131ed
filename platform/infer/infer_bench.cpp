// Speed of the inference service on the converted models: one pose
// inference at the package model's input size, one single-person
// inference at 256 x 256 and one multi-person inference at the package's
// size (post-processing included), with each engine (torch, onednn) at 1 and 2
// compute threads, each pair in its own process (the engine and the count
// are fixed when the service starts), the engines taking turns: BENCH_ROUNDS
// rounds (default 3) of torch 1, onednn 1, torch 2, onednn 2. Prints
// medians of wall and CPU time per process, then the median over the
// rounds of each and onednn's time as a share of torch's.
// BENCH_PACKAGE=folder takes the model files from another folder (another
// form of the same models, see bench/engine_profile.py). At one thread it
// also prints the model's FLOP (its convolutions, counted on one run) and
// what share of one core's measured fp32 FMA peak the inference's CPU time
// reaches.
// BENCH_ENGINES="onednn onednn-int8" takes other engines in turn (default
// "torch onednn"; NAME-PRECISION sets the device profile's
// inference_precision too), each compared with the first.
//   bench_infer                   both engines, both thread counts
//   bench_infer ENGINE THREADS    one engine at one count
#include <ATen/record_function.h>
#include <fcntl.h>
#include <immintrin.h>
#include <sys/mman.h>
#include <time.h>
#include <torch/script.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_stats.h"
#include "platform/device/device_profile.h"
#include "platform/infer/infer.h"
#include "platform/log/cam_log.h"

namespace {

// User plus system time of all threads in the process, so with two compute threads it can exceed
// the wall time.
double cpu_ms() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// Page faults served without disk access since the process started; callers take differences.
long minor_faults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

// Sorts its own copy, so the caller's order stays. v must not be empty; an even count gives the
// upper middle value, for 30 runs the 16th smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The name is removed at once, so the file lives only as long as its descriptor, which the caller
// closes. A failure ends the whole process.
int tensor_file(size_t bytes) {
  char name[] = "/tmp/infer.bench-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    perror("tensor file");
    std::exit(1);
  }
  unlink(name);
  return fd;
}

double thread_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// fp32 FMA peak of one core: 24 independent FMA chains (more than the
// latency times the ports), best of five, over the thread's CPU time.
double fma_rate(int lanes, void (*chains)(long)) {
  // Each step is 24 chains times lanes times 2 operations (multiply and add). With 16 lanes a
  // repetition is 3.072e9 operations; in 0.02 s that makes 153.6 GFLOP/s. Interruptions can only
  // lower a result, hence the maximum.
  double best = 0;
  for (int rep = 0; rep < 5; ++rep) {
    const long n = 4000000;
    const double t0 = thread_cpu_s();
    chains(n);
    const double gflops = static_cast<double>(n) * 24 * 2 * lanes / (thread_cpu_s() - t0) / 1e9;
    best = std::max(best, gflops);
  }
  return best;
}

volatile float g_sink = 0;  // keeps the chains

// The target attribute allows AVX-512 instructions in this function alone, so it may be called
// only after the CPU check in fma_peak_gflops.
__attribute__((target("avx512f"))) void fma_chains_avx512(long n) {
  __m512 a[24];
  const __m512 b = _mm512_set1_ps(0.999999f), c = _mm512_set1_ps(1e-7f);
  for (int i = 0; i < 24; ++i) a[i] = _mm512_set1_ps(static_cast<float>(i));
  for (long k = 0; k < n; ++k) {
#pragma GCC unroll 24
    // Each chain depends on its own previous value. The factor just below 1 and the small addend
    // pull the values towards about 0.1, so they neither overflow nor fade into slow denormals.
    for (int i = 0; i < 24; ++i) a[i] = _mm512_fmadd_ps(a[i], b, c);
  }
  alignas(64) float out[16];
  float sum = 0;
  // One lane of each chain goes into the sum, and the volatile store of that sum stops the
  // compiler from dropping the loop.
  for (int i = 0; i < 24; ++i) {
    _mm512_store_ps(out, a[i]);
    sum += out[0];
  }
  g_sink = sum;
}

__attribute__((target("avx2,fma"))) void fma_chains_avx2(long n) {
  __m256 a[24];
  const __m256 b = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-7f);
  for (int i = 0; i < 24; ++i) a[i] = _mm256_set1_ps(static_cast<float>(i));
  for (long k = 0; k < n; ++k) {
#pragma GCC unroll 24
    for (int i = 0; i < 24; ++i) a[i] = _mm256_fmadd_ps(a[i], b, c);
  }
  alignas(32) float out[8];
  float sum = 0;
  for (int i = 0; i < 24; ++i) {
    _mm256_store_ps(out, a[i]);
    sum += out[0];
  }
  g_sink = sum;
}

// Tries the widest vectors first. The lane count must match the chain function, since the rate is
// computed from it. 0 means no peak is known, and bench then leaves out the share.
double fma_peak_gflops() {
  if (__builtin_cpu_supports("avx512f")) return fma_rate(16, fma_chains_avx512);
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return fma_rate(8, fma_chains_avx2);
  return 0;
}

// Twice the multiply-adds of every convolution of one run of the model file
// on zeros of its input shapes, counted from the operators' own arguments
// (the outermost convolution only: aten::_convolution may call oneDNN's).
double g_flop = 0;
// Number of convolutions currently entered; only the one entered at depth 0 is counted.
int g_depth = 0;
bool is_convolution(const at::RecordFunction& fn, bool* direct) {
  const std::string name = fn.name();
  *direct = name == "aten::mkldnn_convolution";
  return *direct || name == "aten::_convolution";
}
std::unique_ptr<at::ObserverContext> enter_convolution(const at::RecordFunction& fn) {
  bool direct = false;
  // The depth rises only for convolutions, and leave_convolution lowers it by the same test. The
  // early returns below therefore keep it balanced.
  if (!is_convolution(fn, &direct) || g_depth++ > 0) return nullptr;
  // The operator's own arguments are the last ones recorded.
  const size_t count = direct ? 7 : 13;
  auto all = fn.inputs();
  if (all.size() < count) return nullptr;
  auto in = all.slice(all.size() - count);
  if (!in[0].isTensor() || !in[1].isTensor() || !in[3].isList() || !in[4].isList() || !in[5].isList()) return nullptr;
  const at::Tensor& x = in[0].toTensor();
  const at::Tensor& w = in[1].toTensor();
  // The two operators take padding and stride in opposite order.
  auto padding = in[direct ? 3 : 4].toIntVector(), stride = in[direct ? 4 : 3].toIntVector(),
       dilation = in[5].toIntVector();
  double out = static_cast<double>(x.size(0));
  // Output positions per spatial dimension, in integer division: size 224, kernel 3, padding 1,
  // stride 2, dilation 1 give 223 / 2 + 1 = 112. Each position costs one multiply-add per weight
  // element, which already covers the channels and groups. With 32 x 3 x 3 x 3 weights and batch 1
  // that is 2 * 112 * 112 * 864, about 21.7 million.
  for (int d = 0; d < 2; ++d)
    out *= static_cast<double>((x.size(2 + d) + 2 * padding[d] - dilation[d] * (w.size(2 + d) - 1) - 1) / stride[d] + 1);
  g_flop += 2 * out * static_cast<double>(w.numel());
  return nullptr;
}
void leave_convolution(const at::RecordFunction& fn, at::ObserverContext*) {
  bool direct = false;
  if (is_convolution(fn, &direct)) --g_depth;
}

// Loads the file a second time, directly with torch and not through the service. A failure is
// printed and gives 0, which suppresses the share line.
double model_gflop(const std::string& path, const std::vector<std::vector<int64_t>>& shapes,
                   const std::vector<inferTensorDataType>& types) {
  try {
    torch::jit::Module m = torch::jit::load(path);
    std::vector<torch::jit::IValue> inputs;
    for (size_t i = 0; i < shapes.size(); ++i)
      inputs.emplace_back(torch::zeros(shapes[i], types[i] == INFER_TENSOR_DATA_TYPE_UINT8 ? torch::kByte : torch::kFloat));
    g_flop = 0;
    g_depth = 0;
    // Without needsInputs the callback would see no arguments to count from. It is registered
    // after the timed runs, so it adds nothing to their times.
    auto handle = at::addGlobalCallback(at::RecordFunctionCallback(enter_convolution, leave_convolution).needsInputs(true));
    {
      torch::NoGradGuard no_grad;
      m.forward(inputs);
    }
    at::removeCallback(handle);
    return g_flop / 1e9;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "counting the FLOP of %s: %s\n", path.c_str(), e.what());
    return 0;
  }
}

// Where a child process appends "engine threads model wall cpu" lines.
const char* g_results = nullptr;
const char* g_engine = "";

bool bench(inferConnection* conn, const char* file, std::string label, int runs, int threads) {
  const char* package = std::getenv("BENCH_PACKAGE");
  std::string path = std::string(package && *package ? package : OSTREL_PACKAGE) + "/" + file;
  inferError* error = nullptr;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    std::fprintf(stderr, "%s: cannot open %s (run deps/steps/10-models.sh)\n", label.c_str(), path.c_str());
    return false;
  }
  inferModel* model = inferLoadModel(conn, fd, INFER_CHIP_TFLITE_NPU, INFER_ACCESS_PRIVATE, path.c_str(), nullptr,
                                     &error);
  close(fd);
  if (!model) {
    std::fprintf(stderr, "%s: %s\n", label.c_str(), error->msg);
    inferClearError(&error);
    return false;
  }
  size_t nIn = 0, nOut = 0;
  inferTensor** in = inferCreateModelInputs(model, &nIn, &error);
  inferTensor** out = inferCreateModelOutputs(model, &nOut, &error);
  // The label names the input size the model declares (1 x H x W x 3).
  if (const inferTensorDims* d = nIn ? inferGetTensorDims(in[0], &error) : nullptr; d && d->len == 4)
    label += " " + std::to_string(d->dims[2]) + "x" + std::to_string(d->dims[1]);
  std::vector<int> fds;
  auto bind = [&](inferTensor** t, size_t n, bool fill) {
    for (size_t i = 0; i < n; ++i) {
      size_t bytes = 0;
      inferGetTensorByteSize(t[i], &bytes, &error);
      int f = tensor_file(bytes);
      if (fill) {
        auto* p = static_cast<uint8_t*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0));
        for (size_t k = 0; k < bytes; ++k) p[k] = static_cast<uint8_t>((k * 2654435761u) >> 24);
        munmap(p, bytes);
      }
      inferSetTensorFd(t[i], f, &error);
      fds.push_back(f);
    }
  };
  bind(in, nIn, true);
  bind(out, nOut, false);
  inferJobRequest* job = inferCreateJobRequest(model, in, nIn, out, nOut, nullptr, &error);
  if (!job) {
    std::fprintf(stderr, "%s: %s\n", label.c_str(), error->msg);
    return false;
  }
  for (int i = 0; i < 2; ++i) inferRunJob(conn, job, &error);
  std::vector<double> wall, cpu, faults;
  for (int i = 0; i < runs; ++i) {
    long f0 = minor_faults();
    double c0 = cpu_ms();
    auto t0 = std::chrono::steady_clock::now();
    if (!inferRunJob(conn, job, &error)) {
      std::fprintf(stderr, "%s: %s\n", label.c_str(), error->msg);
      return false;
    }
    auto t1 = std::chrono::steady_clock::now();
    wall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    cpu.push_back(cpu_ms() - c0);
    faults.push_back(static_cast<double>(minor_faults() - f0));
  }
  std::printf("%-11s %-22s threads %d  median %7.1f ms  min %7.1f ms  cpu %7.1f ms  page faults %6.0f  (%d runs)\n",
              g_engine, label.c_str(), threads, median(wall), *std::min_element(wall.begin(), wall.end()), median(cpu),
              median(faults), runs);
  if (g_results) {
    if (FILE* f = std::fopen(g_results, "a")) {
      std::fprintf(f, "%s %d %s %.3f %.3f\n", g_engine, threads, file, median(wall), median(cpu));
      std::fclose(f);
    }
  }
  if (threads == 1) {
    std::vector<std::vector<int64_t>> shapes;
    std::vector<inferTensorDataType> types;
    for (size_t i = 0; i < nIn; ++i) {
      const inferTensorDims* d = inferGetTensorDims(in[i], &error);
      shapes.emplace_back(d ? std::vector<int64_t>(d->dims, d->dims + d->len) : std::vector<int64_t>{});
      types.push_back(inferGetTensorDataType(in[i], &error));
    }
    const double gflop = model_gflop(path, shapes, types);
    const double peak = fma_peak_gflops();
    const double rate = gflop / (median(cpu) / 1e3);
    if (gflop > 0 && peak > 0)
      std::printf("%-30s %.3f GFLOP, %.0f GFLOP/s of CPU time: %.0f %% of one core's fp32 FMA peak (%.0f GFLOP/s)\n",
                  "", gflop, rate, 100 * rate / peak, peak);
  }
  std::fflush(stdout);
  inferDestroyJobRequest(&job);
  inferDestroyTensors(&in, nIn);
  inferDestroyTensors(&out, nOut);
  inferDeleteModel(conn, model, &error);
  inferDestroyModel(&model);
  for (int f : fds) close(f);
  return true;
}

int run(const char* engine, int threads) {
  camplatform::log_set_stderr(false);
  g_engine = engine;
  g_results = std::getenv("BENCH_INFER_RESULTS");
  auto profile = camplatform::device_profile();
  profile.inference_threads = threads;
  const std::string spec = engine;
  profile.inference_engine = spec.substr(0, spec.find('-'));
  if (spec.find('-') != std::string::npos) profile.inference_precision = spec.substr(spec.find('-') + 1);
  camplatform::set_device_profile(profile);
  inferConnection* conn = nullptr;
  inferError* error = nullptr;
  if (!inferConnect(&conn, &error)) {
    std::fprintf(stderr, "%s\n", error->msg);
    return 1;
  }
  bool ok = bench(conn, "bodypix_mobilenet_v1_075_1280_720_16_per_tensor_quant.tflite", "pose", 15, threads) &&
            bench(conn, "movenet_single_pose_thunder_ptq.tflite", "single person", 30, threads) &&
            bench(conn, "movenet_multipose_lightning.tflite", "multi person", 30, threads);
  inferDisconnect(&conn, &error);
  return ok ? 0 : 1;
}

// The engines taken in turn: BENCH_ENGINES or torch and onednn.
std::vector<std::string> engines() {
  const char* e = std::getenv("BENCH_ENGINES");
  std::vector<std::string> list;
  std::string text = e && *e ? e : "torch onednn";
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) list.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return list;
}
const char* const kModels[] = {"bodypix_mobilenet_v1_075_1280_720_16_per_tensor_quant.tflite",
                               "movenet_single_pose_thunder_ptq.tflite", "movenet_multipose_lightning.tflite"};

// Every engine and count in turn, each in a process of its own; then the
// medians over the rounds.
int run_all(const char* argv0) {
  char results[] = "/tmp/infer.bench-results-XXXXXX";
  int fd = mkstemp(results);
  if (fd < 0) return 1;
  close(fd);
  setenv("BENCH_INFER_RESULTS", results, 1);
  const char* r = std::getenv("BENCH_ROUNDS");
  const int rounds = r && std::atoi(r) > 0 ? std::atoi(r) : 3;
  int rc = 0;
  for (int round = 0; round < rounds; ++round)
    for (const char* threads : {"1", "2"})
      for (const std::string& engine : engines()) {
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
          execl("/proc/self/exe", argv0, engine.c_str(), threads, static_cast<char*>(nullptr));
          _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
      }
  // engine, threads, model -> wall and cpu of each round
  std::map<std::string, std::vector<double>> wall, cpu;
  if (FILE* f = std::fopen(results, "r")) {
    char engine[32], model[256];
    int threads = 0;
    double w = 0, c = 0;
    while (std::fscanf(f, "%31s %d %255s %lf %lf", engine, &threads, model, &w, &c) == 5) {
      const std::string key = std::string(model) + " " + std::to_string(threads) + " " + engine;
      wall[key].push_back(w);
      cpu[key].push_back(c);
    }
    std::fclose(f);
  }
  unlink(results);
  const auto list = engines();
  std::printf("\nmedian over %d rounds, ms per inference (wall / cpu); each engine as a share of %s\n", rounds,
              list[0].c_str());
  for (const char* model : kModels)
    for (int threads : {1, 2}) {
      const std::string k = std::string(model) + " " + std::to_string(threads) + " ";
      if (!wall.count(k + list[0])) continue;
      const double bw = bench::median(wall[k + list[0]]), bc = bench::median(cpu[k + list[0]]);
      std::printf("%-62s threads %d  %s %6.1f / %6.1f", model, threads, list[0].c_str(), bw, bc);
      for (size_t e = 1; e < list.size(); ++e) {
        if (!wall.count(k + list[e])) continue;
        const double w = bench::median(wall[k + list[e]]), c = bench::median(cpu[k + list[e]]);
        std::printf("  %s %6.1f / %6.1f  wall %.2f  cpu %.2f", list[e].c_str(), w, c, w / bw, c / bc);
      }
      std::printf("\n");
    }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) return run(argv[1], std::atoi(argv[2]));
  return run_all(argv[0]);
}
