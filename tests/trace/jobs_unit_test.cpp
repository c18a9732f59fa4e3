// SPDX-License-Identifier: MIT
// Jobs in the record and the views, from hand-made events: only changes
// are kept, the check refuses what no back end sends, and the tree names
// a job, a pipeline and a session where they are news beside the creator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record/builder.hpp"
#include "record/event_check.hpp"
#include "views/jobs.hpp"
#include "views/json.hpp"
#include "views/timeline.hpp"
#include "views/tree.hpp"

namespace forkkit::views {
namespace {

using record::Group;
using record::Terminal;
using record::event::Created;
using record::event::Grouped;

// An interactive shell (pid 100, session 90 on its terminal) that runs a
// job in the background, a pipeline of two in the foreground whose first
// member creates a helper, and setsid; the helper and a child of the job
// stay in their creators' jobs.
record::Record shell_record() {
    record::RecordBuilder builder{{}};
    builder.take(record::event::Started{100, 1, std::nullopt});
    builder.take(Grouped{100, Group{0, 100, 90, Terminal::foreground}});
    const auto child = [&builder](pid_t pid, pid_t creator, std::int64_t ns) {
        builder.take(Created{ns, pid, creator, creator, "", std::nullopt});
    };
    const auto job = [&builder](pid_t pid, std::int64_t ns, pid_t pgid, Terminal terminal) {
        builder.take(Grouped{pid, Group{ns, pgid, 90, terminal}});
    };
    child(101, 100, 10);
    job(101, 10, 100, Terminal::foreground);
    job(101, 11, 101, Terminal::background);
    job(101, 12, 101, Terminal::background);  // no change: not kept
    child(102, 100, 20);
    job(102, 20, 100, Terminal::foreground);
    job(102, 21, 102, Terminal::foreground);
    child(103, 100, 22);
    job(103, 22, 100, Terminal::foreground);
    job(103, 23, 102, Terminal::foreground);
    child(104, 102, 24);
    job(104, 24, 102, Terminal::foreground);
    child(105, 101, 25);
    job(105, 25, 101, Terminal::background);
    child(106, 100, 30);
    job(106, 30, 100, Terminal::foreground);
    builder.take(Grouped{106, Group{31, 106, 106, Terminal::none}});
    return builder.finish();
}

TEST(Jobs, TheBuilderKeepsOnlyChanges) {
    const record::Record record = shell_record();
    ASSERT_EQ(record.processes.size(), 7U);
    EXPECT_EQ(record.processes[1].groups,
              (std::vector<Group>{{10, 100, 90, Terminal::foreground},
                                  {11, 101, 90, Terminal::background}}));
}

TEST(Jobs, EachIsNamedWhereItIsNewsBesideItsCreator) {
    const record::Record record = shell_record();
    const Jobs jobs{record};
    const std::vector<std::string> expected{
        "",  // the shell: no creator to compare with
        "job 101 in the background",
        "job 102 in the foreground, pipeline 1 of 2",
        "job 102 in the foreground, pipeline 2 of 2",
        "",  // in its creator's job
        "",
        "session 106 of its own",
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(jobs.text(record.processes[i]), expected[i]) << "process " << i;
    }
    // A record with no jobs names none, and its tree is as it always was.
    record::Record plain = record;
    for (record::Process& process : plain.processes) {
        process.groups.clear();
    }
    const std::string tree = render_text(plain);
    EXPECT_EQ(tree.find("job"), std::string::npos) << tree;
    EXPECT_NE(render_text(record).find("(job 101 in the background)"), std::string::npos);
}

// Under the timeline's legend, the processes that left their creators' jobs,
// in the rows' order; nothing where no jobs were recorded.
TEST(Jobs, TheTimelineListsWhoLeftTheirCreatorsJob) {
    record::Record record = shell_record();
    for (record::Process& process : record.processes) {
        process.ended_ns = 40;
    }
    const std::string timeline = render_timeline(record, 80);
    EXPECT_NE(timeline.find("\njobs, where a process left its creator's:\n"
                            "  ? 101: job 101 in the background\n"
                            "  ? 102: job 102 in the foreground, pipeline 1 of 2\n"
                            "  ? 103: job 102 in the foreground, pipeline 2 of 2\n"
                            "  ? 106: session 106 of its own\n"),
              std::string::npos)
        << timeline;
    for (record::Process& process : record.processes) {
        process.groups.clear();
    }
    EXPECT_EQ(render_timeline(record, 80).find("jobs"), std::string::npos);
    // None of them exec'd: said once, under the legend, as under the tree.
    EXPECT_NE(render_timeline(record, 80)
                  .find("\n6 never exec'd: copies of their creators, running their programs\n"),
              std::string::npos);
}

TEST(Jobs, TheJsonGivesTheLastJobAndEachSeen) {
    const record::Record record = shell_record();
    const std::string json = render_json(record);
    EXPECT_NE(json.find("\"pgid\": 101, \"sid\": 90, \"terminal\": \"background\", \"groups\": "
                        "[{\"ns\": 10, \"pgid\": 100, \"sid\": 90, \"terminal\": \"foreground\"}, "
                        "{\"ns\": 11, \"pgid\": 101, \"sid\": 90, \"terminal\": \"background\"}]}"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"pgid\": 106, \"sid\": 106, \"terminal\": null"), std::string::npos);
}

TEST(Jobs, TheCheckRefusesWhatNoBackEndSends) {
    struct Case {
        Grouped grouped;
        const char* problem;  // empty: sound
    };
    const Case cases[] = {
        {{100, Group{5, 100, 90, Terminal::none}}, ""},
        {{100, Group{5, 0, 0, Terminal::none}}, ""},  // outside forktree's namespace
        {{100, Group{5, -3, 90, Terminal::none}}, "\"pgid\" is -3"},
        {{100, Group{5, 100, -1, Terminal::none}}, "\"sid\" is -1"},
        {{100, Group{-5, 100, 90, Terminal::none}}, "a time before the run began"},
        {{77, Group{5, 100, 90, Terminal::none}}, "pid 77 was never created"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.problem);
        record::EventCheck check;
        ASSERT_FALSE(check.check(record::event::Started{100, 1, std::nullopt}));
        const auto problem = check.check(c.grouped);
        if (std::string{c.problem}.empty()) {
            EXPECT_FALSE(problem) << *problem;
        } else {
            ASSERT_TRUE(problem);
            EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
        }
    }
}

}  // namespace
}  // namespace forkkit::views
