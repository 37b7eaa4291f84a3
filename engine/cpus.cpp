#include "engine/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

namespace engine {

namespace {

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// A whole text that is a positive number; 0 otherwise.
unsigned long long positive(std::string_view text) {
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

int ceil_cpus(unsigned long long quota, unsigned long long period) {
    if (quota == 0 || period == 0) return 0;
    const unsigned long long cpus = quota / period + (quota % period != 0 ? 1 : 0);
    return static_cast<int>(std::min<unsigned long long>(cpus, kMaxThreads));
}

int threads_asked(const char* setting) {
    if (setting == nullptr) return 0;
    char* end = nullptr;
    const long n = std::strtol(setting, &end, 10);
    if (end == setting || *end != '\0' || n < 1) return 0;
    return n > kMaxThreads ? kMaxThreads : static_cast<int>(n);
}

// A mask of any size: a machine may have more CPUs than cpu_set_t holds.
int affinity_cpus() {
    for (int cpus = 1024; cpus <= (1 << 22); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return 0;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int status = sched_getaffinity(0, size, set);
        const int count = status == 0 ? CPU_COUNT_S(size, set) : 0;
        const int error = errno;
        CPU_FREE(set);
        if (status == 0) return count;
        if (error != EINVAL) return 0;
    }
    return 0;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
    return std::ifstream(path).good();
}

}  // namespace

int quota_cpus(std::string_view cpu_max) {
    cpu_max = trimmed(cpu_max);
    const std::size_t space = cpu_max.find(' ');
    if (space == std::string_view::npos) return 0;
    const std::string_view quota = cpu_max.substr(0, space);
    const std::string_view period = cpu_max.substr(space + 1);
    if (quota == "max") return 0;
    return ceil_cpus(positive(quota), positive(period));
}

int quota_cpus(std::string_view cfs_quota_us, std::string_view cfs_period_us) {
    return ceil_cpus(positive(trimmed(cfs_quota_us)), positive(trimmed(cfs_period_us)));
}

CgroupPaths cgroup_paths(std::string_view proc_self_cgroup) {
    CgroupPaths paths;
    std::istringstream lines{std::string(proc_self_cgroup)};
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string_view id = std::string_view(line).substr(0, first);
        const std::string_view controllers =
            std::string_view(line).substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (id == "0" && controllers.empty()) {
            paths.v2 = path;
            continue;
        }
        std::string_view rest = controllers;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            if (rest.substr(0, comma) == "cpu") paths.v1_cpu = path;
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    return paths;
}

int decide_threads(const CpuLimits& limits) {
    if (const int asked = threads_asked(limits.threads_setting); asked > 0) return asked;
    int n = limits.affinity > 0 ? limits.affinity : static_cast<int>(limits.hardware);
    // A quota on any cgroup above limits this one too.
    for (const std::string& text : limits.cpu_max) {
        if (const int q = quota_cpus(text); q > 0) n = n > 0 ? std::min(n, q) : q;
    }
    if (const int q = quota_cpus(limits.cfs_quota_us, limits.cfs_period_us); q > 0) {
        n = n > 0 ? std::min(n, q) : q;
    }
    return std::clamp(n, 1, kMaxThreads);
}

int pool_threads() {
    CpuLimits limits;
    limits.threads_setting = std::getenv("VANTRA_THREADS");
    if (threads_asked(limits.threads_setting) > 0) return decide_threads(limits);
    limits.affinity = affinity_cpus();
    limits.hardware = std::thread::hardware_concurrency();

    const CgroupPaths paths = cgroup_paths(file_text("/proc/self/cgroup"));
    std::vector<std::string> cpu_max;
    if (!paths.v2.empty() && paths.v2.front() == '/') {
        // Where cgroup v2 is mounted: the whole of /sys/fs/cgroup, or beside
        // the v1 hierarchies on a hybrid system.
        std::string root = "/sys/fs/cgroup";
        if (!exists(root + "/cgroup.controllers")) root += "/unified";
        for (std::string path = paths.v2;;) {
            if (std::string text = file_text(root + path + "/cpu.max"); !text.empty()) {
                cpu_max.push_back(std::move(text));
            }
            if (path == "/") break;
            path.erase(std::max<std::size_t>(path.rfind('/'), 1));
        }
    }
    limits.cpu_max = cpu_max;
    std::string quota, period;
    if (!paths.v1_cpu.empty() && paths.v1_cpu.front() == '/') {
        const std::string dir = "/sys/fs/cgroup/cpu" + paths.v1_cpu;
        quota = file_text(dir + "/cpu.cfs_quota_us");
        period = file_text(dir + "/cpu.cfs_period_us");
    }
    limits.cfs_quota_us = quota;
    limits.cfs_period_us = period;
    return decide_threads(limits);
}

}  // namespace engine
