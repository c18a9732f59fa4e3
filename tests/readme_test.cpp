// SPDX-License-Identifier: MIT
// The README's recipes and the forktree guide's (docs/forktree.md), run as
// a reader runs them: every sh block, in order, from the root of a fresh
// copy of the tree, with the built programs where
// the README says they are. Each must succeed, and together they must leave
// `git status` clean. Blocks that build or test the whole project, need
// root or a package that is missing, or take the terminal (--live), are
// skipped, and the test says which.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "run.hpp"

namespace forkkit::testing {
namespace {

const std::filesystem::path source = FORKKIT_SOURCE_DIR;

std::vector<std::string> sh_blocks(const std::string& markdown) {
    std::vector<std::string> blocks;
    std::istringstream lines{markdown};
    std::string line;
    std::string block;
    bool inside = false;
    while (std::getline(lines, line)) {
        if (!inside && line == "```sh") {
            inside = true;
            block.clear();
        } else if (inside && line == "```") {
            inside = false;
            blocks.push_back(block);
        } else if (inside) {
            block += line + "\n";
        }
    }
    return blocks;
}

// Why a block is not run here, or "" to run it.
std::string reason_to_skip(const std::string& block) {
    if (block.find("cmake --workflow") != std::string::npos ||
        block.find("ctest ") != std::string::npos) {
        return "it builds or tests the project, as this test's own build did";
    }
    if (block.find("sudo ") != std::string::npos || block.find("apt-get") != std::string::npos) {
        return "it needs root and installs a package";
    }
    if (block.find("--live") != std::string::npos) {
        return "it takes a terminal and waits for keys (tests/trace/live_test.cpp drives it in "
               "tmux)";
    }
    if (block.find("dot -T") != std::string::npos && ::access("/usr/bin/dot", X_OK) != 0) {
        return "graphviz's dot is not installed";
    }
    return "";
}

// Runs a shell command line in `dir`, its output to the test's log.
Outcome shell(const std::string& command, const std::filesystem::path& dir) {
    return run({"/bin/bash", "-e", "-c", command}, Sink::pipe, dir);
}

TEST(Readme, RecipesRunAsWrittenAndLeaveTheCheckoutClean) {
    if (::access("/usr/bin/git", X_OK) != 0) {
        GTEST_SKIP() << "git is not installed: it tells whether the recipes left files behind";
    }
    // A fresh copy of the tracked files, committed, so that git status
    // starts clean; the programs where the README's recipes look for them.
    TempDir copy;
    Outcome made =
        shell("git -C '" + source.string() + "' ls-files -z | (cd '" + source.string() +
                  "' && xargs -0 cp --parents -t '" + copy.path().string() +
                  "') && git init -q && git add -A && "
                  "git -c user.name=test -c user.email=test@invalid commit -q -m copy && "
                  "mkdir -p build/tour && ln -s '" +
                  program("forkvalue").parent_path().string() + "' build/tour/bin",
              copy.path());
    ASSERT_EQ(made.exit_code(), 0) << made.err;

    // The README's recipes, then the forktree guide's, which it points to.
    std::vector<std::string> blocks = sh_blocks(read_text(source / "README.md"));
    ASSERT_GE(blocks.size(), 3U);
    const std::vector<std::string> guide = sh_blocks(read_text(source / "docs" / "forktree.md"));
    ASSERT_GE(guide.size(), 5U);
    blocks.insert(blocks.end(), guide.begin(), guide.end());
    std::string skipped;
    for (const std::string& block : blocks) {
        SCOPED_TRACE(block);
        if (const std::string reason = reason_to_skip(block); !reason.empty()) {
            skipped += "skipped, ";
            skipped += reason;
            skipped += ":\n";
            skipped += block;
            continue;
        }
        Outcome ran = shell(block, copy.path());
        EXPECT_EQ(ran.exit_code(), 0) << ran.err;
    }
    Outcome status = shell("git status --porcelain", copy.path());
    EXPECT_EQ(status.out, "") << "the recipes left the checkout changed";
    std::cout << skipped;
}

}  // namespace
}  // namespace forkkit::testing
