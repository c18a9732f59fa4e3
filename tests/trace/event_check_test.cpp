// SPDX-License-Identifier: MIT
// The reader of saved events against what no run can write: the kept
// corpus of streams, real and hostile, through the fuzzer's entry; and a
// write's data carried over lines, read back byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "corpus.hpp"
#include "record/event_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace forkkit::record {
namespace {

Replayed replayed_from(const std::string& text) {
    std::FILE* in = ::fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    Replayed replayed = replay(in);
    std::fclose(in);
    return replayed;
}

// Every kept stream, through the fuzzer's entry, as libFuzzer feeds it.
TEST(EventsCorpus, EveryKeptStreamIsTaken) {
    EXPECT_GE(testing::feed_corpus(FORKKIT_EVENTS_CORPUS, LLVMFuzzerTestOneInput), 10U);
}

// A write of every byte value, over three lines' worth and a part, with
// its lines each within the bound; cut in the middle of a character,
// since a line carries bytes, not text.
TEST(EventsCorpus, AWritesDataIsCarriedOverLinesWhole) {
    std::string data;
    for (std::size_t i = 0; i < 3 * data_per_line + 1000; ++i) {
        data += i % 3 == 0 ? "\xe2\x82\xac" : std::string(1, static_cast<char>(i % 256));
    }
    event::Wrote wrote{10, Write{}};
    wrote.write.tid = 10;
    wrote.write.ns = 1;
    wrote.write.end_ns = 2;
    wrote.write.fd = 1;
    wrote.write.stream = Stream::stdout_stream;
    wrote.write.call = "write";
    wrote.write.bytes = data.size();
    wrote.write.data = data;
    const std::string lines = event_line(wrote);
    std::size_t count = 0;
    for (std::size_t at = 0; at < lines.size(); ++count) {
        const std::size_t end = lines.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - at, longest_event_line);
        at = end + 1;
    }
    EXPECT_GE(count, 4U);
    const Replayed replayed =
        replayed_from(stream_header(BuilderSettings{.calls = true}) +
                      event_line(event::Started{10, 9, std::nullopt}) + lines);
    ASSERT_TRUE(replayed.record) << replayed.error_line << ": " << replayed.error;
    ASSERT_EQ(replayed.record->processes.size(), 1U);
    ASSERT_EQ(replayed.record->processes[0].writes.size(), 1U);
    EXPECT_EQ(replayed.record->processes[0].writes[0].data, data);
}

// A watch meets processes as they are found, and a watch of the machine
// sees every fork: an end of one never met, or a creator never met, is no
// fault there, and builds nothing; in a command's stream it is one.
TEST(EventsCorpus, AWatchMayNameWhatItNeverMet) {
    const std::string events =
        event_line(event::Attached{10, 1, std::nullopt, Exec{"/bin/sh", 0}, std::nullopt}) +
        event_line(event::Ended{5, 99, 0, 1, std::nullopt}) +
        event_line(event::Created{6, 11, 10, 77, "", std::nullopt});
    const Replayed watch = replayed_from(stream_header(BuilderSettings{.watch = true}) + events);
    ASSERT_TRUE(watch.record) << watch.error_line << ": " << watch.error;
    EXPECT_EQ(watch.record->processes.size(), 2U);
    const Replayed command = replayed_from(stream_header(BuilderSettings{}) + events);
    EXPECT_FALSE(command.record);
    EXPECT_EQ(command.error_line, 3U);
    EXPECT_EQ(command.error, "pid 99 was never created");
}

}  // namespace
}  // namespace forkkit::record
