// How many threads the engine's pool gets: VANTRA_THREADS when it is a
// positive number, otherwise the CPUs this process may use, which are the
// fewest of its affinity mask (taskset, a Slurm task, a cpuset) and its
// cgroup's CPU quota (a container's --cpus, systemd's CPUQuota). Every
// program that starts a pool takes this one decision. The count never
// changes a result, only how fast it comes.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace engine {

// More threads than this are never started, whatever was asked for.
inline constexpr int kMaxThreads = 256;

// What the decision is taken from, as read at start.
struct CpuLimits {
    const char* threads_setting = nullptr;  // VANTRA_THREADS; null when unset
    int affinity = 0;                       // CPUs in the affinity mask; 0: unknown
    // cpu.max of the process's cgroup and of each cgroup above it (v2):
    // "QUOTA PERIOD" or "max PERIOD".
    std::span<const std::string> cpu_max;
    // cgroup v1: cpu.cfs_quota_us (-1: none) and cpu.cfs_period_us.
    std::string_view cfs_quota_us, cfs_period_us;
    unsigned hardware = 0;  // std::thread::hardware_concurrency()
};

// The CPUs a quota allows, rounded up (a quota of 1.5 CPUs is 2); 0 for
// none, "max", or a text that is not a quota.
int quota_cpus(std::string_view cpu_max);
int quota_cpus(std::string_view cfs_quota_us, std::string_view cfs_period_us);

// From /proc/self/cgroup: the process's cgroup v2 path ("0::PATH") and its
// cgroup v1 path in the hierarchy of the cpu controller; empty when absent.
struct CgroupPaths {
    std::string v2, v1_cpu;
};
CgroupPaths cgroup_paths(std::string_view proc_self_cgroup);

// The pool's size, caller included: in [1, kMaxThreads].
int decide_threads(const CpuLimits& limits);

// decide_threads for this process, read from its environment, its affinity
// mask and its cgroup files.
int pool_threads();

}  // namespace engine
