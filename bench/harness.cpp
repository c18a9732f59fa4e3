// SPDX-License-Identifier: MIT
#include "harness.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "argv.hpp"

namespace forkkit::bench {
namespace {

volatile std::sig_atomic_t interrupted_by = 0;

// The TempFolders alive, for an interrupt to remove.
std::vector<std::string>& folders() {
    static std::vector<std::string> alive;
    return alive;
}

// The children of this process, read from /proc: as subreaper, it inherits
// every descendant whose parent has ended.
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    const std::string self = std::to_string(::getpid());
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator{"/proc", error}) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat{entry.path() / "stat"};
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: the name may hold spaces and parentheses.
        const std::size_t after_name = line.rfind(')');
        if (after_name == std::string::npos) {
            continue;
        }
        std::istringstream fields{line.substr(after_name + 1)};
        std::string state;
        std::string ppid;
        fields >> state >> ppid;
        if (ppid == self) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

// After an interrupt: kills whatever runs under the bench, down to the
// last orphan it inherits, removes its folders, and ends it by the signal.
[[noreturn]] void end_interrupted() {
    const int signal = interrupted_by;
    std::fflush(stdout);
    // Each round kills the children there are, orphans come since
    // included, and collects those that have ended, without waiting for one
    // still alive: an orphan may come at any moment until the last is gone.
    for (std::vector<pid_t> left = children(); !left.empty(); left = children()) {
        for (const pid_t pid : left) {
            ::kill(pid, SIGKILL);
        }
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    for (const std::string& folder : folders()) {
        std::error_code error;
        std::filesystem::remove_all(folder, error);
    }
    std::fprintf(stderr,
                 "\ninterrupted: every process the bench started is ended, its folders "
                 "removed\n");
    std::signal(signal, SIG_DFL);
    ::raise(signal);
    std::_Exit(128 + signal);
}

// One run of `command`, until every process of it has ended: with
// `own_group`, each process of the group it is started in; otherwise each
// of the bench's children.
double run_once(const Command& command, bool own_group) {
    std::vector<char*> args = exec_argv(command.argv);

    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error(std::string{"fork: "} + std::strerror(errno));
    }
    if (pid == 0) {
        // A group of its own: a terminal's ^C reaches the bench alone,
        // which then ends the run itself.
        ::setpgid(0, 0);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // Its group is made on both sides, so that it is there before the
    // harness waits for it.
    ::setpgid(pid, pid);
    // As subreaper, the harness inherits every orphan of the run: waiting
    // until none is left measures the whole tree, not just its first process.
    int status = 0;
    while (wait_for(own_group ? -pid : -1, &status) > 0) {
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

}  // namespace

void begin() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        throw std::runtime_error(std::string{"prctl: "} + std::strerror(errno));
    }
    struct sigaction taken {};
    taken.sa_handler = [](int signal) { interrupted_by = signal; };
    sigemptyset(&taken.sa_mask);
    taken.sa_flags = 0;  // no restart: a wait returns EINTR, and the bench acts
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(signal, &taken, nullptr);
    }
}

pid_t wait_for(pid_t pid, int* status, rusage* usage) {
    for (;;) {
        if (interrupted_by != 0) {
            end_interrupted();
        }
        const pid_t waited = ::wait4(pid, status, 0, usage);
        if (waited >= 0 || errno != EINTR) {
            return waited;
        }
    }
}

TempFolder::TempFolder(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string name =
        std::string{base != nullptr && *base != '\0' ? base : "/tmp"} + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) {
        throw std::runtime_error("mkdtemp: " + std::string{std::strerror(errno)});
    }
    path_ = name;
    folders().push_back(path_);
}

TempFolder::~TempFolder() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
    std::erase(folders(), path_);
}

std::vector<double> median_ms(const std::vector<Command>& commands, int rounds) {
    // On a terminal, the rounds count up on standard error as they go.
    const bool terminal = ::isatty(STDERR_FILENO) != 0;
    std::vector<std::vector<double>> times(commands.size());
    for (int round = 0; round < rounds; ++round) {
        if (terminal) {
            std::fprintf(stderr, "\r\x1b[K  round %d of %d", round + 1, rounds);
        }
        for (std::size_t i = 0; i < commands.size(); ++i) {
            times[i].push_back(run_once(commands[i], false));
        }
    }
    if (terminal) {
        std::fputs("\r\x1b[K", stderr);
    }
    std::vector<double> medians;
    for (auto& samples : times) {
        std::sort(samples.begin(), samples.end());
        medians.push_back(samples[samples.size() / 2]);
    }
    return medians;
}

double group_run_ms(const Command& command) {
    return run_once(command, true);
}

std::optional<int> rounds_from(int argc, char** argv, int fallback) {
    if (argc < 2) {
        return fallback;
    }
    char* end = nullptr;
    long rounds = std::strtol(argv[1], &end, 10);
    if (argc > 2 || *end != '\0' || rounds < 1 || rounds > 100000) {
        std::fprintf(stderr, "usage: %s [ROUNDS]\n", argv[0]);
        return std::nullopt;
    }
    return static_cast<int>(rounds);
}

Measured measure(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    // Nothing buffered may be inherited, and printed twice.
    std::fflush(stdout);
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);  // ^C reaches the bench, which ends the run
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    Measured measured;
    rusage usage{};
    forkkit::bench::wait_for(pid, &measured.status, &usage);
    timespec stop{};
    ::clock_gettime(CLOCK_MONOTONIC, &stop);
    measured.ms = static_cast<double>(stop.tv_sec - start.tv_sec) * 1e3 +
                  static_cast<double>(stop.tv_nsec - start.tv_nsec) / 1e6;
    measured.peak_kib = usage.ru_maxrss;
    return measured;
}

std::string built(const std::string& name) {
    return std::string{FORKKIT_BIN_DIR} + "/" + name;
}

bool bpf_usable() {
    return std::system((built("forktree") + " --backend bpf -o /dev/null /bin/true").c_str()) == 0;
}

pid_t start_watch(std::vector<std::string> arguments) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        return -1;
    }
    arguments.insert(arguments.begin(), built("forktree"));
    arguments.insert(arguments.end(), {"--ready-fd", "3"});
    std::vector<char*> argv = exec_argv(arguments);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(ready[1], 3);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(ready[1]);
    char said[8] = {};
    const bool watching = child > 0 && ::read(ready[0], said, sizeof said) > 0;
    ::close(ready[0]);
    if (!watching) {
        int status = 0;
        if (child > 0) {
            wait_for(child, &status);
        }
        return -1;
    }
    return child;
}

}  // namespace forkkit::bench
