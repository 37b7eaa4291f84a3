#include "support/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace testing_support {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

void copy_example(const fs::path& dir) {
    for (const char* name : {"pv.txt", "extinp.txt"}) {
        spit(dir / name, slurp(fs::path(VANTRA_EXAMPLE_DIR) / name));
    }
}

std::string without_computation_time(const std::string& console) {
    const std::string key = "Computation time in seconds:";
    return console.substr(0, console.find(key) + key.size());
}

std::string without_elapsed_seconds(const std::string& progress_log) {
    std::istringstream in(progress_log);
    std::string out;
    for (std::string line; std::getline(in, line); out += line + '\n') {
        if (line.size() >= 39) line.replace(15, 24, 24, '#');
    }
    return out;
}

ScratchDir::ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "vantra-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = tmpl;
}

ScratchDir::~ScratchDir() {
    // A test may have taken the write permission away.
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

// The reader's own writer keeps the FIFO from reporting an end between the
// program's writers, and its close ends the reading.
FifoReader::FifoReader(const fs::path& fifo)
    : keeper_(::open(fifo.c_str(), O_RDWR | O_CLOEXEC)),
      fd_(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC)),
      thread_([this] {
          char buffer[4096];
          for (ssize_t n; fd_ >= 0 && (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
              text_.append(buffer, static_cast<std::size_t>(n));
          }
      }) {}

FifoReader::~FifoReader() {
    stop();
}

std::string FifoReader::stop() {
    if (thread_.joinable()) {
        ::close(keeper_);
        thread_.join();
        ::close(fd_);
    }
    return text_;
}

}  // namespace testing_support
