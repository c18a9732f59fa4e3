// SPDX-License-Identifier: MIT
#include "runs/series.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "fd.hpp"
#include "session/launch.hpp"

namespace forkkit::runs {
namespace {

Fd checked(int fd, const char* call) {
    if (fd < 0) {
        throw std::system_error{errno, std::generic_category(), call};
    }
    return Fd{fd};
}

// Everything that can be read from `fd` until its end: end-of-file on a
// pipe; EIO on a terminal's master side once no one holds the terminal.
// Read in blocks of a mebibyte, then joined into a string of just the size
// read, each block freed as it is copied: a large output is held about
// once, never in a string twice its size. What a terminal carries is shown
// to `end` as it comes, and its mark cut from the result.
std::string read_to_end(int fd, TerminalEnd* end = nullptr) {
    constexpr std::size_t block_size = std::size_t{1} << 20;
    std::vector<std::string> blocks;
    std::size_t total = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            if (n == 0 || errno != EINTR) {
                break;
            }
            continue;
        }
        const auto length = static_cast<std::size_t>(n);
        if (end != nullptr) {
            end->read({buffer, length});
        }
        if (blocks.empty() || blocks.back().size() + length > block_size) {
            blocks.emplace_back();
            blocks.back().reserve(block_size);
        }
        blocks.back().append(buffer, length);
        total += length;
    }
    if (end != nullptr) {
        end->reader_ended();
    }
    std::string data;
    data.reserve(total);
    for (std::string& block : blocks) {
        data += block;
        std::string{}.swap(block);
    }
    if (end != nullptr) {
        end->cut(data);
    }
    return data;
}

Fd unlinked_file() {
    const char* dir = std::getenv("TMPDIR");
    std::string path =
        std::string{dir != nullptr && *dir != '\0' ? dir : "/tmp"} + "/forktree-output-XXXXXX";
    Fd file = checked(::mkostemp(path.data(), O_CLOEXEC), "mkostemp");
    ::unlink(path.c_str());
    return file;
}

// A new terminal is as wide as forktree's own, or 80 by 24.
void set_terminal_size(int fd) {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
        size = winsize{24, 80, 0, 0};
    }
    ::ioctl(fd, TIOCSWINSZ, &size);
}

// Holds the interrupts that the caller does not ignore blocked for the
// life of a series; gives back the mask it found.
class HeldInterrupts {
public:
    HeldInterrupts() {
        const sigset_t held = session::interrupts_taken();
        ::pthread_sigmask(SIG_BLOCK, &held, &original_);
    }
    HeldInterrupts(const HeldInterrupts&) = delete;
    HeldInterrupts& operator=(const HeldInterrupts&) = delete;
    ~HeldInterrupts() { ::pthread_sigmask(SIG_SETMASK, &original_, nullptr); }

    [[nodiscard]] const sigset_t& original() const { return original_; }

private:
    sigset_t original_{};
};

}  // namespace

FreshStdout::FreshStdout(StdoutKind kind) : kind_{kind} {
    switch (kind) {
        case StdoutKind::pipe: {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) {
                throw std::system_error{errno, std::generic_category(), "pipe2"};
            }
            reader_end_ = Fd{ends[0]};
            command_end_ = Fd{ends[1]};
            break;
        }
        case StdoutKind::file:
            command_end_ = unlinked_file();
            break;
        case StdoutKind::tty:
            reader_end_ = checked(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), "posix_openpt");
            if (::grantpt(reader_end_.get()) != 0 || ::unlockpt(reader_end_.get()) != 0) {
                throw std::system_error{errno, std::generic_category(), "unlockpt"};
            }
            command_end_ =
                checked(::ioctl(reader_end_.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC),
                        "TIOCGPTPEER");
            set_terminal_size(command_end_.get());
            break;
    }
    if (reader_end_.valid()) {
        // The reader takes no signal: they are for the thread that traces.
        sigset_t all;
        sigset_t original;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &original);
        TerminalEnd* const end = kind == StdoutKind::tty ? &terminal_end_.emplace() : nullptr;
        reader_ = std::thread{[this, end] { read_ = read_to_end(reader_end_.get(), end); }};
        ::pthread_sigmask(SIG_SETMASK, &original, nullptr);
    }
}

FreshStdout::~FreshStdout() {
    finish();
}

std::string FreshStdout::finish() {
    if (kind_ == StdoutKind::file && command_end_.valid()) {
        ::lseek(command_end_.get(), 0, SEEK_SET);
        read_ = read_to_end(command_end_.get());
    }
    if (terminal_end_ && command_end_.valid()) {
        terminal_end_->await(command_end_.get());
    }
    command_end_.reset();
    if (reader_.joinable()) {
        reader_.join();
    }
    return std::move(read_);
}

std::string_view name_of(StdoutKind kind) {
    switch (kind) {
        case StdoutKind::file:
            return "file";
        case StdoutKind::tty:
            return "tty";
        case StdoutKind::pipe:
            break;
    }
    return "pipe";
}

std::optional<StdoutKind> stdout_kind_named(std::string_view name) {
    for (StdoutKind kind : {StdoutKind::pipe, StdoutKind::file, StdoutKind::tty}) {
        if (name == name_of(kind)) {
            return kind;
        }
    }
    return std::nullopt;
}

StdoutKind stdout_kind_of(int fd) {
    if (::isatty(fd) != 0) {
        return StdoutKind::tty;
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        return StdoutKind::file;
    }
    return StdoutKind::pipe;
}

CapturedRun run_captured(const std::vector<std::string>& argv, session::Options options,
                         StdoutKind kind, const runs::Runner& runner) {
    FreshStdout output{kind};
    std::optional<FreshStdout> error_output;
    if (kind != StdoutKind::tty) {
        error_output.emplace(StdoutKind::pipe);
    }
    const Fd input = checked(::open("/dev/null", O_RDONLY | O_CLOEXEC), "/dev/null");
    const int in = input.get();
    const int out = output.command_end();
    const int err = error_output ? error_output->command_end() : out;
    options.before_exec = [in, out, err, earlier = std::move(options.before_exec)] {
        if (earlier) {
            earlier();
        }
        session::give_standard_streams(in, out, err);
    };
    // The tracer holds the run's output: a write went there when it went
    // to the same open file.
    options.stdout_fd = out;
    options.stderr_fd = err;
    session::Result result = runner ? runner(argv, options) : run(argv, options);
    std::string written = output.finish();
    return {std::move(result), std::move(written), error_output ? error_output->finish() : ""};
}

Series run_series(const std::vector<std::string>& argv, session::Options options, StdoutKind kind,
                  int runs, const std::function<void(int, std::int64_t)>& progress) {
    HeldInterrupts held;
    options.command_mask = held.original();
    options.take_interrupts = true;
    options.calls = true;
    // Who wrote first is told by the start of each write.
    options.kept_bytes = compared_bytes;
    // The tally counts outputs, shapes and ends: no command line, folder
    // or cost.
    options.details = false;

    Series series;
    const std::int64_t start = session::monotonic_ns();
    // The back end, opened with the first run and kept for the others:
    // a back end that loads programs into the kernel loads them once.
    std::unique_ptr<session::Session> session;
    const runs::Runner runner = [&](const std::vector<std::string>& command,
                                    const session::Options& each) {
        if (!session) {
            session = open_session(each);
        }
        return session->run(command, each);
    };
    for (int done = 0; done < runs; ++done) {
        std::optional<CapturedRun> captured;
        try {
            captured = run_captured(argv, options, kind, runner);
        } catch (const std::exception&) {
            if (done == 0) {
                throw;
            }
            series.stopped_by = std::current_exception();
            break;
        }
        if (captured->result.first_interrupt) {
            series.interrupted_by = captured->result.first_interrupt;
            break;
        }
        series.tally.add(captured->result.record, std::move(captured->output),
                         std::move(captured->error_output),
                         session::shell_status(captured->result.status));
        if (progress) {
            progress(done + 1, session::monotonic_ns() - start);
        }
    }
    series.wall_ns = session::monotonic_ns() - start;
    return series;
}

}  // namespace forkkit::runs
