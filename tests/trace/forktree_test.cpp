// The forktree command, run as a user runs it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run.hpp"

namespace forkkit::testing {
namespace {

std::string forktree() {
    return program("forktree").string();
}

std::string last_line(const std::string& text) {
    auto end = text.size() - (text.ends_with('\n') ? 1 : 0);
    auto start = text.rfind('\n', end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start + 1));
}

TEST(ForktreeCommand, DrawsForkloopsSixteenProcesses) {
    Outcome result = run({forktree(), "--", program("forkloop").string()}, Sink::pipe);
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(last_line(result.err), "16 processes, all exited 0");
    EXPECT_TRUE(result.err.starts_with("forkloop ")) << result.err;
}

// The traced command keeps forktree's standard streams: a demonstration
// prints the same bytes, traced or not, on every kind of output.
TEST(ForktreeCommand, TracedProgramPrintsExactlyWhatItPrintsAlone) {
    TempDir dir;
    std::string tree = (dir.path() / "tree.txt").string();
    for (Sink sink : all_sinks) {
        for (const char* demo : {"forkvalue", "forkarray"}) {
            SCOPED_TRACE(::testing::Message() << demo << " on a " << name(sink));
            Outcome alone = run({program(demo).string()}, sink);
            Outcome traced = run({forktree(), "-o", tree, program(demo).string()}, sink);
            EXPECT_EQ(traced.out, alone.out);
            EXPECT_EQ(traced.err, "");
            EXPECT_EQ(traced.exit_code(), 0);
        }
    }
}

TEST(ForktreeCommand, WritesJsonToAFile) {
    TempDir dir;
    std::string file = (dir.path() / "tree.json").string();
    Outcome result =
        run({forktree(), "--json", "-o", file, program("forkpids").string()}, Sink::pipe);
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(result.err, "");

    std::ifstream in{file};
    std::stringstream json;
    json << in.rdbuf();
    const std::string text = json.str();
    // The first process is the one forktree started, its own child.
    EXPECT_TRUE(text.starts_with("{\"processes\": [\n  {\"pid\": ")) << text;
    EXPECT_NE(text.find("\"ppid\": " + std::to_string(result.pid) +
                        ", \"order\": 0, \"exec\": [\"" + program("forkpids").string() + "\"]"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"order\": 1, \"exec\": [], \"exit_status\": 0"), std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("\n]}\n")) << text;
}

TEST(ForktreeCommand, ExitStatusIsTheCommands) {
    struct Case {
        std::vector<std::string> command;
        int status;
    } cases[] = {
        {{"/bin/sh", "-c", "exit 7"}, 7}, {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        {{"/nonexistent/program"}, 127},  {{"no-such-command-in-path"}, 127},
        {{"/etc/hostname"}, 126},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{forktree(), "--"};
        argv.insert(argv.end(), c.command.begin(), c.command.end());
        SCOPED_TRACE(c.command.back());
        Outcome result = run(argv, Sink::pipe);
        EXPECT_EQ(result.exit_code(), c.status) << result.err;
    }
}

TEST(ForktreeCommand, BadInvocationsGiveUsageAndStatusTwo) {
    const std::vector<std::vector<std::string>> invocations = {
        {},
        {"--"},
        {"--json"},
        {"--frobnicate", "true"},
        {"--fail", "fork:0", "true"},
        {"--fail", "spawn:1", "true"},
        {"--fail"},
        {"-o"},
        {"--json", "--dot", "true"},
    };
    for (const auto& arguments : invocations) {
        std::vector<std::string> argv{forktree()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        SCOPED_TRACE(::testing::Message() << arguments.size() << " argument(s)");
        Outcome result = run(argv, Sink::pipe);
        EXPECT_EQ(result.exit_code(), 2);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with("forktree: ")) << result.err;
        EXPECT_NE(result.err.find("Usage: forktree"), std::string::npos) << result.err;
    }
}

TEST(ForktreeCommand, HelpDocumentsEveryOptionAndStatus) {
    Outcome result = run({forktree(), "--help"}, Sink::pipe);
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(result.err, "");
    for (const char* word : {"--json", "--dot", "-o FILE", "--fail RULE", "fork:N", "exec:N",
                             "fork:all", "exec:all", "127", "126", "128+N", "SIGINT"}) {
        EXPECT_NE(result.out.find(word), std::string::npos) << word;
    }
}

}  // namespace
}  // namespace forkkit::testing
