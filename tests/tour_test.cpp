// SPDX-License-Identifier: MIT
// The tour script, run as a reader runs it: straight through, and with
// --ask, where on a terminal each demonstration waits for Enter after its
// question.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <sys/wait.h>

#include "forktree_process.hpp"
#include "run.hpp"

namespace forkkit::testing {
namespace {

using namespace std::chrono_literals;

const std::string tour = FORKKIT_TOUR;

std::string bin_dir() {
    return program("forkvalue").parent_path().string();
}

TEST(Tour, ShowsEachDemonstrationWithWhatToLookFor) {
    Outcome result = run({"/bin/bash", tour, bin_dir()}, Sink::pipe);
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_NE(result.out.find("\n== forkvalue: the child's value becomes 20"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("Child: value = 20\nPARENT: value = 5\n"), std::string::npos);
    EXPECT_NE(result.out.find("alpha\nbeta\ngamma\nChild Complete\n[exit status 0]"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("?? "), std::string::npos);
}

// A folder without the demonstrations is refused before anything runs,
// with what to build.
TEST(Tour, AWrongFolderSaysWhatToBuild) {
    TempDir empty;
    Outcome result = run({"/bin/bash", tour, "--ask", empty.path().string()}, Sink::pipe);
    EXPECT_EQ(result.exit_code(), 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "tour.sh: " + empty.path().string() +
                              " holds no demonstrations.\nBuild them first: cmake --workflow "
                              "--preset tour (they go to build/tour/bin).\n");
}

// With no folder, the tour runs the programs where the tour preset builds
// them, beside the script; --help says so and runs nothing; an unknown
// option is refused.
TEST(Tour, DefaultsToTheTourBuildAndHasHelp) {
    TempDir checkout;
    const auto script = checkout.path() / "tour.sh";
    std::filesystem::copy_file(tour, script);
    std::filesystem::create_directories(checkout.path() / "build" / "tour");
    std::filesystem::create_directory_symlink(bin_dir(),
                                              checkout.path() / "build" / "tour" / "bin");
    const Outcome defaulted = run({"/bin/bash", script.string()}, Sink::pipe, "/");
    EXPECT_EQ(defaulted.exit_code(), 0) << defaulted.err;
    EXPECT_NE(defaulted.out.find("Child: value = 20\nPARENT: value = 5\n"), std::string::npos);

    const Outcome help = run({"/bin/bash", tour, "--help"}, Sink::pipe);
    EXPECT_EQ(help.exit_code(), 0);
    EXPECT_TRUE(help.out.starts_with("Usage: tour.sh [--ask] [BIN_DIR]\n")) << help.out;
    EXPECT_EQ(help.out.find("Child:"), std::string::npos);

    const Outcome unknown = run({"/bin/bash", tour, "--bogus"}, Sink::pipe);
    EXPECT_EQ(unknown.exit_code(), 2);
    EXPECT_TRUE(unknown.err.starts_with("tour.sh: unknown option --bogus\n")) << unknown.err;
}

// For a projector: lines fit 80 columns, commands name the kit's folder
// once, forkpids' order is asked and counted, the orphan mark is explained,
// and the end says where to go next.
// The kit is reached through a longer folder, as in a deep checkout, and
// every line still fits.
TEST(Tour, FitsAProjector) {
    TempDir deep;
    const auto kit = deep.path() / "a-checkout-in-a-deeper-folder" / "bin";
    std::filesystem::create_directories(kit.parent_path());
    std::filesystem::create_directory_symlink(bin_dir(), kit);
    Outcome result = run({"/bin/bash", tour, "--ask", kit.string()}, Sink::pipe);
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    const std::string& out = result.out;
    for (std::size_t at = 0; at < out.size();) {
        const std::size_t end = std::min(out.find('\n', at), out.size());
        const std::string line = out.substr(at, end - at);
        // Columns, not bytes: the tree's branches take three bytes each.
        std::size_t columns = 0;
        for (unsigned char c : line) {
            columns += (c & 0xc0) != 0x80 ? 1 : 0;
        }
        EXPECT_LE(columns, 80U) << line;
        at = end + 1;
    }
    EXPECT_NE(out.find("$ kit="), std::string::npos) << out;
    EXPECT_NE(out.find("\n$ $kit/forkvalue\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("$ " + bin_dir()), std::string::npos) << "a long path shown: " << out;
    EXPECT_NE(out.find("whose line comes first?"), std::string::npos) << out;
    EXPECT_NE(out.find("\"(outlived its parent)\" marks a process whose parent"), std::string::npos)
        << out;
    EXPECT_TRUE(
        out.ends_with("The tour is over. Next: docs/teaching.md, a question, a command "
                      "and an answer\nfor each demonstration, and exercises to try with "
                      "forktree.\n"))
        << out;
    if (out.find("forktree: ptrace") == std::string::npos) {
        EXPECT_NE(out.find("Outputs on the terminal, both streams, "), std::string::npos)
            << "no count of forkpids' orders";
    }
}

// Each demonstration names its source file and shows the lines its question
// is about, before the question; forkexec's answer says that the line after
// the exec is never printed; forktree's commands are written as the README
// writes them, and its legend of placeholders is kept.
TEST(Tour, ShowsEachSourceAndAnswersItsQuestion) {
    Outcome result = run({"/bin/bash", tour, "--ask", bin_dir()}, Sink::pipe);
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    const std::string& out = result.out;
    struct Shown {
        std::string source;
        std::string line;
        std::string question;
    };
    const Shown demonstrations[] = {
        {"memory/forkvalue.cpp", "          value += 15;\n", "?? value starts at 5"},
        {"memory/forkarray.cpp", "              nums[i] *= -i;\n", "?? The child changes"},
        {"identity/forkpids.cpp", "      pid_t pid = fork();\n", "?? What does fork return"},
        {"replace/forkexec.cpp", "          std::printf(\"LINE J\");\n",
         "?? The child calls execlp"},
        {"fanout/forkthrice.cpp", "      if (fork() < 0) {\n", "?? Three forks in a row"},
        {"fanout/forkloop.cpp", "      for (i = 0; i < 4; i++) {\n", "?? Four passes of a loop"},
    };
    std::size_t after = 0;
    for (const Shown& shown : demonstrations) {
        const std::size_t named = out.find("\nFrom " + shown.source + ":\n", after);
        ASSERT_NE(named, std::string::npos) << shown.source << " not named: " << out;
        const std::size_t line = out.find(shown.line, named);
        const std::size_t question = out.find(shown.question, named);
        EXPECT_LT(line, question) << shown.source << ": " << out;
        after = question;
    }
    EXPECT_NE(out.find("== forkexec: LINE J is never printed. An exec that works does not return:"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("LINE J\n[exit status"), std::string::npos) << out;
    EXPECT_EQ(out.find("forktree -- "), std::string::npos) << out;
    if (out.find("forktree: ptrace") == std::string::npos) {
        EXPECT_NE(out.find("\nIn outputs, <pK> stands for the pid of the run's process K"),
                  std::string::npos)
            << out;
    }
}

// Not on a terminal, --ask asks and answers without waiting.
TEST(Tour, AskWithoutATerminalDoesNotWait) {
    Outcome result = run({"/bin/bash", tour, "--ask", bin_dir()}, Sink::pipe);
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    std::size_t questions = 0;
    for (std::size_t at = result.out.find("\n?? "); at != std::string::npos;
         at = result.out.find("\n?? ", at + 1)) {
        ++questions;
    }
    EXPECT_EQ(questions, 6U) << result.out;
    // The answer comes after the output, not before.
    const std::size_t output = result.out.find("PARENT: value = 5\n");
    const std::size_t answer = result.out.find("== forkvalue: ");
    ASSERT_NE(output, std::string::npos) << result.out;
    EXPECT_GT(answer, output) << result.out;
}

// On a terminal, nothing of a demonstration runs before Enter.
TEST(Tour, AskOnATerminalWaitsForEnterAfterEachQuestion) {
    // Standard error on the terminal too, as a reader's is: forktree draws
    // its trees there.
    ForktreeProcess tour_run{
        ForktreeProcess::Program{{"/bin/bash", "-c",
                                  "stty cols 80 rows 24; exec /bin/bash \"$0\" --ask \"$1\" 2>&1",
                                  tour, bin_dir()}},
        ForktreeProcess::Streams::terminal};
    const std::string prompt = "(think, then press Enter) ";
    std::string first = tour_run.read_for(5s, prompt);
    EXPECT_NE(first.find("?? value starts at 5"), std::string::npos) << first;
    first += tour_run.read_for(300ms);
    EXPECT_EQ(first.find("Child: value = 20"), std::string::npos) << "ran before Enter: " << first;

    tour_run.write_input("\r");
    const std::string after = tour_run.read_for(5s, prompt);
    EXPECT_NE(after.find("Child: value = 20\r\nPARENT: value = 5\r\n"), std::string::npos) << after;
    EXPECT_NE(after.find("== forkvalue: the child's value becomes 20"), std::string::npos) << after;
    EXPECT_NE(after.find("?? The child changes every number"), std::string::npos) << after;

    for (int question = 2; question <= 6; ++question) {
        tour_run.write_input("\r");
        if (question < 6) {
            tour_run.read_for(10s, prompt);
        }
    }
    const std::string rest = tour_run.read_for(10s, "== forkloop: ");
    if (rest.find("forktree: ptrace") == std::string::npos) {  // where ptrace is allowed
        EXPECT_NE(rest.find("16 processes, all exited 0\r\n"), std::string::npos) << rest;
    }
    EXPECT_NE(rest.find("== forkloop: "), std::string::npos) << rest;
    const std::string end = tour_run.read_for(10s, "exercises to try with\r\nforktree.\r\n");
    EXPECT_NE((rest + end).find("The tour is over. Next: docs/teaching.md"), std::string::npos)
        << rest + end;
    // A projector's 80 columns: no line is longer, as the terminal shows it
    // (a carriage return starts the line again; "\x1b[K" takes no room).
    for (const std::string& part : {first, after, rest, end}) {
        for (std::size_t at = 0; at < part.size();) {
            const std::size_t stop = std::min(part.find("\r\n", at), part.size());
            std::string line = part.substr(at, stop - at);
            line = line.substr(line.rfind('\r') == std::string::npos ? 0 : line.rfind('\r') + 1);
            for (auto erase = line.find("\x1b[K"); erase != std::string::npos;
                 erase = line.find("\x1b[K")) {
                line.erase(erase, 3);
            }
            std::size_t columns = 0;
            for (unsigned char c : line) {
                columns += (c & 0xc0) != 0x80 ? 1 : 0;
            }
            EXPECT_LE(columns, 80U) << line;
            at = stop + 2;
        }
    }
    const auto status = tour_run.wait_for(10s);
    ASSERT_TRUE(status.has_value()) << "the tour did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}

}  // namespace
}  // namespace forkkit::testing
