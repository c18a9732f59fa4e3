// SPDX-License-Identifier: MIT
// What processes did to files, on hand-made records: paths kept once and
// made absolute, the uses through the builder, the saved stream and the
// event check, each use's JSON, and a file's story through its renames.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "record/builder.hpp"
#include "record/event_check.hpp"
#include "record/event_stream.hpp"
#include "views/files.hpp"
#include "views/json.hpp"

namespace forkkit::views {
namespace {

using record::Access;
using record::FileCall;
using record::FileUse;
using record::event::FileUsed;

// add returns one index per distinct path: a new path gets the next index (a + 1 here), and a
// repeat returns the index it got the first time. The copy must keep both the indices and the
// lookups.
TEST(FilePaths, KeepsEachPathOnceAndItsPlacesThroughCopies) {
    record::FilePaths paths;
    const record::PathIndex a = paths.add("/w/a");
    EXPECT_EQ(paths.add("/w/b"), a + 1);
    EXPECT_EQ(paths.add("/w/a"), a);
    // Enough paths to move any growing table: each still found.
    for (int i = 0; i < 10000; ++i) {
        paths.add("/w/" + std::to_string(i));
    }
    const record::FilePaths copy = paths;
    // 10002 is /w/a and /w/b plus the 10000 numbered paths. The second add of /w/a added nothing.
    EXPECT_EQ(copy.size(), 10002U);
    EXPECT_EQ(copy.find("/w/b"), a + 1);
    EXPECT_EQ(copy.find("/w/9999"), paths.find("/w/9999"));
    EXPECT_EQ(copy[a], "/w/a");
    // A path never added gives an empty result, not an index.
    EXPECT_FALSE(copy.find("/w/c"));
}

TEST(FilePaths, AbsolutePathsAreTakenAsTheKernelLooksNamesUp) {
    struct Case {
        const char* folder;
        std::string path;
        std::string absolute;
    };
    // In order, the cases cover: a plain join; "." and ".." resolved by name; doubled and trailing
    // slashes dropped; ".." past the root staying at "/" (from /w/d, the second ".." reaches / and
    // the rest stay there); an empty path giving the folder itself; newline and 0xff bytes kept as
    // they are; and "..." as an ordinary name.
    const Case cases[] = {
        {"/w", "a.txt", "/w/a.txt"},
        {"/w", "./a/../b", "/w/b"},
        {"/w", "/etc//x/", "/etc/x"},
        {"/w/d", "../../../..", "/"},
        {"/", "", "/"},
        {"/w", "", "/w"},
        {"/w/", "x\ny\xff", "/w/x\ny\xff"},
        {"/w", "...", "/w/..."},
    };
    for (const Case& c : cases) {
        // The trace names the folder and path of a failing case, since one loop checks them all.
        SCOPED_TRACE(std::string{c.folder} + " + " + c.path);
        EXPECT_EQ(record::absolute_path(c.folder, c.path), c.absolute);
    }
}

TEST(FilePaths, ErrorsAreNamedAndReadBack) {
    EXPECT_EQ(record::error_name(ENOENT), "ENOENT");
    EXPECT_EQ(record::error_named("ENOENT"), ENOENT);
    EXPECT_EQ(record::error_named("ENAMETOOLONG"), ENAMETOOLONG);
    // A number this C library has no name for is written as itself.
    EXPECT_EQ(record::error_name(9999), "E9999");
    EXPECT_EQ(record::error_named("E9999"), 9999);
    // Only an exact name is read back. An unknown name, a bare E, E with 0 or a sign, a trailing
    // space, a bare number and the empty string all give no value.
    for (const char* name : {"EWHATEVER", "E", "E0", "E-1", "ENOENT ", "2", ""}) {
        EXPECT_FALSE(record::error_named(name)) << name;
    }
}

// A process made by the builder, with `uses` taken after it.
record::Record with_uses(bool files, const std::vector<FileUsed>& uses) {
    // Processes 100, 101 and 102 are taken in that order, so processes[0], [1] and [2] in the
    // tests below are pids 100, 101 and 102. The files setting decides whether file uses are kept
    // at all.
    record::RecordBuilder builder{{.files = files}};
    builder.take(record::event::Started{100, 1, std::nullopt});
    builder.take(record::event::Created{1, 101, 100, 100, "", std::nullopt});
    builder.take(record::event::Created{2, 102, 100, 100, "", std::nullopt});
    // The uses come after the three processes exist. A use from a pid never started or created,
    // such as 999 below, is still handed to take.
    for (const FileUsed& used : uses) {
        builder.take(used);
    }
    return builder.finish();
}

// An open that succeeds has error 0 and no second path. Only a rename carries a "to" path.
FileUsed opened(pid_t pid, std::int64_t ns, std::string path, Access access, bool created = false,
                int error = 0) {
    return {pid,
            FileUse{.ns = ns,
                    .call = FileCall::openat,
                    .access = access,
                    .created = created,
                    .error = error},
            std::move(path), std::nullopt};
}

FileUsed renamed(pid_t pid, std::int64_t ns, std::string from, std::string to) {
    return {pid, FileUse{.ns = ns, .call = FileCall::renameat2}, std::move(from), std::move(to)};
}

FileUsed removed(pid_t pid, std::int64_t ns, std::string path) {
    return {pid, FileUse{.ns = ns, .call = FileCall::unlinkat}, std::move(path), std::nullopt};
}

TEST(FileUses, TheBuilderKeepsThemOnlyWhenAskedAndEachPathOnce) {
    const std::vector<FileUsed> uses{opened(101, 5, "/w/a", Access::write, true),
                                     opened(102, 6, "/w/a", Access::read),
                                     opened(999, 7, "/w/unfollowed", Access::read)};
    // With files off, the builder drops every use and stores no path, and the record says uses
    // were not recorded.
    const record::Record without = with_uses(false, uses);
    EXPECT_FALSE(without.files);
    EXPECT_TRUE(without.processes[1].files.empty());
    EXPECT_EQ(without.paths.size(), 0U);

    const record::Record record = with_uses(true, uses);
    EXPECT_TRUE(record.files);
    ASSERT_EQ(record.processes[1].files.size(), 1U);
    ASSERT_EQ(record.processes[2].files.size(), 1U);
    EXPECT_EQ(record.processes[1].files[0].path, record.processes[2].files[0].path);
    EXPECT_TRUE(record.processes[1].files[0].created);
    // One path, not two: /w/a is shared by both uses, and pid 999's /w/unfollowed was never
    // followed, so its path is not stored either.
    EXPECT_EQ(record.paths.size(), 1U);
}

TEST(FileUses, EachUseIsOneJsonObjectInItsProcess) {
    const record::Record record =
        with_uses(true, {opened(101, 5, "/w/a\n\xff", Access::write, true),
                         opened(101, 6, "/w/none", Access::read, false, ENOENT),
                         renamed(101, 7, "/w/a\n\xff", "/w/b"), removed(101, 8, "/w/b")});
    const std::string json = render_json(record);
    const std::string expected =
        R"("files": [{"ns": 5, "call": "openat", "path": "/w/a\n\udcff", "access": "write", )"
        R"("created": true, "truncated": false, "failed": null}, )"
        R"({"ns": 6, "call": "openat", "path": "/w/none", "access": "read", "created": false, )"
        R"("truncated": false, "failed": "ENOENT"}, )"
        R"({"ns": 7, "call": "renameat2", "path": "/w/a\n\udcff", "to": "/w/b", "failed": null}, )"
        R"({"ns": 8, "call": "unlinkat", "path": "/w/b", "failed": null}]})";
    EXPECT_NE(json.find(expected), std::string::npos) << json;
    // The first process used none, and says so.
    EXPECT_NE(json.find(R"("files": []})"), std::string::npos) << json;
    // A record made without file uses has no "files" key anywhere.
    EXPECT_EQ(render_json(with_uses(false, {})).find("\"files\""), std::string::npos);
}

TEST(FileUses, TheStreamKeepsThemAndSaysTheyWereRecorded) {
    const record::BuilderSettings settings{.files = true};
    std::string stream = record::stream_header(settings);
    EXPECT_NE(stream.find(R"("files": true)"), std::string::npos) << stream;
    // A header built with default settings does not mention files.
    EXPECT_EQ(record::stream_header({}).find("files"), std::string::npos);
    for (const record::event::Event& event : std::vector<record::event::Event>{
             record::event::Started{100, 1, std::nullopt},
             opened(100, 5, "/w/a", Access::read_write, true), renamed(100, 6, "/w/a", "/w/b")}) {
        stream += record::event_line(event);
    }
    // The stream is read back from memory through a FILE*, as replay would read a saved file.
    std::FILE* in = ::fmemopen(stream.data(), stream.size(), "r");
    const record::Replayed replayed = record::replay(in);
    std::fclose(in);
    ASSERT_TRUE(replayed.record) << replayed.error;
    EXPECT_TRUE(replayed.record->files);
    ASSERT_EQ(replayed.record->processes[0].files.size(), 2U);
    // to is an index into the record's paths, like path. Here files[1] is the rename.
    EXPECT_EQ(replayed.record->paths[replayed.record->processes[0].files[1].to], "/w/b");
}

TEST(FileUses, TheCheckRefusesWhatNoBackEndSends) {
    struct Case {
        FileUsed used;
        const char* problem;  // empty: sound
    };
    const Case cases[] = {
        {opened(100, 5, "/w/a", Access::read), ""},
        {opened(100, 5, "w/a", Access::read), "\"path\" is not an absolute path"},
        {opened(100, 5, "", Access::read), "\"path\" is not an absolute path"},
        {renamed(100, 5, "/w/a", "b"), "\"to\" is not an absolute path"},
        {{100, FileUse{.call = FileCall::rename}, "/w/a", std::nullopt}, "a rename has no \"to\""},
        {{100, FileUse{.call = FileCall::unlink}, "/w/a", "/w/b"}, "only a rename has a \"to\""},
        {opened(77, 5, "/w/a", Access::read), "pid 77 was never created"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.problem);
        // Each case gets a fresh check that first learns pid 100. Its Started event must raise no
        // problem, so only the use under test can fail.
        record::EventCheck check;
        ASSERT_FALSE(check.check(record::event::Started{100, 1, std::nullopt}));
        const auto problem = check.check(c.used);
        // An empty expected problem means the use must pass. Otherwise the reported problem must
        // contain the expected text.
        if (std::string{c.problem}.empty()) {
            EXPECT_FALSE(problem) << *problem;
        } else {
            ASSERT_TRUE(problem);
            EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
        }
    }
}

// b.txt is written by one process, renamed to c.txt by another and read
// by a third; d.txt is another file, and e.txt a name that failed.
record::Record renaming_record() {
    // The record holds these processes: pid 100 is processes[0], and its files are, in order, the
    // read of c.txt and the e.txt rename. The test below marks that rename failed through
    // files[1].
    return with_uses(
        true,
        {opened(101, 1000, "/w/b.txt", Access::write, true),
         opened(101, 1500, "/w/d.txt", Access::read), renamed(102, 2000, "/w/b.txt", "/w/c.txt"),
         opened(100, 3000, "/w/c.txt", Access::read), renamed(100, 3500, "/w/e.txt", "/w/c.txt"),
         removed(102, 4000, "/w/c.txt")});
}

TEST(FileStory, FollowsRenamesBothWaysInTimeOrder) {
    record::Record record = renaming_record();
    // The failed rename does not join e.txt's story to c.txt's.
    record.processes[0].files[1].error = ENOENT;
    // The c.txt story includes b.txt's write and rename from before the rename, in ns order. It
    // leaves out d.txt. Times are seconds with six decimals, so 1000 ns reads 0.000001 s and 3500
    // ns reads 0.000003 s.
    const std::string from_c = render_file_story(record, "/w/c.txt");
    EXPECT_EQ(from_c,
              "/w/c.txt: 5 uses by 3 processes\n"
              "  0.000001 s  ? 101\n"
              "      openat /w/b.txt: write, created\n"
              "  0.000002 s  ? 102\n"
              "      renameat2 /w/b.txt: renamed to /w/c.txt\n"
              "  0.000003 s  ? 100\n"
              "      openat /w/c.txt: read\n"
              "  0.000003 s  ? 100\n"
              "      renameat2 /w/e.txt: renamed to /w/c.txt, failed with ENOENT\n"
              "  0.000004 s  ? 102\n"
              "      unlinkat /w/c.txt: removed\n");
    // From the old name, the same story but for what only the new name's
    // failed rename touched.
    EXPECT_EQ(file_story(record, "/w/b.txt").size(), 5U);
    // A path with no uses is named as unused. A default Record, made without file uses, says so
    // instead of reporting no uses.
    EXPECT_EQ(render_file_story(record, "/w/nothing"), "/w/nothing: no process used it\n");
    EXPECT_EQ(render_file_story(record::Record{}, "/w/c.txt"),
              "/w/c.txt: the run was recorded without --files\n");
}

// A name may hold any byte: the story shows each, and a terminal is sent
// no control byte and no broken UTF-8.
TEST(FileStory, NamesAreShownWithEveryByteVisible) {
    const record::Record record =
        with_uses(true, {opened(101, 1000, "/w/\xff\n\x1b\xe2\x82\xac\\", Access::read)});
    // Bytes are shown as follows: 0xff, newline and ESC as \xff, \n and \x1b; the valid UTF-8 euro
    // sign as it is; and the backslash doubled.
    EXPECT_EQ(render_file_story(record, "/w/\xff\n\x1b\xe2\x82\xac\\"),
              "/w/\\xff\\n\\x1b\xe2\x82\xac\\\\: 1 use by 1 process\n"
              "  0.000001 s  ? 101\n"
              "      openat /w/\\xff\\n\\x1b\xe2\x82\xac\\\\: read\n");
}

TEST(FileStory, AsJsonNamesEachUsesProcess) {
    const record::Record record = with_uses(
        true, {opened(101, 1000, "/w/b", Access::write, true), renamed(102, 2000, "/w/b", "/w/c")});
    // The JSON story numbers uses from 1 in order and adds each use's pid. Otherwise each use has
    // the same fields as in the record's JSON.
    EXPECT_EQ(render_file_story_json(record, "/w/c"),
              "{\"file\": \"/w/c\", \"uses\": [\n"
              "  {\"order\": 1, \"pid\": 101, \"ns\": 1000, \"call\": \"openat\", \"path\": "
              "\"/w/b\", \"access\": \"write\", \"created\": true, \"truncated\": false, "
              "\"failed\": null},\n"
              "  {\"order\": 2, \"pid\": 102, \"ns\": 2000, \"call\": \"renameat2\", \"path\": "
              "\"/w/b\", \"to\": \"/w/c\", \"failed\": null}\n"
              "]}\n");
    // An unused path gives an empty uses array, not an error.
    EXPECT_EQ(render_file_story_json(record, "/w/x"), "{\"file\": \"/w/x\", \"uses\": []}\n");
}

// What the whole run made, took in and left behind: b.txt made then
// renamed to c.txt (so b.txt is gone, c.txt made by the renamer); d.txt
// read and never made; a file read after the run made it is no input;
// a failed open makes nothing.
TEST(RunFiles, TellsWhatTheRunMadeWhatItReadAndWhatItLeftNoTraceOf) {
    const record::Record record = with_uses(
        true,
        {opened(101, 1000, "/w/b.txt", Access::write, true),
         opened(101, 1500, "/w/d.txt", Access::read), renamed(102, 2000, "/w/b.txt", "/w/c.txt"),
         opened(100, 3000, "/w/c.txt", Access::read),
         opened(100, 3100, "/w/tmp", Access::read_write, true), removed(100, 3200, "/w/tmp"),
         opened(100, 3300, "/w/never", Access::write, true, EACCES)});
    // c.txt counts as made by pid 102, whose rename gave it its name. b.txt counts as made and
    // removed, since the rename took its name away. c.txt's later read by 100 does not make it an
    // input. The failed open of /w/never appears nowhere.
    EXPECT_EQ(render_run_files(record),
              "made by the run: 1\n"
              "  /w/c.txt  by ? 102\n"
              "read, not made by the run: 1\n"
              "  /w/d.txt\n"
              "made and removed: 2\n"
              "  /w/b.txt  by ? 101\n"
              "  /w/tmp  by ? 100\n");
    // maker is the process's index in the record: 2, 1 and 0 for pids 102, 101 and 100.
    EXPECT_EQ(render_run_files_json(record),
              "{\"made\": [{\"path\": \"/w/c.txt\", \"maker\": 2}], \"inputs\": [\"/w/d.txt\"], "
              "\"temporaries\": [{\"path\": \"/w/b.txt\", \"maker\": 1}, {\"path\": \"/w/tmp\", "
              "\"maker\": 0}]}");
    // There is one count per process, in record order.
    const std::vector<FileCounts> counts = files_by_process(record);
    ASSERT_EQ(counts.size(), 3U);
    EXPECT_EQ(counts[0].made, 1U);  // /w/tmp
    EXPECT_EQ(counts[0].read, 1U);  // /w/c.txt
    // Pid 101 made b.txt and read d.txt.
    EXPECT_EQ(counts[1].made, 1U);
    EXPECT_EQ(counts[1].read, 1U);
    EXPECT_EQ(counts[2].made, 1U);  // c.txt, by its rename
}

TEST(FileStory, APathGivenIsTakenAgainstTheFolderOrAsTheEndOfOne) {
    const record::Record record =
        with_uses(true, {opened(101, 1, "/build/src/hello.o", Access::write, true),
                         opened(101, 2, "/build/lib/x.o", Access::write, true),
                         opened(101, 3, "/other/lib/x.o", Access::write, true)});
    struct Case {
        const char* path;
        const char* folder;
        const char* found;  // empty: none, and `problem` says why
        const char* problem;
    };
    // These cases show the lookup order. A relative path found in the record once joined to the
    // folder is taken as joined. Failing that, a recorded path that ends with it is taken when
    // exactly one does. When none does, the joined path is returned even though unused. When
    // several do, nothing is returned, and problem names each of them.
    const Case cases[] = {
        {"src/hello.o", "/build", "/build/src/hello.o", ""},
        {"./src/../src/hello.o", "/build", "/build/src/hello.o", ""},
        {"src/hello.o", "/elsewhere", "/build/src/hello.o", ""},
        {"hello.o", "/elsewhere", "/build/src/hello.o", ""},
        {"/build/lib/x.o", "/", "/build/lib/x.o", ""},
        // Not in the record: taken against the folder, and found unused.
        {"missing.o", "/build", "/build/missing.o", ""},
        {"lib/x.o", "/elsewhere", "",
         "\"lib/x.o\" could be any of 2 files: /build/lib/x.o, /other/lib/x.o; give its "
         "absolute path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string problem;
        // problem is filled only when no path is returned, and stays empty otherwise.
        EXPECT_EQ(story_path(record, c.path, c.folder, problem), c.found);
        EXPECT_EQ(problem, c.problem);
    }
}

}  // namespace
}  // namespace forkkit::views
