// SPDX-License-Identifier: MIT
// forktree --files and --file PATH as a user meets them: a file's story
// from its maker to its readers, through a rename, from the run and from
// its saved events alike; hostile names and places; many opens; and the
// requests it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "run.hpp"
#include "traced.hpp"

namespace forkkit::testing {
namespace {

// The story with its times and pids, which no two runs share, made "T"
// and "PID".
std::string without_times(const std::string& story) {
    // The pattern matches a line start, a time with exactly six decimals, the process name
    // (captured) and its pid; "\n  1.234567 s  sh 4242" becomes "\n  T s  sh PID". It needs a
    // newline before the line, so the heading line is left alone.
    static const std::regex who{"\n  [0-9]+\\.[0-9]{6} s  ([^ ]+) [0-9]+"};
    return std::regex_replace(story, who, "\n  T s  $1 PID");
}

// A shell makes b.txt, mv renames it to c.txt, cat reads it and rm removes it; the --file story
// goes to story.txt through -o, while the events are saved for show to tell again.
TEST(Files, TheStoryOfAFileGoesFromItsMakerThroughARenameToItsReader) {
    TempDir dir;
    // The story prints resolved paths, so the expected text is built from the folder's canonical
    // form, not from the path as given.
    const std::string folder = std::filesystem::canonical(dir.path()).string();
    const std::filesystem::path story = dir.path() / "story.txt";
    const std::filesystem::path events = dir.path() / "run.events";
    // The command runs in dir, so the relative c.txt and the shell's relative names resolve inside
    // it.
    const Outcome outcome =
        run({program("forktree").string(), "--events", events.string(), "-o", story.string(),
             "--file", "c.txt", "/bin/sh", "-c",
             "echo made > b.txt; /bin/mv b.txt c.txt; /bin/cat c.txt; /bin/rm c.txt"},
            Sink::pipe, dir.path());
    EXPECT_EQ(outcome.exit_code(), 0) << outcome.err;
    // Only cat's output reaches stdout; the story went to the -o file.
    EXPECT_EQ(outcome.out, "made\n");
    // The expected story has a heading with the path and its counts, then for each process a line
    // with its time, name, pid and quoted arguments, and under it an indented line for each use.
    const std::string expected = folder +
                                 "/c.txt: 4 uses by 4 processes\n"
                                 "  T s  sh PID -c 'echo made > b.txt; /bin/mv b.txt "
                                 "c.txt; /bin/cat c.txt; /bin/rm c.txt'\n"
                                 "      openat " +
                                 folder +
                                 "/b.txt: write, created\n"
                                 "  T s  mv PID b.txt c.txt\n"
                                 "      renameat2 " +
                                 folder + "/b.txt: renamed to " + folder +
                                 "/c.txt\n"
                                 "  T s  cat PID c.txt\n"
                                 "      openat " +
                                 folder +
                                 "/c.txt: read\n"
                                 "  T s  rm PID c.txt\n"
                                 "      unlinkat " +
                                 folder + "/c.txt: removed\n";
    const std::string told = read_text(story);
    EXPECT_EQ(without_times(told), expected);

    // The saved run tells the same story, byte for byte, from anywhere.
    const Outcome shown =
        run({program("forktree").string(), "show", events.string(), "--file", folder + "/b.txt"},
            Sink::pipe, "/");
    EXPECT_EQ(shown.exit_code(), 0) << shown.err;
    // The old name's story is the new name's: the same uses.
    EXPECT_EQ(shown.out.substr(shown.out.find('\n')), told.substr(told.find('\n')));
    EXPECT_EQ(shown.out.substr(0, shown.out.find(':')), folder + "/b.txt");
    // Run from dir, the relative c.txt is resolved against show's own working directory, as the
    // heading in the JSON shows.
    const Outcome json =
        run({program("forktree").string(), "show", events.string(), "--json", "--file", "c.txt"},
            Sink::pipe, dir.path());
    EXPECT_EQ(json.exit_code(), 0) << json.err;
    EXPECT_TRUE(json.out.starts_with("{\"file\": \"" + folder + "/c.txt\", \"uses\": [\n"))
        << json.out;
    // There is one "order" key for each use, so four of them mean the four uses.
    EXPECT_EQ(count_of(json.out, "\"order\": "), 4U) << json.out;
    // The rename carries both its path and its to, and a call that succeeded has failed set to
    // null.
    EXPECT_NE(json.out.find("\"call\": \"renameat2\", \"path\": \"" + folder +
                            "/b.txt\", \"to\": \"" + folder + "/c.txt\", \"failed\": null}"),
              std::string::npos)
        << json.out;
}

// The uses a record holds of paths under `folder`, one text each:
// "call path access created truncated error".
std::vector<std::string> uses_under(const record::Record& record, const std::string& folder) {
    // Uses of paths outside folder, such as python's own startup files, are skipped, so only the
    // script's calls are compared.
    std::vector<std::string> uses;
    for (const record::Process& process : record.processes) {
        for (const record::FileUse& use : process.files) {
            // use.path is an index into record.paths, not the text of the path itself.
            const std::string& path = record.paths[use.path];
            if (!path.starts_with(folder)) {
                continue;
            }
            // The folder prefix is cut off, leaving "/name"; a use of the folder itself leaves
            // nothing, which yields the double space in "openat  read-write". A call with no
            // access, such as rmdir, shows "-".
            std::string text = std::string{record::file_call_name(use.call)} + " " +
                               path.substr(folder.size()) + " " +
                               std::string{record::access_name(use.access).value_or("-")};
            text += use.created ? " created" : "";
            text += use.truncated ? " truncated" : "";
            text += use.unnamed ? " unnamed" : "";
            // no_path marks a use with no second path; only renames carry one.
            text += use.to != record::no_path ? " to " + record.paths[use.to].substr(folder.size())
                                              : "";
            text += use.error != 0 ? " " + record::error_name(use.error) : "";
            uses.push_back(text);
        }
    }
    return uses;
}

// The suite runs once for each backend in each_backend.
class HostileFiles : public EachBackend {};

TEST_P(HostileFiles, NamesAndPlacesThatBreakNaiveReadersAreKeptWhole) {
    // A backend that cannot record files is skipped; its cannot array, indexed by capability,
    // gives the reason.
    if (!GetParam()->can(session::Capability::files)) {
        GTEST_SKIP() << GetParam()->title << " cannot record files: "
                     << GetParam()->cannot[static_cast<std::size_t>(session::Capability::files)];
    }
    if (!installed("/usr/bin/python3")) {
        GTEST_SKIP() << "python3 is not installed: it makes the hostile calls";
    }
    TempDir dir;
    const std::string folder = std::filesystem::canonical(dir.path()).string();
    // A name with a line end and a byte that is not UTF-8; a folder removed
    // while the process is in it; a path longer than the kernel takes; a
    // file with no name; an existing file emptied.
    const char* script =
        "import os\n"
        "os.close(os.open(b'new\\nline\\xff', os.O_CREAT | os.O_WRONLY))\n"
        "os.close(os.open('kept', os.O_CREAT | os.O_WRONLY | os.O_TRUNC))\n"
        "os.close(os.open('kept', os.O_WRONLY | os.O_TRUNC))\n"
        "os.close(os.open('.', os.O_TMPFILE | os.O_RDWR))\n"
        "try:\n"
        "    os.open('x' * 5000, os.O_RDONLY)\n"
        "except OSError:\n"
        "    pass\n"
        "os.mkdir('gone')\n"
        "os.chdir('gone')\n"
        "os.rmdir('../gone')\n"
        "try:\n"
        "    os.open('inside', os.O_CREAT | os.O_WRONLY)\n"
        "except OSError:\n"
        "    pass\n";
    const Traced traced = run_traced({"/usr/bin/python3", "-B", "-c", script}, Sink::pipe,
                                     {.files = true, .cwd = dir.path(), .backend = GetParam()});
    ASSERT_EQ(traced.outcome.exit_code(), 0) << traced.outcome.err;
    const std::vector<std::string> uses = uses_under(traced.record, folder);
    // The script opens a name 5000 bytes long; the record keeps 4096 of those bytes after the
    // slash, with the ENAMETOOLONG the call failed with.
    const std::string long_name = "/" + std::string(4096, 'x');
    // O_TMPFILE on "." is recorded as a use of the folder itself, marked unnamed; the open inside
    // the removed folder keeps the path /gone/inside, along with ENOENT.
    const std::vector<std::string> expected{
        "openat /new\nline\xff write created",
        "openat /kept write created",
        "openat /kept write truncated",
        "openat  read-write created unnamed",
        "openat " + long_name + " read ENAMETOOLONG",
        "rmdir /gone -",
        "openat /gone/inside write ENOENT",
    };
    // Each use is cut to 80 bytes and shown with its length, so the long name does not swamp a
    // failure message.
    std::string all;
    for (const std::string& use : uses) {
        all += use.substr(0, 80) + " (" + std::to_string(use.size()) + ")\n";
    }
    // Each expected use only has to appear somewhere among the uses; their order and any other
    // uses are not checked.
    for (const std::string& use : expected) {
        EXPECT_NE(std::find(uses.begin(), uses.end(), use), uses.end())
            << use.substr(0, 80) << " (" << use.size() << ") among\n"
            << all;
    }
}

// A hundred thousand opens of one file in one process must all be kept: none lost, each counted,
// and all in time order.
TEST_P(HostileFiles, AHundredThousandOpensInOneProcessAreEachKept) {
    if (!GetParam()->can(session::Capability::files)) {
        GTEST_SKIP() << GetParam()->title << " cannot record files: "
                     << GetParam()->cannot[static_cast<std::size_t>(session::Capability::files)];
    }
    if (!installed("/usr/bin/python3")) {
        GTEST_SKIP() << "python3 is not installed: it makes the opens";
    }
    TempDir dir;
    dir.add_file("f");
    const Traced traced = run_traced(
        {"/usr/bin/python3", "-B", "-c",
         "import os\nfor i in range(100000):\n    os.close(os.open('f', os.O_RDONLY))\n"},
        Sink::pipe, {.files = true, .cwd = dir.path(), .backend = GetParam()});
    ASSERT_EQ(traced.outcome.exit_code(), 0) << traced.outcome.err;
    // An empty lost_events counts as zero lost.
    EXPECT_EQ(traced.record.lost_events.value_or(0), 0U);
    const std::string path = std::filesystem::canonical(dir.path() / "f").string();
    // The last process in the record is taken to be python.
    const record::Process& python = traced.record.processes.back();
    // paths.find yields an optional index into paths; it is empty when the path was never
    // recorded.
    const auto f = traced.record.paths.find(path);
    ASSERT_TRUE(f);
    EXPECT_EQ(std::count_if(python.files.begin(), python.files.end(),
                            [&](const record::FileUse& use) { return use.path == *f; }),
              100000);
    // Uses must be stored in the order of their ns times.
    EXPECT_TRUE(std::is_sorted(
        python.files.begin(), python.files.end(),
        [](const record::FileUse& a, const record::FileUse& b) { return a.ns < b.ns; }));
}

INSTANTIATE_TEST_SUITE_P(Backends, HostileFiles, ::testing::ValuesIn(each_backend), backend_name);

// The refused requests each exit with status 2, print nothing on stdout, and give an exact first
// line on stderr.
TEST(Files, RequestsItCannotMakeAreRefusedAndSaySo) {
    TempDir dir;
    const std::string events = (dir.path() / "run.events").string();
    // A saved run made without --files is used both by the show case and by the last check.
    ASSERT_EQ(
        run({program("forktree").string(), "--events", events, "-o", "/dev/null", "/bin/true"},
            Sink::pipe)
            .exit_code(),
        0);
    struct Case {
        std::vector<std::string> arguments;
        const char* said;
    };
    const Case cases[] = {
        {{"--runs", "2", "--files", "/bin/true"},
         "forktree: --runs and --files exclude each other\n"},
        {{"--file", "x", "--summary", "/bin/true"},
         "forktree: --summary and --file exclude each other\n"},
        {{"--file", "x", "--critical-path", "/bin/true"},
         "forktree: --critical-path and --file exclude each other\n"},
        {{"show", events, "--files"},
         "forktree: --files is for a run: show makes views of saved events\n"},
        {{"--file", "x", "--file", "y", "/bin/true"}, "forktree: --file given twice\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{program("forktree").string()};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const Outcome outcome = run(argv, Sink::pipe);
        SCOPED_TRACE(c.said);
        EXPECT_EQ(outcome.exit_code(), 2);
        // Only stderr up to and including its first newline is compared, so anything printed after
        // that line is not checked.
        EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n') + 1), c.said);
        EXPECT_EQ(outcome.out, "");
    }
    // A saved run without files says so, rather than that nothing used it.
    const Outcome shown =
        run({program("forktree").string(), "show", events, "--file", "/x"}, Sink::pipe);
    // For a run saved without --files, show says that files were not recorded, not that nothing
    // used the path.
    EXPECT_EQ(shown.out, "/x: the run was recorded without --files\n");
}

}  // namespace
}  // namespace forkkit::testing
