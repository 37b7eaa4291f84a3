/*
 * Puts a pipe in the place of standard error and runs a thread that passes the bytes on to the
 * former destination and gives the lines to the Board. The thread ends when the pipe has no writer
 * left, so the destructor puts the old descriptor back before it joins. A `before_` of -1 means
 * that nothing was started and nothing needs undoing.
 */
#include "monitor/said.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace monitor {

namespace {

// At most this much of one line reaches the board.
constexpr std::size_t kLongest = 2000;

// A write may take only part of the bytes, so the rest is tried again. On an error the rest is
// dropped.
void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

Message said_line(const std::string& line) {
    Message m;
    m.text = line;
    const std::string name = "vantra-control: ";
    if (m.text.rfind(name, 0) == 0) m.text.erase(0, name.size());
    // "HH:MM:SS (T s): text", as the loop times what it says.
    int hh = 0, mm = 0, ss = 0, used = 0;
    double t = 0.0;
    // sscanf does not count %n in its result, so 4 alone would also accept a text that breaks off
    // after the number. `used` stays 0 unless "s): " matched as well. "10:00:05 (36005 s): text"
    // gives the time 36005 and leaves "text".
    if (std::sscanf(m.text.c_str(), "%2d:%2d:%2d (%lf s): %n", &hh, &mm, &ss, &t, &used) == 4 &&
        used > 0) {
        m.time = t;
        m.text.erase(0, static_cast<std::size_t>(used));
    }
    if (m.text.size() > kLongest) m.text.resize(kLongest);
    return m;
}

SaidToBoard::SaidToBoard(Board& board) : board_(board) {}

bool SaidToBoard::start(std::string& error) {
    int ends[2];
    if (::pipe(ends) != 0) {
        error = std::string("standard error for the view: ") + std::strerror(errno);
        return false;
    }
    // What stdio still holds goes to the old destination before descriptor 2 changes.
    std::fflush(stderr);
    before_ = ::dup(2);
    if (before_ < 0 || ::dup2(ends[1], 2) < 0) {
        error = std::string("standard error for the view: ") + std::strerror(errno);
        ::close(ends[0]);
        ::close(ends[1]);
        if (before_ >= 0) ::close(before_);
        before_ = -1;
        return false;
    }
    ::close(ends[1]);
    // Set before the thread starts, since copy() reads from it at once.
    read_ = ends[0];
    thread_ = std::thread([this] { copy(); });
    return true;
}

SaidToBoard::~SaidToBoard() {
    if (before_ < 0) return;
    std::fflush(stderr);
    // The pipe's last writer closed: the thread reads what is left, then its end.
    ::dup2(before_, 2);
    thread_.join();
    ::close(read_);
    ::close(before_);
}

void SaidToBoard::copy() {
    std::string line;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(read_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        write_all(before_, buf, static_cast<std::size_t>(n));
        for (ssize_t k = 0; k < n; ++k) {
            if (buf[k] != '\n') {
                // Only the board's copy is limited; the whole line has already gone to `before_`.
                // The rest of a long line is skipped up to its line feed.
                if (line.size() <= kLongest) line += buf[k];
                continue;
            }
            Message m = said_line(line);
            board_.message(m.time, std::move(m.text));
            line.clear();
        }
    }
    // A last line without a line feed would otherwise be lost to the board.
    if (!line.empty()) {
        Message m = said_line(line);
        board_.message(m.time, std::move(m.text));
    }
}

}  // namespace monitor
