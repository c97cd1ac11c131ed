// The CPUs a room may use: this process's share of the machine, which the
// inference and video services size their threads by.
#pragma once

#include <string>
#include <vector>

namespace camplatform {

// The CPUs this process may run on (its CPU affinity), bounded by the CPU
// quota of its control group and every group above it (cgroup v2
// "cpu.max", rounded up to whole CPUs). At least 1.
int room_cpus();

// The same from its parts: the affinity's CPU count and the "cpu.max"
// texts of the process's group and its ancestors ("max 100000",
// "150000 100000", ...). A text that cannot be read sets no bound.
int room_cpus_from(int affinity_cpus, const std::vector<std::string>& cpu_max_texts);

}  // namespace camplatform
