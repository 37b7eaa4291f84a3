// Feeds arbitrary bytes to the readers of --state and --schedule. They read
// a named file, so each input is written to one temporary file first. A
// refusal (FatalError) is an expected outcome; what they accept must be what
// the run relies on, and the schedule must map onto a new horizon within the
// flow bounds.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "files/fatal_error.hpp"
#include "files/settings.hpp"
#include "files/warm_start.hpp"

namespace {

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

// One file for the whole process, removed when it ends.
class InputFile {
  public:
    InputFile() {
        const char* dir = std::getenv("TMPDIR");
        name_ =
            std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/fuzz_warm_start.XXXXXX";
        fd_ = ::mkstemp(name_.data());
        require(fd_ >= 0, "mkstemp");
    }
    ~InputFile() {
        ::close(fd_);
        ::unlink(name_.c_str());
    }
    void write(const std::uint8_t* data, std::size_t size) {
        require(::ftruncate(fd_, 0) == 0, "ftruncate");
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            require(n > 0, "pwrite");
            done += static_cast<std::size_t>(n);
        }
    }
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    int fd_ = -1;
};

// A refusal names the file first, on one line.
void check_refusal(const report::FatalError& e, const std::string& name) {
    const std::string what = e.what();
    require(what.rfind(name + ": ", 0) == 0, "refusal does not start with the file name");
    require(what.find('\n') == std::string::npos, "refusal on more than one line");
}

void check_state(const std::string& name) {
    opt::StateFile state;
    try {
        opt::read_state_file(name, state);
    } catch (const report::FatalError& e) {
        check_refusal(e, name);
        return;
    }
    for (const double t : state.temps) {
        require(std::isfinite(t), "a temperature that is not finite");
        require(t >= -273.15, "a temperature below absolute zero");
    }
    for (const double b : state.bias) {
        require(std::isfinite(b), "a bias that is not finite");
        require(state.biased || b == 0.0, "a bias from a file without biases");
    }
}

void check_schedule(const std::string& name) {
    opt::ScheduleFile schedule;
    try {
        opt::read_schedule_file(name, schedule);
    } catch (const report::FatalError& e) {
        check_refusal(e, name);
        return;
    }
    for (const double f : schedule.flows) require(std::isfinite(f), "a flow that is not finite");
    if (schedule.timed) {
        for (int k = 0; k < engine::kTimePoints; ++k) {
            require(std::isfinite(schedule.times[k]), "a time that is not finite");
            require(k == 0 || schedule.times[k] > schedule.times[k - 1], "times not increasing");
        }
    }
    // A horizon that starts inside the old one, as three minutes later.
    engine::TimeGrid grid;
    const double start = schedule.timed ? schedule.times[0] + 180.0 : 0.0;
    for (int k = 0; k < engine::kTimePoints; ++k) grid[k] = start + 60.0 * k;
    engine::Profile profile;
    opt::schedule_on_grid(schedule, grid, settings::kLowerFlow, settings::kUpperFlow, profile);
    for (const double f : profile) {
        require(f >= settings::kLowerFlow && f <= settings::kUpperFlow, "a flow out of bounds");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static InputFile file;
    file.write(data, size);
    check_state(file.name());
    check_schedule(file.name());
    return 0;
}
