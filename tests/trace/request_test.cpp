// SPDX-License-Identifier: MIT
// Which options go together, checked on the command line's own Arguments:
// each refusal in the words forktree gives, and the back end's part of it
// from its registry entry.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backends/backends.hpp"
#include "cli/request.hpp"

namespace forkkit::cli {
namespace {

// Checks which option combinations run_misuse refuses and when same_file_twice finds -o and --html
// naming one file. Each Case starts from the Arguments that command() builds, applies its set
// function, and expects run_misuse to return its refusal word for word, or nullopt when the
// options are accepted. Back ends come from the registry by name, so each case meets the limits of
// a real entry. SCOPED_TRACE tags every failure with the case's name.
struct Case {
    const char* name;
    std::function<void(Arguments&)> set;
    std::optional<std::string> refused;
};

// Gives every case a command (by default "true") and the default back end, so only what a case's
// set function changes can cause a refusal.
Arguments command(std::vector<std::string> argv = {"true"}) {
    Arguments arguments;
    arguments.command = std::move(argv);
    arguments.backend = &backends::default_backend();
    return arguments;
}

// Looks up a back end by its registry name, so each case tests the limits that entry declares.
const session::Backend* named(const char* name) {
    return backends::find_backend(name);
}

TEST(Request, RulesOnWhichOptionsGoTogether) {
    const std::vector<Case> cases{
        {"a command alone", [](Arguments&) {}, std::nullopt},
        {"no command", [](Arguments& a) { a.command.clear(); }, "no command given"},
        {"step without the live view", [](Arguments& a) { a.step = true; }, "--step is for --live"},
        {"step under a back end that cannot hold processes",
         [](Arguments& a) {
             // --live is set too, so the answer comes from the back end and not from the rule that
             // --step is for --live.
             a.live = a.step = true;
             a.backend = named("bpf");
         },
         "--step needs --backend ptrace: BPF programs see processes but cannot hold them"},
        {"fault rules under a back end that cannot make calls fail",
         [](Arguments& a) {
             a.faults.push_back({});
             a.backend = named("bpf");
         },
         "--fail needs --backend ptrace: BPF programs see calls but cannot make them fail"},
        {"the machine under a back end that follows only its own",
         [](Arguments& a) {
             // The command is cleared so that the rule against a command with --system does not
             // answer first; ptrace is chosen and marked as given.
             a.command.clear();
             a.system = true;
             a.backend = named("ptrace");
             a.backend_given = true;
         },
         "--system needs --backend bpf: ptrace follows only what it starts or attaches to"},
        {"the machine with a command",
         [](Arguments& a) {
             a.system = true;
             a.backend = named("bpf");
         },
         "--system watches the whole machine: no command with it"},
        {"the machine's calls without a filter",
         [](Arguments& a) {
             // With no command and bpf chosen, the missing --cgroup, --user or --program filter is
             // the only rule left to break.
             a.command.clear();
             a.system = a.calls = true;
             a.backend = named("bpf");
         },
         "--system --calls needs a filter: --cgroup, --user or --program"},
        {"a filter without the machine", [](Arguments& a) { a.scope_option = "--user"; },
         "--user is for --system"},
        {"fault rules for a running process",
         [](Arguments& a) {
             // Attaching to pid 1 in place of a command leaves fault rules with no command to put
             // a seccomp filter on.
             a.command.clear();
             a.attach = {1};
             a.faults.push_back({});
         },
         "--fail needs a command: a running process cannot be given a seccomp filter"},
        {"many runs in the live view",
         [](Arguments& a) {
             a.runs = 2;
             a.live = true;
         },
         "--runs and --live exclude each other"},
        {"two tables", [](Arguments& a) { a.summary = a.critical_path = true; },
         "--summary and --critical-path exclude each other"},
        {"a table and the timeline",
         [](Arguments& a) {
             a.critical_path = true;
             a.format = Format::timeline;
         },
         "--critical-path and --timeline exclude each other"},
        {"lifetimes in JSON",
         [](Arguments& a) {
             a.times = true;
             a.format = Format::json;
         },
         "--times is for the text tree"},
        {"lifetimes in a table",
         [](Arguments& a) {
             a.times = true;
             a.summary = true;
         },
         "--times is for the text tree"},
        {"lifetimes of many runs",
         [](Arguments& a) {
             a.times = true;
             a.runs = 2;
         },
         "--times is for the text tree"},
        {"each run's output kind without runs",
         [](Arguments& a) { a.stdout_kind = runs::StdoutKind::tty; }, "--stdout is for --runs"},
        {"a watch's ready descriptor for a command", [](Arguments& a) { a.ready_fd = 3; },
         "--ready-fd is for -p or --system"},
    };
    // Each case gets fresh Arguments, so one case's changes never reach the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arguments arguments = command();
        c.set(arguments);
        EXPECT_EQ(run_misuse(arguments), c.refused);
    }
}

TEST(Request, TwoOutputsOnOneFile) {
    Arguments arguments = command();
    arguments.output = "same";
    arguments.html = "same";
    EXPECT_EQ(same_file_twice(arguments), "-o and --html name one file, 'same'");
    // Not yet made, and spelt two ways.
    arguments.html = "./same";
    EXPECT_EQ(same_file_twice(arguments), "-o and --html name one file, './same'");
    arguments.html = "no-such-folder/../same";
    EXPECT_EQ(same_file_twice(arguments), "-o and --html name one file, 'no-such-folder/../same'");
    // Both options name /dev/null, and nullopt is expected because a device may take both outputs.
    arguments.html = "/dev/null";
    arguments.output = "/dev/null";
    EXPECT_EQ(same_file_twice(arguments), std::nullopt) << "a device takes both";
}

}  // namespace
}  // namespace forkkit::cli
