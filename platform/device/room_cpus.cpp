/*
 * Works in two stages: the affinity and the cpu.max texts are read from the system, then
 * room_cpus_from() combines them without any system access, which lets tests supply their own
 * values.
 */
#include "platform/device/room_cpus.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace camplatform {
namespace {

int affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  // Fallback when the affinity mask cannot be read: the CPUs online, or 1.
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// "cpu.max" of this process's cgroup v2 group and of each group above it.
std::vector<std::string> cpu_max_texts() {
  std::vector<std::string> texts;
  std::ifstream cgroup("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(cgroup, line))
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  if (path.empty() || path[0] != '/') return texts;
  // Climbs from the process's own group to the root, for example "/a/b", "/a", "/". The root
  // becomes an empty string so that the file path has no double slash.
  for (;;) {
    std::ifstream f("/sys/fs/cgroup" + (path == "/" ? std::string() : path) + "/cpu.max");
    std::string text;
    if (f && std::getline(f, text)) texts.push_back(text);
    if (path == "/") break;
    auto slash = path.find_last_of('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return texts;
}

}  // namespace

int room_cpus_from(int affinity, const std::vector<std::string>& texts) {
  int cpus = std::max(1, affinity);
  for (const auto& text : texts) {
    std::istringstream in(text);
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || quota == "max" || period <= 0) continue;
    long long q = 0;
    try {
      size_t used = 0;
      q = std::stoll(quota, &used);
      // stoll() stops at the first character it cannot use, so "12z" would otherwise count as 12.
      if (used != quota.size()) continue;
    } catch (const std::exception&) {
      continue;
    }
    if (q <= 0) continue;
    // Rounds up: for "150000 100000" this is 249999 / 100000 = 2.
    long long whole = (q + period - 1) / period;
    cpus = static_cast<int>(std::min<long long>(cpus, whole));
  }
  return std::max(1, cpus);
}

int room_cpus() { return room_cpus_from(affinity_cpus(), cpu_max_texts()); }

}  // namespace camplatform
