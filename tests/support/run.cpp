// SPDX-License-Identifier: MIT
#include "run.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "argv.hpp"
#include "fd.hpp"
#include "terminal_end.hpp"
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace forkkit::testing {
namespace {

[[noreturn]] void fail(const char* call) {
    throw std::system_error(errno, std::generic_category(), call);
}

// Descriptors opened here must not leak into the program under test: only
// the three that attach() places on 0, 1 and 2 may reach it. Each is made
// close-on-exec as it is created, since other threads may fork meanwhile.
Fd checked(int fd, const char* call) {
    if (fd < 0) {
        fail(call);
    }
    return Fd{fd};
}

std::pair<Fd, Fd> make_pipe() {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    return {Fd{ends[0]}, Fd{ends[1]}};
}

// A new pseudo-terminal: its master and its slave.
std::pair<Fd, Fd> make_terminal() {
    Fd master = checked(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), "posix_openpt");
    char name[128];
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
        ::ptsname_r(master.get(), name, sizeof name) != 0) {
        fail("ptsname_r");
    }
    Fd slave = checked(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC), "open");
    return {std::move(master), std::move(slave)};
}

// Reads until every writer has closed its end. A pseudo-terminal's master
// reports that with EIO instead of end-of-file; what it reads is shown to
// `end`, which waits for its mark to come back.
std::string drain(int fd, TerminalEnd* end = nullptr) {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            if (end != nullptr) {
                end->read({buffer, static_cast<std::size_t>(n)});
            }
        } else if (n == 0 || errno == EIO) {
            if (end != nullptr) {
                end->reader_ended();
            }
            return text;
        } else if (errno != EINTR) {
            fail("read");
        }
    }
}

std::string read_from_start(int fd) {
    std::string text;
    char buffer[4096];
    for (off_t offset = 0;;) {
        ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        } else if (n == 0) {
            return text;
        } else if (errno != EINTR) {
            fail("pread");
        }
    }
}

Fd anonymous_file() {
    std::string name = (std::filesystem::temp_directory_path() / "forkkit-out-XXXXXX").string();
    Fd file = checked(::mkostemp(name.data(), O_CLOEXEC), "mkostemp");
    ::unlink(name.c_str());
    return file;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            fail("waitpid");
        }
    }
    return status;
}

}  // namespace

std::string_view name(Sink sink) {
    switch (sink) {
        case Sink::pipe:
            return "pipe";
        case Sink::file:
            return "file";
        case Sink::terminal:
            return "terminal";
        case Sink::broken_pipe:
            return "broken pipe";
        case Sink::full_device:
            return "full device";
    }
    return "?";
}

std::string as_seen_through(Sink sink, std::string_view text) {
    if (sink == Sink::broken_pipe || sink == Sink::full_device) {
        return {};
    }
    if (sink != Sink::terminal) {
        return std::string{text};
    }
    std::string seen;
    for (char c : text) {
        if (c == '\n') {
            seen += '\r';
        }
        seen += c;
    }
    return seen;
}

void ChildStreams::attach() const noexcept {
    if (::dup2(in_, STDIN_FILENO) < 0 || ::dup2(out_, STDOUT_FILENO) < 0 ||
        ::dup2(err_, STDERR_FILENO) < 0) {
        ::_exit(126);
    }
#ifdef __linux__
    // Whatever the test itself was given beyond these three (ctest passes
    // some on) goes at exec too: the program starts with 0, 1 and 2 alone.
    // Marked, not closed, since a launcher may still need its own until exec.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
}

bool Outcome::exited() const {
    return WIFEXITED(status);
}

int Outcome::exit_code() const {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Outcome capture(Sink sink, const Launcher& launch) {
    Fd in = checked(::open("/dev/null", O_RDONLY | O_CLOEXEC), "open");
    Fd err_read;
    Fd err_write;
    std::tie(err_read, err_write) = make_pipe();
    Fd out_read;
    Fd out_write;
    Fd file;
    switch (sink) {
        case Sink::pipe:
            std::tie(out_read, out_write) = make_pipe();
            break;
        case Sink::file:
            file = anonymous_file();
            break;
        case Sink::broken_pipe:
            // The reader is gone before the program starts.
            std::tie(out_read, out_write) = make_pipe();
            out_read.reset();
            break;
        case Sink::full_device:
            out_write = checked(::open("/dev/full", O_WRONLY | O_CLOEXEC), "open");
            break;
        case Sink::terminal:
            std::tie(out_read, out_write) = make_terminal();
            break;
    }

    Outcome result;
    std::optional<TerminalEnd> terminal_end;
    TerminalEnd* const end = sink == Sink::terminal ? &terminal_end.emplace() : nullptr;
    {
        // Both streams are read while the program runs, so that a full pipe
        // or terminal buffer can never stall it.
        std::jthread err_reader{[&] { result.err = drain(err_read.get()); }};
        std::optional<std::jthread> out_reader;
        if (out_read.valid()) {
            out_reader.emplace([&] { result.out = drain(out_read.get(), end); });
        }
        int out_fd = file.valid() ? file.get() : out_write.get();
        try {
            Started started = launch(ChildStreams{in.get(), out_fd, err_write.get()});
            result.pid = started.pid;
            result.status = started.status;
        } catch (...) {
            out_write.reset();
            err_write.reset();
            throw;
        }
        // From here on only the program and its descendants hold the write
        // ends; the readers stop once the last of them has closed its own.
        if (end != nullptr) {
            end->await(out_write.get());
        }
        out_write.reset();
        err_write.reset();
    }
    if (file.valid()) {
        result.out = read_from_start(file.get());
    }
    if (end != nullptr) {
        end->cut(result.out);
    }
    return result;
}

Outcome run(const std::vector<std::string>& argv, Sink sink, const std::filesystem::path& cwd) {
    if (argv.empty()) {
        throw std::invalid_argument("run: no program given");
    }
    std::vector<char*> args = exec_argv(argv);
    const std::string dir = cwd.string();

    return capture(sink, [&](const ChildStreams& streams) {
        pid_t pid = ::fork();
        if (pid < 0) {
            fail("fork");
        }
        if (pid == 0) {
            streams.attach();
            if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
                ::_exit(126);
            }
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        return Started{pid, wait_for(pid)};
    });
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

std::filesystem::path program(std::string_view name) {
    return std::filesystem::path{FORKKIT_BIN_DIR} / name;
}

TempDir::TempDir() {
    std::string name = (std::filesystem::temp_directory_path() / "forkkit-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) {
        fail("mkdtemp");
    }
    path_ = name;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void TempDir::add_file(std::string_view name, std::string_view contents) const {
    Fd file{::open((path_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (!file.valid()) {
        fail("open");
    }
    if (::write(file.get(), contents.data(), contents.size()) !=
        static_cast<ssize_t>(contents.size())) {
        fail("write");
    }
}

}  // namespace forkkit::testing
