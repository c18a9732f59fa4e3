// SPDX-License-Identifier: MIT
// The demonstrations when the kernel refuses: a real process limit
// (RLIMIT_NPROC) and output that cannot be written (a pipe whose reader has
// gone, a full device). The tracer proves that every process ended and how.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "procfs.hpp"
#include "runs/run.hpp"
#include "traced.hpp"
#include "views/describe.hpp"

namespace forkkit::testing {
namespace {

// How each process of a record ended, sorted: "exit 0", "SIGPIPE", ...
std::vector<std::string> endings(const record::Record& record) {
    std::vector<std::string> all;
    for (const record::Process& process : record.processes) {
        if (process.exit_status) {
            all.push_back("exit " + std::to_string(*process.exit_status));
        } else if (process.signal) {
            all.push_back(views::signal_name(*process.signal));
        } else {
            all.push_back("did not end");
        }
    }
    std::sort(all.begin(), all.end());
    return all;
}

std::vector<std::string> times(int n, const std::string& ending) {
    return std::vector<std::string>(static_cast<std::size_t>(n), ending);
}

// --- A real process limit ---------------------------------------------

// Root is not bound by RLIMIT_NPROC, so the run's first process takes, before
// exec, a uid that no account uses: no process counts against its limit but
// the run's own. Each case has its own, so that cases can run at once.
constexpr uid_t first_unprivileged = 54321;

int processes_of(uid_t uid) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator{"/proc", error}) {
        struct stat info {};
        if (::stat(entry.path().c_str(), &info) == 0 && info.st_uid == uid &&
            entry.path().filename().string().find_first_not_of("0123456789") == std::string::npos) {
            ++count;
        }
    }
    return count;
}

struct LimitCase {
    const char* program;
    rlim_t limit;
    int most_processes;  // when no fork fails
    uid_t uid;
};

void PrintTo(const LimitCase& c, std::ostream* os) {
    *os << c.program << " with RLIMIT_NPROC " << c.limit;
}

class RealLimit : public ::testing::TestWithParam<LimitCase> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: the run must switch to a uid of its own, whose process "
                            "count is known, and only root can switch";
        }
        if (processes_of(GetParam().uid) != 0) {
            GTEST_SKIP() << "uid " << GetParam().uid << " already has processes";
        }
        // Orphans of the run come back to this process, which reaps them
        // (through the tracer's wait): left to init, a zombie could linger and
        // count against the limit of the next case.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }
};

TEST_P(RealLimit, EveryProcessThatHitsItSaysForkFailedAndReturnsOne) {
    const LimitCase c = GetParam();
    const rlimit limit{c.limit, c.limit};
    const uid_t uid = c.uid;
    TraceSetup setup;
    setup.before_exec = [&limit, uid] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 ||
            ::setrlimit(RLIMIT_NPROC, &limit) != 0 || ::setuid(uid) != 0) {
            ::_exit(125);
        }
    };
    // The exec fails when the build folder is closed to other users (a
    // checkout inside a folder of mode 700): the tracer then reports it.
    Traced traced;
    try {
        traced = run_traced({program(c.program).string()}, Sink::pipe, setup);
    } catch (const session::StartError& error) {
        if (error.reason() != session::StartFailure::not_executable) {
            throw;
        }
        GTEST_SKIP() << "uid " << uid << " cannot run " << program(c.program) << ": "
                     << error.what() << " (is the build folder closed to other users?)";
    }
    if (traced.outcome.exit_code() == 125) {
        GTEST_SKIP() << "uid " << uid << " could not be taken";
    }

    const record::Record& record = traced.record;
    int failed = 0;
    for (const record::Process& process : record.processes) {
        ASSERT_TRUE(process.exit_status.has_value()) << "pid " << process.pid;
        EXPECT_TRUE(*process.exit_status == 0 || *process.exit_status == 1) << *process.exit_status;
        failed += *process.exit_status == 1 ? 1 : 0;
    }
    std::string fork_failed;
    for (int i = 0; i < failed; ++i) {
        fork_failed += "Fork Failed";
    }
    EXPECT_EQ(traced.outcome.err, fork_failed);
    EXPECT_LE(static_cast<int>(record.processes.size()), c.most_processes);

    if (c.limit == 1) {
        // The first process is the uid's only one: its first fork fails.
        EXPECT_EQ(record.processes.size(), 1U);
        EXPECT_EQ(traced.outcome.exit_code(), 1);
        EXPECT_EQ(traced.outcome.out, "");
    }
    if (std::string{c.program} == "forkpids" && c.limit == 2) {
        // Room for exactly the one child: the run is a normal one.
        EXPECT_EQ(record.processes.size(), 2U);
        EXPECT_EQ(traced.outcome.exit_code(), 0);
        EXPECT_EQ(failed, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Demonstrations, RealLimit,
                         ::testing::Values(LimitCase{"forkpids", 1, 2, first_unprivileged},
                                           LimitCase{"forkpids", 2, 2, first_unprivileged + 1},
                                           LimitCase{"forkthrice", 1, 8, first_unprivileged + 2},
                                           LimitCase{"forkthrice", 3, 8, first_unprivileged + 3},
                                           LimitCase{"forkloop", 1, 16, first_unprivileged + 4},
                                           LimitCase{"forkloop", 4, 16, first_unprivileged + 5}),
                         [](const auto& info) {
                             return std::string{info.param.program} + "_" +
                                    std::to_string(info.param.limit);
                         });

// --- Output that cannot be written ------------------------------------

struct UnwritableCase {
    const char* program;
    Sink sink;
    bool ignore_sigpipe;
    std::vector<std::string> endings;
    int status;  // as a shell reports it
};

void PrintTo(const UnwritableCase& c, std::ostream* os) {
    *os << c.program << " on a " << name(c.sink) << (c.ignore_sigpipe ? ", SIGPIPE ignored" : "");
}

// Nothing is flushed explicitly, so output meets the error only when each
// process exits. On a pipe whose reader is gone, that write raises SIGPIPE,
// which kills the process; with SIGPIPE ignored, or on a full device, the
// write fails and the exit status does not show it.
const UnwritableCase unwritable_cases[] = {
    {"forkvalue", Sink::broken_pipe, false, times(2, "SIGPIPE"), 128 + SIGPIPE},
    {"forkarray", Sink::broken_pipe, false, times(2, "SIGPIPE"), 128 + SIGPIPE},
    {"forkpids", Sink::broken_pipe, false, times(2, "SIGPIPE"), 128 + SIGPIPE},
    {"forkexec", Sink::broken_pipe, false, {"SIGPIPE", "exit 0"}, 128 + SIGPIPE},
    {"forkthrice", Sink::broken_pipe, false, times(8, "exit 0"), 0},
    {"forkloop", Sink::broken_pipe, false, times(16, "exit 0"), 0},
    {"forkvalue", Sink::broken_pipe, true, times(2, "exit 0"), 0},
    {"forkarray", Sink::broken_pipe, true, times(2, "exit 0"), 0},
    {"forkpids", Sink::broken_pipe, true, times(2, "exit 0"), 0},
    {"forkexec", Sink::broken_pipe, true, times(2, "exit 0"), 0},
    {"forkvalue", Sink::full_device, false, times(2, "exit 0"), 0},
    {"forkarray", Sink::full_device, false, times(2, "exit 0"), 0},
    {"forkpids", Sink::full_device, false, times(2, "exit 0"), 0},
    {"forkexec", Sink::full_device, false, times(2, "exit 0"), 0},
    {"forkthrice", Sink::full_device, false, times(8, "exit 0"), 0},
    {"forkloop", Sink::full_device, false, times(16, "exit 0"), 0},
};

class Unwritable : public ::testing::TestWithParam<UnwritableCase> {};

TEST_P(Unwritable, EveryProcessEndsAsExpectedAndNothingHangs) {
    const UnwritableCase& c = GetParam();
    TempDir empty;  // forkexec's ls lists it: nothing, so only the parent writes
    TraceSetup setup;
    setup.cwd = empty.path();
    const bool ignore = c.ignore_sigpipe;
    setup.before_exec = [ignore] {
        struct sigaction action {};
        action.sa_handler = ignore ? SIG_IGN : SIG_DFL;
        ::sigaction(SIGPIPE, &action, nullptr);
    };

    Traced traced = run_traced({program(c.program).string()}, c.sink, setup);

    EXPECT_EQ(endings(traced.record), c.endings);
    EXPECT_EQ(session::shell_status(traced.outcome.status), c.status);
    EXPECT_EQ(traced.outcome.err, "");
    for (const record::Process& process : traced.record.processes) {
        EXPECT_FALSE(alive(process.pid)) << "pid " << process.pid;
    }
}

INSTANTIATE_TEST_SUITE_P(Demonstrations, Unwritable, ::testing::ValuesIn(unwritable_cases),
                         [](const auto& info) {
                             std::string label =
                                 std::string{info.param.program} + "_" +
                                 std::string{name(info.param.sink)} +
                                 (info.param.ignore_sigpipe ? "_sigpipe_ignored" : "");
                             std::replace(label.begin(), label.end(), ' ', '_');
                             return label;
                         });

}  // namespace
}  // namespace forkkit::testing
