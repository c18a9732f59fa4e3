// SPDX-License-Identifier: MIT
// The critical path of a real build that no one here wrote: GNU hello from
// Debian's sources, configured untraced, then built with make -j2 under
// forktree --critical-path, under each back end. The path must run through
// the compiler's processes and cover the build's wall time, and show of
// the saved events must give the same path. The sources are where
// FORKKIT_HELLO_SOURCE says (a folder holding hello-*/, as `apt-get source
// hello` unpacks it there); .ci/run fetches them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "run.hpp"
#include "traced.hpp"

namespace forkkit::testing {
namespace {

namespace fs = std::filesystem;

// The unpacked source of hello, or none.
std::optional<fs::path> hello_source() {
    const char* folder = std::getenv("FORKKIT_HELLO_SOURCE");
    if (folder == nullptr || !fs::is_directory(folder)) {
        return std::nullopt;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (entry.is_directory() && entry.path().filename().string().starts_with("hello-") &&
            fs::exists(entry.path() / "configure")) {
            return entry.path();
        }
    }
    return std::nullopt;
}

std::int64_t number_after(const std::string& json, const std::string& key) {
    const std::size_t at = json.find("\"" + key + "\": ");
    return at == std::string::npos ? -1 : std::stoll(json.substr(at + key.size() + 4));
}

class RealBuild : public EachBackend {
protected:
    // The source, copied into `tree` and configured untraced; skips when
    // there is no source or no compiler.
    void configured_source(const fs::path& tree) {
        const std::optional<fs::path> source = hello_source();
        if (!source) {
            GTEST_SKIP() << "no source of GNU hello: set FORKKIT_HELLO_SOURCE to a folder where "
                            "`apt-get source hello` unpacked it (.ci/run does, after adding a "
                            "deb-src line)";
        }
        for (const char* needed : {"/usr/bin/make", "/usr/bin/cc"}) {
            if (!installed(needed)) {
                GTEST_SKIP() << needed << " is not installed (Debian package build-essential)";
            }
        }
        // Copied with its times, which make compares: a copy newer than its
        // inputs would have the build run the autotools again.
        const Outcome copied = run({"/bin/cp", "-a", source->string(), tree.string()}, Sink::pipe);
        ASSERT_EQ(copied.exit_code(), 0) << copied.err;
        const Outcome configured = run({"/bin/sh", "./configure", "--quiet"}, Sink::pipe, tree);
        ASSERT_EQ(configured.exit_code(), 0) << configured.err;
    }
};

TEST_P(RealBuild, ThePathOfGnuHellosBuildRunsThroughItsCompilers) {
    TempDir dir;
    const fs::path tree = dir.path() / "hello";
    configured_source(tree);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }

    const std::string backend = GetParam() == tested::bpf ? "bpf" : "ptrace";
    const std::string events = (dir.path() / "build.events").string();
    const std::string json = (dir.path() / "path.json").string();
    const Outcome built =
        run({program("forktree").string(), "--backend", backend, "--critical-path", "--json",
             "--events", events, "-o", json, "/usr/bin/make", "-j2"},
            Sink::pipe, tree);
    ASSERT_EQ(built.exit_code(), 0) << built.err;
    ASSERT_TRUE(fs::exists(tree / "hello")) << "the build made no program";
    const std::string path = read_text(json);
    EXPECT_GT(number_after(path, "total_ns"), 0) << path;
    EXPECT_EQ(number_after(path, "total_ns"), number_after(path, "wall_ns"))
        << "the path covers the build: " << path;

    const Outcome shown = run(
        {program("forktree").string(), "show", events, "--critical-path", "--json"}, Sink::pipe);
    ASSERT_EQ(shown.exit_code(), 0) << shown.err;
    EXPECT_EQ(shown.out, path) << "show of the saved events gives the build's own path";

    // The text names each segment's process: the compiler proper, the
    // assembler or the linker run whole on the path.
    const Outcome text =
        run({program("forktree").string(), "show", events, "--critical-path"}, Sink::pipe);
    ASSERT_EQ(text.exit_code(), 0) << text.err;
    EXPECT_TRUE(std::regex_search(text.out, std::regex{R"(%  (cc1|as|ld|collect2) [^\n]* ran\n)"}))
        << text.out;
    EXPECT_TRUE(std::regex_search(text.out, std::regex{R"(\d%  make [^\n]*\n)"})) << text.out;
}

// Who made each file of the build, and who read it: the object's story
// goes from the compiler proper, which read hello.c, through the assembler
// that wrote the object, to the linker that read it and made the program.
TEST_P(RealBuild, TheStoryOfGnuHellosObjectGoesFromItsCompilerToItsLinker) {
    if (!GetParam()->can(session::Capability::files)) {
        GTEST_SKIP() << GetParam()->title << " cannot record files: "
                     << GetParam()->cannot[static_cast<std::size_t>(session::Capability::files)];
    }
    TempDir dir;
    const fs::path tree = dir.path() / "hello";
    configured_source(tree);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    const std::string events = (dir.path() / "build.events").string();
    const Outcome built = run({program("forktree").string(), "--files", "--events", events, "-o",
                               "/dev/null", "/usr/bin/make", "-j2"},
                              Sink::pipe, tree);
    ASSERT_EQ(built.exit_code(), 0) << built.err;
    auto story = [&](const std::string& file) {
        const Outcome shown =
            run({program("forktree").string(), "show", events, "--file", file}, Sink::pipe, tree);
        EXPECT_EQ(shown.exit_code(), 0) << shown.err;
        return shown.out;
    };
    const std::string folder = fs::canonical(tree).string();
    const std::string object = story("src/hello.o");
    EXPECT_TRUE(object.starts_with(folder + "/src/hello.o: ")) << object;
    EXPECT_TRUE(std::regex_search(
        object,
        std::regex{R"(  as \d+ [^\n]*\n      openat [^\n]*/src/hello\.o: (read-)?write, created)"}))
        << object;
    EXPECT_TRUE(std::regex_search(
        object, std::regex{R"(  ld \d+ [^\n]*\n      openat [^\n]*/src/hello\.o: read)"}))
        << object;
    const std::string program_story = story("hello");
    EXPECT_TRUE(
        std::regex_search(program_story, std::regex{R"(  ld \d+ [^\n]*\n      openat )" + folder +
                                                    R"(/hello: (read-)?write, created)"}))
        << program_story;
    const std::string source = story("src/hello.c");
    EXPECT_TRUE(std::regex_search(source, std::regex{R"(  cc1 \d+ [^\n]*\n      openat )" + folder +
                                                     R"(/src/hello\.c: read)"}))
        << source;
}

INSTANTIATE_TEST_SUITE_P(Backends, RealBuild, ::testing::ValuesIn(each_backend), backend_name);

}  // namespace
}  // namespace forkkit::testing
