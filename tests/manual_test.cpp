// SPDX-License-Identifier: MIT
// The manual pages, rendered by the real man: no warnings, and every option
// that --help names is explained.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "run.hpp"

namespace forkkit::testing {
namespace {

// The pages are looked for in FORKKIT_MAN_DIR, a directory fixed when the tests are built.
const std::filesystem::path man_dir{FORKKIT_MAN_DIR};

class Manual : public ::testing::TestWithParam<const char*> {
protected:
    // Skipping in SetUp keeps the test body from running, so a machine without man, or without
    // this page built, reports a skip and not a failure.
    void SetUp() override {
        if (::access("/usr/bin/man", X_OK) != 0) {
            GTEST_SKIP() << "man is not installed (Debian package man-db)";
        }
        if (!std::filesystem::exists(man_dir / GetParam())) {
            GTEST_SKIP() << GetParam() << " is not built on this system";
        }
    }

    // The page as man shows it, in plain text 80 columns wide.
    Outcome render(const std::vector<std::string>& options = {}) const {
        // env sets MANWIDTH=80 and sets MAN_KEEP_FORMATTING to empty, overriding any inherited
        // value, so every run renders the same text whatever the caller's environment holds.
        std::vector<std::string> argv{"/usr/bin/env", "MANWIDTH=80",
                                      "MAN_KEEP_FORMATTING=", "/usr/bin/man"};
        argv.insert(argv.end(), options.begin(), options.end());
        // The caller's options come before -l, which makes man read the built file by its path.
        argv.insert(argv.end(), {"-l", (man_dir / GetParam()).string()});
        return run(argv, Sink::pipe);
    }
};

TEST_P(Manual, RendersWithoutWarnings) {
    // --warnings makes man report groff's warnings on stderr, so an empty err means the page has
    // no markup faults.
    Outcome result = render({"--warnings"});
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(result.err, "");
    // More than 1000 bytes rules out a page that rendered empty or cut short.
    EXPECT_GT(result.out.size(), 1000U);
    // A literal @VERSION@ in the output means the placeholder was never filled in.
    EXPECT_EQ(result.out.find("@VERSION@"), std::string::npos);
}

TEST_P(Manual, ExplainsWhatItMust) {
    const std::string page = GetParam();
    std::vector<std::string> words;
    // Any page other than forktree.1 is forkkit.7, which must name the six programs, lines of
    // their output and the buffering terms.
    if (page == "forktree.1") {
        words = {"--json",
                 "--dot",
                 "--output=FILE",
                 "--fail RULE",
                 "--version",
                 "creator",
                 "ppid",
                 "order",
                 "exit_status",
                 "signal",
                 "outlived_parent",
                 "killed_by_forktree",
                 "fork:N",
                 "exec:N",
                 "EXIT STATUS",
                 "setuid",
                 "seccomp",
                 "EXAMPLES",
                 "INTERRUPTS",
                 "--calls",
                 "--timeline",
                 "--trace-events",
                 "created_ns",
                 "exec_ns",
                 "ended_ns",
                 "waits",
                 "writes",
                 "reaped_by",
                 "\\udcXX",
                 "--html",
                 "--runs=N",
                 "--stdout=KIND",
                 "MANY RUNS",
                 "first_writer",
                 "outlived",
                 "statuses",
                 "the first child's second child",
                 "forkpids:0(forkpids:0)"};
    } else {
        words = {"forkvalue", "forkarray",         "forkpids",      "forkexec", "forkthrice",
                 "forkloop",  "PARENT: value = 5", "CHILD: -16",    "pid1",     "Child Complete",
                 "Buffering", "line-buffered",     "fully buffered"};
    }
    // A plain substring search: a word hyphenated or broken across lines at 80 columns would not
    // be found.
    Outcome result = render();
    for (const std::string& word : words) {
        EXPECT_NE(result.out.find(word), std::string::npos) << page << " lacks " << word;
    }
}

// The synopsis names the same options as --help, which forktree makes from
// its one table of options: none missing, none that it does not take. An
// option counts as named by its long name or its letter.
TEST(ForktreeManual, SynopsisNamesTheOptionsThatHelpGives) {
    if (::access("/usr/bin/man", X_OK) != 0) {
        GTEST_SKIP() << "man is not installed (Debian package man-db)";
    }
    const std::filesystem::path forktree = program("forktree");
    if (!std::filesystem::exists(man_dir / "forktree.1") || !std::filesystem::exists(forktree)) {
        GTEST_SKIP() << "forktree is not built on this system";
    }
    // Wide and unhyphenated, so that no option name is broken across lines.
    const Outcome page =
        run({"/usr/bin/env", "MANWIDTH=1000", "MAN_KEEP_FORMATTING=", "/usr/bin/man", "--nh", "-l",
             (man_dir / "forktree.1").string()},
            Sink::pipe);
    // If SYNOPSIS is missing, from is npos and the search for DESCRIPTION also returns npos, so
    // the assertion below still catches it.
    const std::size_t from = page.out.find("SYNOPSIS");
    const std::size_t to = page.out.find("DESCRIPTION", from);
    ASSERT_NE(to, std::string::npos) << page.out;
    const std::string synopsis = page.out.substr(from, to - from);
    const Outcome help = run({forktree.string(), "--help"}, Sink::pipe);
    ASSERT_EQ(help.exit_code(), 0);

    // An option starts a line or follows whitespace, '[' or '|'; '=' and spaces end it. For
    // example, "[-o FILE]" yields "-o" and "--output=FILE" yields "--output".
    const std::regex named{R"((^|[\s\[|])(--?[a-z][a-z-]*))"};
    auto options_in = [&](const std::string& text) {
        std::set<std::string> found;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), named);
             it != std::sregex_iterator(); ++it) {
            found.insert((*it)[2]);
        }
        return found;
    };
    const std::set<std::string> in_synopsis = options_in(synopsis);
    // --help's option lines: "  -o, --output=FILE  ...", "  --json  ...".
    const std::regex line{R"(^  (-([a-z]), )?--([a-z-]+))", std::regex::multiline};
    std::set<std::string> in_help;
    for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), line);
         it != std::sregex_iterator(); ++it) {
        const std::string letter = (*it)[2].matched ? "-" + (*it)[2].str() : "";
        const std::string name = "--" + (*it)[3].str();
        in_help.insert(name);
        if (!letter.empty()) {
            in_help.insert(letter);
        }
        // Either the long name or the letter is enough to count as named in the synopsis.
        EXPECT_TRUE(in_synopsis.contains(name) || in_synopsis.contains(letter))
            << name << " is not in the synopsis:\n"
            << synopsis;
    }
    // At least 15 options guards against a regex that matches nothing, which would let both checks
    // pass vacuously.
    EXPECT_GE(in_help.size(), 15U) << help.out;
    // The reverse check: an option in the synopsis must be one that --help lists, by its long name
    // or its letter.
    for (const std::string& option : in_synopsis) {
        EXPECT_TRUE(in_help.contains(option)) << option << " is in the synopsis, not in --help";
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, Manual, ::testing::Values("forktree.1", "forkkit.7"),
                         [](const auto& info) {
                             std::string name = info.param;
                             // Test names allow no '.', so "forktree.1" becomes "forktree_1".
                             return name.replace(name.find('.'), 1, "_");
                         });

}  // namespace
}  // namespace forkkit::testing
