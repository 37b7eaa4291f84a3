// How many threads the pool gets from VANTRA_THREADS, the affinity mask and
// the cgroup's CPU quota, on the texts the kernel gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/cpus.hpp"

namespace {

// Each row pairs a set of machine limits with the thread count expected from them. The first test
// copies the limits field by field into engine::CpuLimits and compares what decide_threads
// returns. Rows are filled by position, so a field added or moved here shifts the values of every
// row.
struct Case {
    const char* what;
    const char* setting;  // VANTRA_THREADS; null: unset
    // 0 stands for an unknown mask: the hardware count then takes its place (6 gives 6), and with
    // that 0 too the result is 1.
    int affinity;
    // Each string is one cpu.max text, quota then period. An entry of "max" or a malformed one
    // sets no limit, and the next still counts: "x y" before "200000 100000" gives 2.
    std::vector<std::string> cpu_max;  // own cgroup first
    // The cgroup v1 pair. A quota of -1 means none, and a quota whose period is empty is ignored,
    // so that row keeps the mask's 8.
    const char* cfs_quota;
    const char* cfs_period;
    unsigned hardware;
    // A quota counts as quota over period, rounded up: 150000 / 100000 = 1.5 gives 2, and 0.01
    // still gives 1.
    int threads;
};

// A valid setting beats both mask and quota: "3" gives 3 on one allowed CPU, and only kMaxThreads
// caps it. "0", "four", "3x" and the empty text are treated as unset.
TEST(PoolThreads, FollowTheSettingElseTheFewestCpusAllowed) {
    const Case cases[] = {
        {"no quota", nullptr, 8, {"max 100000\n"}, "-1\n", "100000\n", 15, 8},
        {"no cgroup files", nullptr, 8, {}, "", "", 15, 8},
        {"quota of 1.5 CPUs rounds up", nullptr, 8, {"150000 100000\n"}, "", "", 15, 2},
        {"quota of 2 CPUs exactly", nullptr, 8, {"200000 100000\n"}, "", "", 15, 2},
        {"quota above the mask", nullptr, 4, {"800000 100000\n"}, "", "", 15, 4},
        {"quota far below one CPU", nullptr, 8, {"1000 100000\n"}, "", "", 15, 1},
        {"a parent's quota", nullptr, 8, {"max 100000\n", "300000 100000\n"}, "", "", 15, 3},
        {"mask of 1", nullptr, 1, {"max 100000\n"}, "", "", 15, 1},
        {"mask of 1, quota of 4", nullptr, 1, {"400000 100000\n"}, "", "", 15, 1},
        {"mask unknown: the hardware", nullptr, 0, {}, "", "", 6, 6},
        {"mask unknown, quota", nullptr, 0, {"250000 100000"}, "", "", 6, 3},
        {"nothing known", nullptr, 0, {}, "", "", 0, 1},
        {"more CPUs than ever started", nullptr, 1000, {}, "", "", 1000, engine::kMaxThreads},
        {"cgroup v1 quota", nullptr, 8, {}, "250000\n", "100000\n", 15, 3},
        {"cgroup v1 without quota", nullptr, 8, {}, "-1\n", "100000\n", 15, 8},
        {"cgroup v1 quota, period unreadable", nullptr, 8, {}, "250000\n", "", 15, 8},
        {"VANTRA_THREADS given", "3", 1, {"100000 100000\n"}, "", "", 15, 3},
        {"VANTRA_THREADS above the cap", "100000", 8, {}, "", "", 15, engine::kMaxThreads},
        {"VANTRA_THREADS of 0", "0", 4, {}, "", "", 15, 4},
        {"VANTRA_THREADS not a number", "four", 4, {"150000 100000\n"}, "", "", 15, 2},
        {"VANTRA_THREADS with a tail", "3x", 4, {}, "", "", 15, 4},
        {"VANTRA_THREADS empty", "", 4, {}, "", "", 15, 4},
        {"malformed cpu.max: one word", nullptr, 8, {"150000\n"}, "", "", 15, 8},
        {"malformed cpu.max: words", nullptr, 8, {"lots 100000\n"}, "", "", 15, 8},
        {"malformed cpu.max: period 0", nullptr, 8, {"150000 0\n"}, "", "", 15, 8},
        {"malformed cpu.max: negative", nullptr, 8, {"-150000 100000\n"}, "", "", 15, 8},
        {"malformed cpu.max: three fields", nullptr, 8, {"150000 100000 7\n"}, "", "", 15, 8},
        {"malformed cpu.max: empty", nullptr, 8, {""}, "", "", 15, 8},
        {"malformed cpu.max: huge", nullptr, 8, {"99999999999999999999999 1\n"}, "", "", 15, 8},
        {"malformed own cpu.max, parent's quota",
         nullptr,
         8,
         {"x y", "200000 100000"},
         "",
         "",
         15,
         2},
    };
    for (const Case& c : cases) {
        engine::CpuLimits limits;
        limits.threads_setting = c.setting;
        limits.affinity = c.affinity;
        limits.cpu_max = c.cpu_max;
        limits.cfs_quota_us = c.cfs_quota;
        limits.cfs_period_us = c.cfs_period;
        limits.hardware = c.hardware;
        EXPECT_EQ(engine::decide_threads(limits), c.threads) << c.what;
    }
}

// A line reads id:controllers:path. The v2 path comes from the line with id 0 and no controllers;
// the v1 path needs cpu as a whole name in the list, so cpuset and cpuacct alone do not match.
TEST(PoolThreads, CgroupPathsOfEachHierarchy) {
    struct PathCase {
        const char* what;
        const char* proc_self_cgroup;
        // An empty result means no such hierarchy was found, whereas "/" is a real path, the root
        // cgroup.
        const char* v2;
        const char* v1_cpu;
    } cases[] = {
        {"cgroup v2 only", "0::/user.slice/user-1000.slice/session-2.scope\n",
         "/user.slice/user-1000.slice/session-2.scope", ""},
        {"hybrid, cpu alone", "4:memory:/m\n2:cpuacct:/acct\n1:cpu:/job\n0::/\n", "/", "/job"},
        {"hybrid, cpu beside cpuacct", "3:cpu,cpuacct:/slurm/job_7\n0::/x\n", "/x", "/slurm/job_7"},
        {"cpuset and cpuacct are not cpu", "5:cpuset:/a\n2:cpuacct:/b\n", "", ""},
        {"a named hierarchy is not v2", "9:name=systemd:/s\n", "", ""},
        {"nothing readable", "", "", ""},
        {"no line end at the end", "0::/last", "/last", ""},
    };
    for (const PathCase& c : cases) {
        const engine::CgroupPaths paths = engine::cgroup_paths(c.proc_self_cgroup);
        EXPECT_EQ(paths.v2, c.v2) << c.what;
        EXPECT_EQ(paths.v1_cpu, c.v1_cpu) << c.what;
    }
}

}  // namespace
