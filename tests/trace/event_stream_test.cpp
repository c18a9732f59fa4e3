// SPDX-License-Identifier: MIT
// The saved event stream's lines: every kind of event read back as it was
// written, every byte kept; and the JSON reader under them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "record/event_stream.hpp"
#include "record/json_text.hpp"

namespace forkkit::record {
namespace {

using namespace event;

// Text that JSON cannot carry as it is: quotes, line ends, control bytes,
// bytes that are not UTF-8, a character outside the BMP, and a NUL.
const std::string awkward =
    std::string{"a \"q\" \\ \n\t\x1b \xff\xfe \xe2\x82 \xf0\x9f\x98\x80 "} + '\0' + "end";

// Each event, built with the awkward text in every string it holds and with each optional field
// once filled and once left empty, is written by event_line and read back by read_event_line; the
// two must compare equal field by field through Event's operator==.
TEST(EventStream, EveryEventReadsBackAsItWasWritten) {
    Exec exec{awkward, 42};
    exec.argv = std::vector<std::string>{awkward, "", "-x"};
    exec.cwd = "/tmp/" + awkward;
    Write write;
    write.tid = 7;
    write.ns = 1;
    write.end_ns = 2;
    write.fd = 2;
    write.stream = Stream::stderr_stream;
    write.call = "writev";
    // 1 << 40 needs more than 32 bits, and it differs from data's length, so the line must carry
    // the count it was given rather than one worked out from the data.
    write.bytes = 1ULL << 40;
    write.data = awkward;
    // 1 << 33 likewise needs more than 32 bits, so a narrower field would lose it on the way back.
    write.offset = 1ULL << 33;
    // Left at its defaults apart from the stream, this write shows that an almost empty Write also
    // reads back equal.
    Write elsewhere;
    elsewhere.stream = Stream::elsewhere;
    // Both a name and a value are awkward, so escaping is checked on the environment's keys as
    // well as on its values.
    const Environment environment{{awkward, awkward}, {"HOME", "/root"}};
    const std::vector<Event> events = {
        Started{100, 99, environment},
        Started{100, 99, std::nullopt},
        Created{5, 101, 100, 100, "", std::nullopt},
        Created{6, 102, 1, std::nullopt, awkward, environment},
        CreatorFound{102, 100},
        Attached{200, 1, 199, exec, environment},
        Attached{200, 1, std::nullopt, Exec{"/bin/sh", 0}, std::nullopt},
        Execd{100, exec, std::nullopt},
        Exiting{9, 100, 1, Cost{1, 2, 3}},
        Exiting{9, 100, std::nullopt, Cost{}},
        ParentNow{101, 1},
        Ended{10, 100, W_EXITCODE(3, 0), 99, Cost{4, 5, std::nullopt}},
        Ended{10, 100, SIGKILL, std::nullopt, std::nullopt},
        Wrote{100, write},
        Wrote{100, elsewhere},
        Waited{100, Wait{100, 3, 4, std::nullopt}, 101, std::nullopt},
        Waited{100, Wait{101, 3, 4, std::nullopt}, std::nullopt, Waited::Unnamed{P_PGID, 12}},
        Placed{100, Place{"/" + awkward, 1, 4026532000}},
        Placed{100, Place{"", 100, 4026531836}},
        Injected{100, Injection{"fork", 8, "EAGAIN", "fork:1"}},
        Gone{101},
        Killing{11},
        Lost{1ULL << 50},
        FileUsed{
            100,
            FileUse{
                .ns = 12, .call = FileCall::openat, .access = Access::read_write, .created = true},
            "/" + awkward, std::nullopt},
        FileUsed{100, FileUse{.ns = 13, .call = FileCall::renameat2, .error = EXDEV}, "/a",
                 "/" + awkward},
        FileUsed{100, FileUse{.ns = 14, .call = FileCall::unlinkat, .error = 9999}, "/x",
                 std::nullopt},
        FileUsed{100,
                 FileUse{.ns = 15,
                         .call = FileCall::openat2,
                         .access = Access::write,
                         .created = true,
                         .unnamed = true},
                 "/tmp", std::nullopt},
        Grouped{100, Group{16, 100, 99, Terminal::background}},
        Grouped{100, Group{17, 0, 0, Terminal::none}},
        Grouped{100, Group{18, 100, 100, Terminal::foreground}},
    };
    // Each line is checked for shape first, then read back; SCOPED_TRACE puts the written line
    // into any failure message.
    for (const Event& event : events) {
        const std::string line = event_line(event);
        SCOPED_TRACE(line);
        // A line is one JSON object, closed with its brace and followed by exactly one newline.
        ASSERT_TRUE(line.ends_with("}\n"));
        // One line: no line end inside it.
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        bool known = false;
        // read_event_line takes a line without its newline, so the last byte is cut off first;
        // known is an out-parameter the reader sets.
        const std::optional<Event> read = read_event_line(line.substr(0, line.size() - 1), known);
        EXPECT_TRUE(known);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, event);
    }
}

// A reader ignores what a later version may add; it refuses what it
// cannot take for an event.
TEST(EventStream, ReadersIgnoreWhatTheyDoNotKnow) {
    // Each row gives a line, whether the reader should recognize its event name (known), and
    // whether it should yield an event (read).
    struct Case {
        const char* line;
        bool known;
        bool read;
    };
    // Worked rows: an extra field is skipped and the event still reads; an unknown event name
    // clears known; a missing pid, a pid given as text or as 5.5, an unclosed object and an array
    // are refused, although their names are known; 18446744073709551615 (2^64 − 1) fits the count,
    // while one more is refused.
    const Case cases[] = {
        {R"({"event": "gone", "pid": 5, "added_later": [1, {"x": null}]})", true, true},
        {R"({"event": "added_later", "pid": 5})", false, false},
        {R"({"event": "gone"})", true, false},
        {R"({"event": "gone", "pid": "5"})", true, false},
        {R"({"event": "gone", "pid": 5.5})", true, false},
        {R"({"event": "gone", "pid": 5)", true, false},
        {R"([1, 2])", true, false},
        {R"({"event": "lost", "count": 18446744073709551615})", true, true},
        {R"({"event": "lost", "count": 18446744073709551616})", true, false},
        {R"({"event": "file", "pid": 5, "ns": 1, "call": "openat", "path": "/a", "to": null,)"
         R"( "access": "read", "created": false, "truncated": false, "unnamed": false,)"
         R"( "failed": "ENOENT"})",
         true, true},
        // A call, an access or an error that this reader has no name for.
        {R"({"event": "file", "pid": 5, "ns": 1, "call": "chmod", "path": "/a", "to": null,)"
         R"( "access": null, "created": false, "truncated": false, "unnamed": false,)"
         R"( "failed": null})",
         true, false},
        {R"({"event": "file", "pid": 5, "ns": 1, "call": "open", "path": "/a", "to": null,)"
         R"( "access": "append", "created": false, "truncated": false, "unnamed": false,)"
         R"( "failed": null})",
         true, false},
        {R"({"event": "file", "pid": 5, "ns": 1, "call": "open", "path": "/a", "to": null,)"
         R"( "access": "read", "created": false, "truncated": false, "unnamed": false,)"
         R"( "failed": "EWHATEVER"})",
         true, false},
        {R"({"event": "file", "pid": 5, "ns": 1, "call": "open", "path": "/a", "to": null,)"
         R"( "access": "read", "created": 1, "truncated": false, "unnamed": false,)"
         R"( "failed": null})",
         true, false},
        {R"({"event": "group", "pid": 5, "ns": 1, "pgid": 5, "sid": 4, "terminal": null})", true,
         true},
        // Where a job stands, by a name this reader does not know.
        {R"({"event": "group", "pid": 5, "ns": 1, "pgid": 5, "sid": 4, "terminal": "upstairs"})",
         true, false},
        {R"({"event": "group", "pid": 5, "ns": 1, "pgid": 5, "terminal": null})", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // known starts true, so the rows expecting false show the reader clearing it for a name it
        // has no kind for.
        bool known = true;
        EXPECT_EQ(read_event_line(c.line, known).has_value(), c.read);
        EXPECT_EQ(known, c.known);
    }
}

// The same four events are replayed twice, once whole and once followed by a last line cut off
// before its newline; both must build the record, and only the second may be flagged as cut.
TEST(EventStream, ReplayBuildsTheRecordAndLeavesOutACutLastLine) {
    const BuilderSettings settings{.calls = true};
    std::string stream = stream_header(settings);
    for (const Event& event : std::vector<Event>{
             Started{100, 99, std::nullopt}, Created{1, 101, 100, 100, "", std::nullopt},
             Ended{2, 101, 0, 100, std::nullopt},
             Waited{100, Wait{100, 1, 3, std::nullopt}, 101, std::nullopt}}) {
        stream += event_line(event);
    }
    const std::string whole = stream;
    // There is no newline after this line, as a writer stopped partway would leave it; the cut
    // line is left out of the record rather than failing the replay.
    stream += R"({"event": "ended", "ns": 4, "pid": 10)";  // cut as it was written
    for (const auto& [text, cut] : {std::pair{whole, false}, std::pair{stream, true}}) {
        // fmemopen takes a char pointer, hence the const_cast; with mode "r" nothing is written
        // back, and the stream is closed before text goes out of scope.
        std::FILE* in = ::fmemopen(const_cast<char*>(text.data()), text.size(), "r");
        ASSERT_NE(in, nullptr);
        const Replayed replayed = replay(in);
        std::fclose(in);
        ASSERT_TRUE(replayed.record) << replayed.error;
        EXPECT_EQ(replayed.cut, cut);
        EXPECT_TRUE(replayed.record->calls);
        ASSERT_EQ(replayed.record->processes.size(), 2U);
        // reaped_by holds 0, which is process 100's index in processes, not its pid: process 101
        // was reaped by the first process.
        EXPECT_EQ(replayed.record->processes[1].reaped_by, 0);
        // Neither stream ends the first process, so the cut line added no end to it.
        EXPECT_FALSE(replayed.record->processes[0].ended_ns);
    }
}

TEST(JsonText, ReadsBackWhatItWrites) {
    const std::optional<JsonValue> value =
        parse_json(" {\"s\": " + json_string(awkward) +
                   ", \"pair\": \"\\ud83d\\ude00\", \"list\": [true, false, null, -1e3]} ");
    ASSERT_TRUE(value);
    ASSERT_NE(value->find("s"), nullptr);
    EXPECT_EQ(value->find("s")->text, awkward);
    // The escaped surrogate pair is joined into one character and kept as its four UTF-8 bytes.
    EXPECT_EQ(value->find("pair")->text, "\xf0\x9f\x98\x80");
    const auto& list = value->find("list")->items;
    ASSERT_EQ(list.size(), 4U);
    EXPECT_TRUE(list[0].boolean);
    EXPECT_EQ(list[2].kind, JsonValue::Kind::null);
    // A number is kept as the text it was written in, not converted.
    EXPECT_EQ(list[3].text, "-1e3");
    EXPECT_EQ(value->find("missing"), nullptr);
}

TEST(JsonText, RefusesWhatIsNotOneJsonText) {
    // Forty nested arrays are refused, so the parser limits nesting to less than forty levels.
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    // The rows are: empty text, an unclosed object, two texts, a lone high surrogate, a lone low
    // surrogate, an unknown escape, a cut-off literal, a missing colon and a trailing comma.
    for (const std::string& text :
         {std::string{""}, std::string{"{"}, std::string{"{} {}"}, std::string{"\"\\ud800\""},
          std::string{"\"\\udc00\""}, std::string{"\"\\x\""}, std::string{"tru"},
          std::string{"{\"a\" 1}"}, std::string{"[1,]"}, deep}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_json(text));
    }
}

}  // namespace
}  // namespace forkkit::record
