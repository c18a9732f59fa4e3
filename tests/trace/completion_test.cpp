// SPDX-License-Identifier: MIT
// forktree's bash completion, run by the real bash with the real
// bash-completion library: what it offers for a line typed so far.
#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include "run.hpp"

namespace forkkit::testing {
namespace {

constexpr const char* library = "/usr/share/bash-completion/bash_completion";

// Completes `line` as bash would with the cursor at its end, and returns
// the candidates sorted, one per line.
std::string complete(const std::string& line) {
    const std::string script =
        std::string{"source "} + library + "\nsource " + FORKKIT_COMPLETION + R"(
COMP_LINE=$1
COMP_POINT=${#1}
read -ra COMP_WORDS <<<"$1"
[[ $1 == *' ' ]] && COMP_WORDS+=('')
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
_forktree forktree "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}" | sort -u
)";
    Outcome result = run({"/bin/bash", "-c", script, "complete", line}, Sink::pipe);
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    return result.out;
}

TEST(Completion, OptionsRulesFilesAndTheCommandsOwn) {
    if (::access(library, R_OK) != 0) {
        GTEST_SKIP() << "bash-completion is not installed (Debian package bash-completion)";
    }
    TempDir dir;
    dir.add_file("tree-output.json");
    struct Case {
        std::string line;
        std::string candidates;
    } cases[] = {
        {"forktree --js", "--json\n"},
        {"forktree --ver", "--version\n"},
        {"forktree --t", "--timeline\n--times\n--trace-events\n"},
        {"forktree --trace-events " + (dir.path() / "tree-out").string(),
         (dir.path() / "tree-output.json").string() + "\n"},
        {"forktree --fail fo", "fork:1\nfork:2\nfork:3\nfork:all\n"},
        {"forktree --fail exec:a", "exec:all\n"},
        {"forktree --st", "--stdout\n--step\n"},
        {"forktree --li", "--live\n"},
        {"forktree --su", "--summary\n"},
        {"forktree --e", "--env\n--events\n--exclude-program\n"},
        {"forktree --attach-", "--attach-tree\n"},
        {"forktree --ba", "--backend\n"},
        {"forktree --backend ", "bpf\nptrace\n"},
        {"forktree --backend bpf truncat", "truncate\n"},
        {"forktree --runs 10 --stdout ", "file\npipe\ntty\n"},
        {"forktree --runs 10 --stdout t", "tty\n"},
        {"forktree --runs 100 --stdout tty truncat", "truncate\n"},
        {"forktree -o " + (dir.path() / "tree-out").string(),
         (dir.path() / "tree-output.json").string() + "\n"},
        {"forktree --json truncat", "truncate\n"},
        // show takes the file of saved events, and options, never a command.
        {"forktree show " + (dir.path() / "tree-out").string(),
         (dir.path() / "tree-output.json").string() + "\n"},
        {"forktree show x.events --js", "--json\n"},
        {"forktree show x.events -o " + (dir.path() / "tree-out").string(),
         (dir.path() / "tree-output.json").string() + "\n"},
        // After the command, its own completion: here bash's files and
        // options are not forktree's.
        {"forktree -- forktree --js", "--json\n"},
        {"forktree ls --almos", "--almost-all\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(complete(c.line), c.candidates);
    }
    // The first word may be show, beside the commands.
    EXPECT_NE(("\n" + complete("forktree sho")).find("\nshow\n"), std::string::npos);
    EXPECT_EQ(("\n" + complete("forktree --json sho")).find("\nshow\n"), std::string::npos);
    // -p takes a running process: this test's own pid is among those offered.
    const std::string self = std::to_string(::getpid());
    EXPECT_NE(("\n" + complete("forktree -p " + self)).find("\n" + self + "\n"), std::string::npos);
}

}  // namespace
}  // namespace forkkit::testing
