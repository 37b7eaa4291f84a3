// Replacement of a result file: afterwards the name holds the new content in
// full, or after a failure the old one, and no temporary file is left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "files/replace_file.hpp"
#include "support/example.hpp"
#include "support/files.hpp"
#include "vantra/report_writer.hpp"
#include "vantra/result_files.hpp"

namespace fs = std::filesystem;
using testing_support::entries;
using testing_support::FifoReader;
using testing_support::FileSizeLimit;
using testing_support::ScratchDir;
using testing_support::slurp;
using testing_support::spit;

namespace {

// Larger than one write usually takes, CR LF lines like the real files.
const std::string kContent = [] {
    // Each line has 32 bytes, which makes 160000 bytes in all, far above the 4096-byte limit that
    // the full-disk case sets.
    std::string s;
    for (int i = 0; i < 5000; ++i) s += "   0.123456E+03   0.400000E-02\r\n";
    return s;
}();

TEST(ReplaceFile, NewContentReplacesWhateverWasThere) {
    const ScratchDir root;
    const fs::path outside = root / "outside.txt";
    const struct {
        const char* name;
        std::function<void(const fs::path&)> before;
    } cases[] = {
        {"no file yet", [](const fs::path&) {}},
        {"a longer old file", [](const fs::path& d) { spit(d / "r.dat", kContent + kContent); }},
        {"a temporary file of a killed run",
         [](const fs::path& d) {
             spit(d / "r.dat", "old\r\n");
             spit(d / "r.dat.tmp", kContent.substr(0, 1000));
         }},
        {"a link where the temporary file goes",
         [&](const fs::path& d) { fs::create_symlink(outside, d / "r.dat.tmp"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written afresh for each case, so the check at the end of the loop compares with known
        // content even if an earlier case spoiled the file.
        spit(outside, "not ours\n");
        // The case name doubles as the directory name, so it must be unique in the table and valid
        // as a single path component.
        const fs::path dir = root / c.name;
        fs::create_directory(dir);
        c.before(dir);
        report::replace_file((dir / "r.dat").string(), kContent);
        // Compared inside EXPECT_TRUE so that a failure does not print both 160000-byte strings.
        EXPECT_TRUE(slurp(dir / "r.dat") == kContent) << "content differs";
        // An exact set: it fails both for a new temporary file left behind and for the stale
        // r.dat.tmp that some cases put there.
        EXPECT_EQ(entries(dir), std::set<std::string>{"r.dat"});
        EXPECT_TRUE(slurp(outside) == "not ours\n") << "wrote through the link";
    }
}

TEST(ReplaceFile, FailureKeepsTheOldFileAndLeavesNoTemporary) {
    const ScratchDir root;
    const struct {
        const char* name;
        std::function<void(const fs::path&)> before;
        // RLIM_INFINITY means that the case runs without a limit.
        rlim_t file_size_limit;
        std::string error;  // after the path of the file; <tmp> stands for the temporary's path
        // The exact directory entries expected afterwards. Where the temporary name was a
        // directory before the call, that directory has to survive.
        std::set<std::string> left;
    } cases[] = {
        {"the name is a directory",
         [](const fs::path& d) { fs::create_directory(d / "r.dat"); },
         RLIM_INFINITY,
         ": cannot replace: Is a directory",
         {"r.dat"}},
        {"the temporary name is a directory",
         [](const fs::path& d) {
             spit(d / "r.dat", "old\r\n");
             fs::create_directories(d / "r.dat.tmp" / "x");
         },
         RLIM_INFINITY,
         ": cannot create <tmp>: File exists",
         {"r.dat", "r.dat.tmp"}},
        {"the disk is full",
         [](const fs::path& d) { spit(d / "r.dat", "old\r\n"); },
         4096,
         ": cannot write: File too large",
         {"r.dat"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = root / c.name;
        fs::create_directory(dir);
        c.before(dir);
        const std::string name = (dir / "r.dat").string();
        // Stays in place if nothing is thrown, so a missing exception shows up as a mismatch in
        // the comparison of messages.
        std::string error = "no error";
        try {
            // Lives only inside the try block. It is destroyed on the way out, by an exception
            // too, so the checks below run after its lifetime has ended.
            std::optional<FileSizeLimit> limit;
            if (c.file_size_limit != RLIM_INFINITY) limit.emplace(c.file_size_limit);
            report::replace_file(name, kContent);
        } catch (const report::FatalError& e) {
            error = e.what();
        }
        std::string expected = name + c.error;
        // Each case has its own directory, so the table cannot hold the full path of the temporary
        // file. The 5 is the length of "<tmp>".
        if (const auto at = expected.find("<tmp>"); at != std::string::npos) {
            expected.replace(at, 5, name + ".tmp");
        }
        EXPECT_EQ(error, expected);
        EXPECT_EQ(entries(dir), c.left);
        // In the first case r.dat is a directory and has no content to compare; in the others the
        // old line must still be there in full.
        if (fs::is_regular_file(dir / "r.dat")) {
            EXPECT_EQ(slurp(dir / "r.dat"), "old\r\n");
        }
    }
}

// A device, FIFO or socket at the name is never replaced by a file: the
// first two are written into, as /dev/null and /dev/stdout must be; the
// others are refused.
TEST(ReplaceFile, WritesIntoADeviceOrFifoAndNeverReplacesIt) {
    const ScratchDir dir;
    {
        SCOPED_TRACE("a FIFO");
        ASSERT_EQ(::mkfifo((dir / "r.dat").c_str(), 0600), 0);
        // The reader has to exist before the writes: opening a FIFO for writing normally blocks
        // until some process has it open for reading.
        FifoReader reader(dir / "r.dat");
        EXPECT_TRUE(report::written_into((dir / "r.dat").string()));
        report::replace_file((dir / "r.dat").string(), kContent);
        // A second call shows that the FIFO is still usable after the first one. Both contents
        // must arrive in order, one directly after the other.
        report::replace_file((dir / "r.dat").string(), "second\r\n");
        EXPECT_TRUE(reader.stop() == kContent + "second\r\n");
        EXPECT_TRUE(fs::is_fifo(dir / "r.dat"));
    }
    {
        SCOPED_TRACE("a link to /dev/null");
        fs::create_symlink("/dev/null", dir / "null.dat");
        // The name is a symbolic link, so two things could be replaced by mistake: the link itself
        // and the device it leads to. Both are checked.
        report::replace_file((dir / "null.dat").string(), kContent);
        EXPECT_TRUE(fs::is_symlink(dir / "null.dat"));
        EXPECT_TRUE(fs::is_character_file("/dev/null"));
    }
    {
        SCOPED_TRACE("a socket");
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = (dir / "s.dat").string();
        // sun_path is a fixed array. The strict comparison leaves room for the terminating NUL,
        // which the copy below includes.
        ASSERT_LT(name.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
        // bind creates the socket's entry in the file system; nothing needs to listen for the
        // test.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_FALSE(report::written_into(name));
        std::string error = "no error";
        try {
            report::replace_file(name, kContent);
        } catch (const report::FatalError& e) {
            error = e.what();
        }
        ::close(fd);
        EXPECT_EQ(
            error,
            name + ": a socket; only a regular file, a character device or a FIFO is written");
        EXPECT_TRUE(fs::is_socket(dir / "s.dat"));
    }
    // Also shows that none of the three parts left a temporary file next to its target.
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"r.dat", "null.dat", "s.dat"}));
    EXPECT_FALSE(report::written_into((dir / "missing").string()));
}

// /dev/stdout redirected to a file leads to a regular file, but the name is
// the system's: the file behind it is appended to, and nothing in /dev or
// /proc is ever created or replaced.
TEST(ReplaceFile, NamesInDevOrProcAreWrittenThroughNeverReplaced) {
    const ScratchDir dir;
    const fs::path log = dir / "stdout.log";
    std::ofstream(log, std::ios::binary) << "earlier\n";
    // Opening the log gives it a second name, /dev/fd/N. That name leads to a regular file, so a
    // check of the file type alone would choose replacement.
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const std::string name = "/dev/fd/" + std::to_string(fd);
    EXPECT_TRUE(report::written_into(name));
    report::replace_file(name, kContent);
    ::close(fd);
    // The earlier line must still come first: the file is neither truncated nor exchanged for a
    // new one.
    EXPECT_EQ(slurp(log), "earlier\n" + kContent);
    EXPECT_FALSE(fs::exists(name + ".tmp"));

    const std::string missing = "/dev/vantra-test-no-such-device";
    // With no device to write into, the call must fail instead of creating a regular file in /dev.
    EXPECT_THROW(report::replace_file(missing, kContent), report::FatalError);
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_FALSE(fs::exists(missing + ".tmp"));
}

// A folder below /dev that holds files (/dev/shm, a tmpfs for scratch runs)
// is not the system's /dev: a result file there is replaced like anywhere.
TEST(ReplaceFile, FoldersBelowDevAreNotTheSystemsDev) {
    std::error_code error;
    if (!fs::is_directory("/dev/shm") || ::access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no writable /dev/shm";
    }
    // The process id keeps test processes that run at the same time out of each other's folder.
    const fs::path dir = fs::path("/dev/shm") / ("vantra-test-" + std::to_string(::getpid()));
    fs::create_directory(dir);
    const std::string name = (dir / "r.dat").string();
    EXPECT_FALSE(report::written_into(name));
    EXPECT_NO_THROW(report::replace_file(name, kContent));
    // The first call creates the file, this one replaces an existing file. The shorter text must
    // remain alone, with no tail of the longer one.
    EXPECT_NO_THROW(report::replace_file(name, "second\r\n"));
    EXPECT_EQ(slurp(dir / "r.dat"), "second\r\n");
    EXPECT_FALSE(fs::exists(name + ".tmp"));
    // The error_code overload reports a failed cleanup through its argument instead of throwing a
    // filesystem_error out of the test.
    fs::remove_all(dir, error);
}

// An output that is an input by any name, or whose temporary file is one.
TEST(CheckOutputs, RefusesAnOutputThatIsAnInput) {
    const ScratchDir dir;
    spit(dir / "plant.log", "rows\n");
    spit(dir / "pv.txt", "0.62\n");
    // A hard link is the same file under a second name, with no link to resolve, so comparing
    // paths cannot find the match; the file's identity has to be compared.
    fs::create_hard_link(dir / "plant.log", dir / "hard.log");
    fs::create_symlink("plant.log", dir / "soft.log");
    const std::string d = dir.path().string() + "/";
    const std::vector<std::string> inputs = {d + "plant.log", d + "pv.txt"};
    const struct {
        std::string output;
        std::string error;  // empty: allowed
    } cases[] = {
        {d + "state.txt", ""},
        {d + "plant.log", d + "plant.log: the output is the input " + d + "plant.log"},
        {d + "./pv.txt", d + "./pv.txt: the output is the input " + d + "pv.txt"},
        {d + "hard.log", d + "hard.log: the output is the input " + d + "plant.log"},
        {d + "soft.log", d + "soft.log: the output is the input " + d + "plant.log"},
        {d + "plant.log.tmp", ""},
        {d + "plant",
         d + "plant: its temporary file " + d + "plant.tmp is the input " + d + "plant.log"},
    };
    // The output "plant" would use plant.tmp as its temporary name, and this link leads from there
    // to an input. It has to exist before the loop runs the checks.
    fs::create_symlink("plant.log", dir / "plant.tmp");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        std::string error;
        try {
            // The address and the length 1 present the single string as a list of one output.
            report::check_outputs({&c.output, 1}, inputs);
        } catch (const report::FatalError& e) {
            error = e.what();
        }
        // The table leaves out the ending that each refusal carries. An empty entry expects no
        // exception, and so an empty message.
        EXPECT_EQ(error, c.error.empty() ? "" : c.error + "; nothing written");
    }
    // A missing input matches nothing.
    const std::string missing[] = {d + "none.log"};
    const std::string output = d + "state.txt";
    EXPECT_NO_THROW(report::check_outputs({&output, 1}, missing));
}

// The result files of a run written by the writer thread: the first
// iteration at once, later ones no more often than the interval, the
// newest at the end without waiting the interval out.
TEST(ReportWriter, WritesTheFirstIterationAtOnceThenAtMostOncePerIntervalAndTheNewestAtTheEnd) {
    const ScratchDir dir;
    // The writer writes into the working directory.
    struct InDir {
        // Initialised before the constructor body runs, so it holds the old working directory. The
        // object is declared after the scratch directory and is therefore destroyed first: the
        // process has left the directory by the time that one goes.
        fs::path before = fs::current_path();
        explicit InDir(const fs::path& d) { fs::current_path(d); }
        ~InDir() { fs::current_path(before); }
    } in_dir(dir.path());
    const engine::TimeGrid& grid = testing_support::example_problem().grid;
    report::KeptStreams streams;
    auto traj = std::make_unique<engine::Trajectory>();
    // A constant profile per iteration, 0.003, 0.004 and 0.005 for iterations 1 to 3, lets the
    // content of vantra.dat show which iteration was written.
    const auto profile_of = [](int iteration) {
        engine::Profile p;
        p.fill(0.002 + 0.001 * iteration);
        return p;
    };
    const auto lines = [](const std::string& text) {
        return std::count(text.begin(), text.end(), '\n');
    };
    {
        // One minute is far longer than the waits below, so a second write before finish() can
        // only mean that the interval was ignored.
        opt::ReportWriter writer(grid, streams, std::chrono::minutes(1));
        writer.post(1, 0.1, 30.0, profile_of(1), *traj);
        // Polls for up to 1000 times 10 ms, about 10 s, because the write happens on another
        // thread.
        for (int i = 0; i < 1000 && !fs::exists("time.dat"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(fs::exists("time.dat")) << "the first iteration was not written at once";
        writer.post(2, 0.2, 20.0, profile_of(2), *traj);
        writer.post(3, 0.3, 10.0, profile_of(3), *traj);
        // Gives the writer thread time to write too early, if it were going to.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(lines(slurp("time.dat")), 1) << "written again before the interval was out";
        // The name is passed with trailing blanks, yet the file is read back as first.dat. It
        // holds the expected bytes for iteration 1, made from the same profile and trajectory.
        report::SAVSOL(profile_of(1), *traj, grid, "first.dat           ", streams);
        EXPECT_EQ(slurp("vantra.dat"), slurp("first.dat"));

        const auto start = std::chrono::steady_clock::now();
        writer.finish();
        // Half the interval: a finish() that waited for the next write to fall due would take
        // nearly a minute and fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30))
            << "the end of the run waited for the interval";
    }
    // One line for each iteration posted: iteration 2 keeps its line here although vantra.dat ends
    // up holding iteration 3.
    EXPECT_EQ(lines(slurp("time.dat")), 3);
    report::SAVSOL(profile_of(3), *traj, grid, "last.dat            ", streams);
    EXPECT_EQ(slurp("vantra.dat"), slurp("last.dat"));
}

}  // namespace
