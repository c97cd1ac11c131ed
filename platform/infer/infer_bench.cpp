// Speed of the inference service on the converted models: one pose
// inference at the package model's input size and one single-person
// inference at 256 x 256, at
// 1 and 2 compute threads (each count in its own process, since the count is
// fixed when the service starts). Prints medians of wall and CPU time.
// BENCH_PACKAGE=folder takes the model files from another folder (another
// form of the same models, see bench/engine_profile.py).
//   bench_infer            both thread counts
//   bench_infer THREADS    one count
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_stats.h"
#include "platform/device/device_profile.h"
#include "platform/infer/infer.h"
#include "platform/log/cam_log.h"

namespace {

double cpu_ms() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

long minor_faults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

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
  std::printf("%-24s threads %d  median %7.1f ms  min %7.1f ms  cpu %7.1f ms  page faults %6.0f  (%d runs)\n",
              label.c_str(), threads, median(wall), *std::min_element(wall.begin(), wall.end()), median(cpu),
              median(faults), runs);
  std::fflush(stdout);
  inferDestroyJobRequest(&job);
  inferDestroyTensors(&in, nIn);
  inferDestroyTensors(&out, nOut);
  inferDeleteModel(conn, model, &error);
  inferDestroyModel(&model);
  for (int f : fds) close(f);
  return true;
}

int run(int threads) {
  camplatform::log_set_stderr(false);
  auto profile = camplatform::device_profile();
  profile.inference_threads = threads;
  camplatform::set_device_profile(profile);
  inferConnection* conn = nullptr;
  inferError* error = nullptr;
  if (!inferConnect(&conn, &error)) {
    std::fprintf(stderr, "%s\n", error->msg);
    return 1;
  }
  bool ok = bench(conn, "bodypix_mobilenet_v1_075_1280_720_16_per_tensor_quant.tflite", "pose", 15, threads) &&
            bench(conn, "movenet_single_pose_thunder_ptq.tflite", "single person", 30, threads);
  inferDisconnect(&conn, &error);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return run(std::atoi(argv[1]));
  return bench::run_per_thread_count(argv[0]);
}
