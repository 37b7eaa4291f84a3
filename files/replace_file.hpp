// Writing a file whole: a reader never sees a torn mixture of two versions,
// and an interrupted write leaves no temporary behind.
#pragma once

#include <array>
#include <mutex>
#include <span>
#include <string>

#include "files/fatal_error.hpp"

namespace report {

// Replaces `name` (relative to the working directory) with `content` so
// that the file is always either the old or the new one, never a torn
// mixture. The new content goes to "<name>.tmp" first, which is gone again
// when this returns or throws. Throws FatalError on a failed write. A
// symbolic link at `name` is replaced, not written through, unless
// written_into(name): then `content` is written into what is there, which
// stays. A block device or a socket there is refused (FatalError).
void replace_file(const std::string& name, const std::string& content);

// The character devices and FIFOs that one run writes into, each opened at
// its first write and kept open to the end of the run: a reader of a FIFO
// (`cat time.dat`) gets every write of the run as one stream and one end of
// file, and the run never waits for a reader that has already gone.
class KeptStreams {
  public:
    KeptStreams() = default;
    ~KeptStreams();
    KeptStreams(const KeptStreams&) = delete;
    KeptStreams& operator=(const KeptStreams&) = delete;

  private:
    friend void replace_file(const std::string&, const std::string&, KeptStreams&);
    struct Stream {
        std::string name;
        int fd = -1;
    };
    std::mutex mutex_;  // the exact run writes from a thread of its own
    std::array<Stream, 4> streams_{};
};

// As above; a device or FIFO at `name` is written through the stream that
// `kept` holds for it, opened at the first write.
void replace_file(const std::string& name, const std::string& content, KeptStreams& kept);

// Whether replace_file writes into what stands at `name` instead of
// replacing it: a character device or a FIFO, itself or at the end of a
// symbolic link (/dev/null, /dev/stdout on a terminal or a pipe), and any
// name in /dev itself or in /proc (/dev/stdout redirected to a file is
// appended to; a name there that does not exist is not created). Folders
// below /dev, such as /dev/shm, are not /dev. Such a target is never
// replaced by a file, and it keeps nothing to read back.
bool written_into(const std::string& name);

// The rule for outputs named on a command line (vantra-estimate --output,
// a summary, a log), called before anything is read or written: an output
// that is the same file as one of `inputs` (same device and inode, whatever
// the names: a link, "./x" for "x"), or whose temporary file "<output>.tmp"
// is, would destroy what the program reads, and is refused with
// FatalError "<output>: the output is the input <input>; nothing written".
// Names that do not exist match nothing. Two outputs that replace one file
// (the same name in the same folder, however spelled, or one the other's
// temporary file) are refused with "<output>: the same file as the output
// <other>; nothing written"; so is an output that replace_file would fail
// on at once, in its words ("<output>: cannot replace: Is a directory;
// nothing written", a block device, a folder that is missing or not
// writable): every output is checked before any is written.
void check_outputs(std::span<const std::string> outputs, std::span<const std::string> inputs);

// Lets SIGINT, SIGTERM and SIGHUP remove a temporary file that replace_file
// is writing before the process ends by the signal. Signals that are
// ignored stay ignored.
void remove_temporary_on_interrupt();

}  // namespace report
