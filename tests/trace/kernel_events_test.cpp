// SPDX-License-Identifier: MIT
// The record that the BPF back end's events make, from hand-made event
// sequences laid out as the kernel sends them: no BPF needed.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/types.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "bpf/events.h"
#include "bpf/kernel_events.hpp"
#include "session/syscalls.hpp"

namespace forkkit::bpf {
namespace {

constexpr std::int64_t start = 1'000'000;

// Events as bytes, the way the ring buffer hands them over, read into a
// record builder's.
class Events {
public:
    explicit Events(record::BuilderSettings settings = {.calls = true},
                    std::function<std::string(std::uint64_t)> cgroup_path = {})
        : builder_{settings},
          events_{builder_, start, session::native_arches().front(), std::move(cgroup_path)} {}

    record::RecordBuilder& builder() { return builder_; }

    void started(pid_t pid, pid_t ppid,
                 std::optional<record::Environment> environment = std::nullopt) {
        builder_.take(record::event::Started{pid, ppid, std::move(environment)});
    }

    void attached(pid_t pid, pid_t ppid, std::optional<pid_t> parent, record::Exec exec,
                  std::optional<record::Environment> environment = std::nullopt) {
        builder_.take(
            record::event::Attached{pid, ppid, parent, std::move(exec), std::move(environment)});
    }

    record::Record finish(std::uint64_t lost) {
        builder_.take(record::event::Lost{lost});
        return builder_.finish();
    }

    bool take(std::span<const std::byte> bytes) { return events_.take(bytes); }

    template <typename Event>
    bool send(const Event& event, std::string_view tail = {}) {
        std::vector<std::byte> bytes(sizeof event);
        std::memcpy(bytes.data(), &event, sizeof event);
        return send_bytes(bytes, tail);
    }

    void fork(pid_t creator, pid_t child, pid_t parent, std::uint64_t ns, ft_place place = {},
              ft_job job = {}, ft_job creator_job = {}) {
        ft_fork event{header(FT_FORK, creator, creator, ns),
                      static_cast<__u32>(child),
                      static_cast<__u32>(parent),
                      place,
                      job,
                      creator_job};
        send(event);
    }

    void chunk(pid_t tid, ft_chunk_of of, std::string_view data) {
        ft_chunk event{};
        event.h = header(FT_CHUNK, tid, tid, 0);
        event.of = of;
        event.size = static_cast<__u32>(data.size());
        std::vector<std::byte> bytes(offsetof(ft_chunk, data));
        std::memcpy(bytes.data(), &event, bytes.size());
        send_bytes(bytes, data);
    }

    // An exec whose argv (and environ) came in chunks just before it, as
    // the kernel sends them; `cwd` as the BPF program writes it, leaf first.
    void exec(pid_t pid, std::uint64_t ns, std::string_view path, std::string_view argv,
              std::string_view cwd, std::string_view environ = {}, ft_place place = {},
              ft_job job = {}) {
        if (!argv.empty()) {
            chunk(pid, FT_ARGV, argv);
        }
        if (!environ.empty()) {
            chunk(pid, FT_ENVIRON, environ);
        }
        ft_exec event{};
        event.h = header(FT_EXEC, pid, pid, ns);
        std::string text{path};
        text += '\0';
        event.path_size = static_cast<__u32>(text.size());
        event.cwd_size = static_cast<__u32>(cwd.size());
        event.argv_size = static_cast<__u32>(argv.size());
        event.environ_size = static_cast<__u32>(environ.size());
        event.place = place;
        event.job = job;
        text += cwd;
        std::vector<std::byte> bytes(offsetof(ft_exec, text));
        std::memcpy(bytes.data(), &event, bytes.size());
        send_bytes(bytes, text);
    }

    void exit(pid_t pid, std::uint64_t ns, int status, pid_t parent, ft_job job = {}) {
        ft_exit event{};
        event.job = job;
        event.h = header(FT_EXIT, pid, pid, ns);
        event.status = status;
        event.parent = static_cast<__u32>(parent);
        event.cpu_ns = 3000;
        event.user_ns = 1;
        event.system_ns = 2;
        event.max_rss_kib = 512;
        send(event);
    }

    void write(pid_t pid, std::uint64_t ns, std::string_view data, long result,
               ft_stream stream = FT_STDOUT, long call = SYS_write) {
        chunk(pid, FT_DATA, data);
        ft_write event{};
        event.h = header(FT_WRITE, pid, pid, ns);
        event.end_ns = ns + 10;
        event.result = result;
        event.call = static_cast<__u32>(call);
        event.fd = stream == FT_STDERR ? 2 : 1;
        event.stream = stream;
        event.data_size = static_cast<__u32>(data.size());
        send(event);
    }

    void wait(pid_t pid, std::uint64_t ns, long call, long result, pid_t returned,
              ft_wait_report what, unsigned options = 0, unsigned idtype = 0) {
        ft_wait event{};
        event.h = header(FT_WAIT, pid, pid, ns);
        event.end_ns = ns + 10;
        event.result = result;
        event.call = static_cast<__u32>(call);
        event.what = what;
        event.returned = static_cast<__u32>(returned);
        event.options = options;
        event.idtype = idtype;
        send(event);
    }

    // The parts of a file call, as the BPF program lays them out: the
    // opened file's and the folders' components leaf first, as a working
    // folder's; the paths given NUL-terminated.
    struct FileParts {
        std::string opened{};
        std::string path{};
        std::string folder{};
        std::string to{};
        std::string to_folder{};
    };

    bool file(pid_t pid, std::uint64_t ns, ft_file event, const FileParts& parts) {
        event.h = header(FT_FILE, pid, pid, ns);
        event.opened_size = static_cast<__u32>(parts.opened.size());
        event.path_size = static_cast<__u32>(parts.path.size());
        event.folder_size = static_cast<__u32>(parts.folder.size());
        event.to_size = static_cast<__u32>(parts.to.size());
        event.to_folder_size = static_cast<__u32>(parts.to_folder.size());
        std::vector<std::byte> bytes(offsetof(ft_file, text));
        std::memcpy(bytes.data(), &event, bytes.size());
        return send_bytes(bytes,
                          parts.opened + parts.path + parts.folder + parts.to + parts.to_folder);
    }

    static ft_header header(__u32 kind, pid_t pid, pid_t tid, std::uint64_t ns) {
        return {kind, static_cast<__u32>(pid), static_cast<__u32>(tid), 0, ns};
    }

private:
    bool send_bytes(std::vector<std::byte> bytes, std::string_view tail) {
        for (char c : tail) {
            bytes.push_back(static_cast<std::byte>(c));
        }
        return events_.take(std::span{bytes});
    }

    record::RecordBuilder builder_;
    KernelEvents events_;
};

using namespace std::string_view_literals;
using namespace std::string_literals;

TEST(KernelRecord, ForksExecsAndEndsMakeTheTree) {
    Events events;
    events.started(100, 99);
    events.exec(100, start + 5, "/bin/sh", "sh\0-c\0echo hi\0"sv, "/tmp\0dir\0"sv);
    events.fork(100, 101, 100, start + 10);
    events.exec(101, start + 20, "/bin/echo", "echo\0hi\0"sv, "/"sv);
    events.exit(101, start + 30, 0, 100);
    events.fork(100, 102, 100, start + 40);
    events.exit(100, start + 50, 3 << 8, 1);
    events.exit(102, start + 60, SIGKILL, 1);
    const record::Record record = events.finish(0);

    ASSERT_EQ(record.processes.size(), 3U);
    const record::Process& sh = record.processes[0];
    EXPECT_EQ(sh.ppid, 99);
    EXPECT_FALSE(sh.creator);
    ASSERT_EQ(sh.execs.size(), 1U);
    EXPECT_EQ(sh.execs[0].path, "/bin/sh");
    EXPECT_EQ(sh.execs[0].ns, 5);
    EXPECT_EQ(sh.execs[0].argv, (std::vector<std::string>{"sh", "-c", "echo hi"}));
    EXPECT_EQ(sh.execs[0].cwd, "/dir/tmp");
    EXPECT_EQ(sh.exit_status, 3);
    EXPECT_EQ(sh.ended_ns, 50);
    // The CPU total, split in the proportion of the ticks.
    EXPECT_EQ(sh.cpu_user_ns, 1000);
    EXPECT_EQ(sh.cpu_sys_ns, 2000);
    EXPECT_EQ(sh.max_rss_kib, 512);

    const record::Process& echo = record.processes[1];
    EXPECT_EQ(echo.creator, 0);
    EXPECT_EQ(echo.created_ns, 10);
    EXPECT_EQ(echo.inherited_path, "/bin/sh");
    EXPECT_EQ(echo.execs.at(0).cwd, "/");
    EXPECT_FALSE(echo.outlived_parent);

    // Its parent ended first: it was reparented (to 1) before its end.
    const record::Process& orphan = record.processes[2];
    EXPECT_EQ(orphan.signal, SIGKILL);
    EXPECT_FALSE(orphan.killed_by_forktree);
    EXPECT_TRUE(orphan.outlived_parent);
    EXPECT_EQ(record.lost_events, std::optional<std::uint64_t>{0});
}

// A watch of the machine sends each process's place with its creation and
// its execs: its cgroup by id, named as the creation is read, and its pid
// in its own namespace. An exec that finds it where it was adds nothing.
TEST(KernelRecord, PlacesAreNamedAndTakenWhenTheyChange) {
    std::vector<std::uint64_t> asked;
    Events events{{.watch = true}, [&asked](std::uint64_t id) {
                      asked.push_back(id);
                      return id == 7 ? std::string{"/init.scope"} : std::string{"/ct/a"};
                  }};
    std::vector<std::string> placed;
    events.builder().on_event([&placed](const record::event::Event& event) {
        if (const auto* place = std::get_if<record::event::Placed>(&event)) {
            placed.push_back(std::to_string(place->pid) + " " + place->place.cgroup);
        }
    });
    events.attached(1, 0, std::nullopt, record::Exec{"/sbin/init"});
    events.fork(1, 500, 1, start + 10, {7, 500, 4026531836});
    events.exec(500, start + 20, "/bin/sh", "sh\0"sv, "/"sv, {}, {7, 500, 4026531836});
    events.exec(500, start + 30, "/bin/true", "true\0"sv, "/"sv, {}, {9, 1, 4026532000});
    events.fork(1, 501, 1, start + 40);  // no place: not a watch of the machine
    const record::Record record = events.finish(0);

    EXPECT_EQ(placed, (std::vector<std::string>{"500 /init.scope", "500 /ct/a"}));
    EXPECT_EQ(record.processes.at(1).place, (record::Place{"/ct/a", 1, 4026532000}));
    EXPECT_FALSE(record.processes.at(2).place);
    EXPECT_EQ(asked, (std::vector<std::uint64_t>{7, 7, 9}));
}

// Chunks that an event counts, and no more: a chunk lost leaves the field
// unknown, and chunks left over from a call that never returned (its thread
// was killed) are not taken for the next event's.
TEST(KernelRecord, OnlyTheChunksAnEventCountsAreItsOwn) {
    Events events;
    events.started(100, 99);
    events.chunk(100, FT_DATA, "stale bytes of a write that never returned");
    events.write(100, start + 10, "hello\n", 6);
    events.chunk(100, FT_DATA, "he");
    ft_write cut{};
    cut.h = Events::header(FT_WRITE, 100, 100, start + 20);
    cut.result = 6;
    cut.call = SYS_write;
    cut.fd = 1;
    cut.data_size = 6;  // one of its chunks was lost
    events.send(cut);
    ft_exec exec{};
    exec.h = Events::header(FT_EXEC, 100, 100, start + 30);
    exec.argv_size = 100;  // more than came
    events.send(exec);
    const record::Record record = events.finish(2);

    const record::Process& process = record.processes.at(0);
    ASSERT_EQ(process.writes.size(), 2U);
    EXPECT_EQ(process.writes[0].data, "hello\n");
    EXPECT_EQ(process.writes[1].data, std::nullopt);
    EXPECT_EQ(process.writes[1].bytes, 6U);
    ASSERT_EQ(process.execs.size(), 1U);
    EXPECT_EQ(process.execs[0].argv, std::nullopt);
    EXPECT_EQ(process.execs[0].cwd, std::nullopt);
    EXPECT_EQ(record.lost_events, std::optional<std::uint64_t>{2});
}

TEST(KernelRecord, WritesKeepWhatTheCallWrote) {
    struct Case {
        const char* name;
        long result;
        long call;
        std::size_t kept;
        std::string data;
        std::optional<std::string> expected;  // none: not recorded
        ft_stream stream;
        record::Stream expected_stream;
    };
    const Case cases[] = {
        {"whole", 3, SYS_write, SIZE_MAX, "abc", "abc", FT_STDOUT, record::Stream::stdout_stream},
        {"short write", 2, SYS_writev, SIZE_MAX, "abcdef", "ab", FT_STDERR,
         record::Stream::stderr_stream},
        {"kept bytes", 6, SYS_write, 4, "abcdef", "abcd", FT_ELSEWHERE, record::Stream::elsewhere},
        {"failed", -EPIPE, SYS_write, SIZE_MAX, "abc", std::nullopt, FT_STDOUT,
         record::Stream::stdout_stream},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Events events{{.calls = true, .kept_bytes = c.kept}};
        events.started(100, 99);
        events.write(100, start + 10, c.data, c.result, c.stream, c.call);
        const record::Record record = events.finish(0);
        const auto& writes = record.processes.at(0).writes;
        if (!c.expected) {
            EXPECT_TRUE(writes.empty());
            continue;
        }
        ASSERT_EQ(writes.size(), 1U);
        EXPECT_EQ(writes[0].data, c.expected);
        EXPECT_EQ(writes[0].bytes, static_cast<std::uint64_t>(c.result));
        EXPECT_EQ(writes[0].stream, c.expected_stream);
        EXPECT_EQ(writes[0].call, c.call == SYS_writev ? "writev" : "write");
        EXPECT_EQ(writes[0].ns, 10);
        EXPECT_EQ(writes[0].end_ns, 20);
    }
}

// Who collected whom: an end is reported before it can be collected, so a
// wait that returns a process that has ended collected it; one that has
// not ended was only reported stopped or continued.
TEST(KernelRecord, WaitsCollectWhatHasEnded) {
    Events events;
    events.started(100, 99);
    events.fork(100, 101, 100, start + 1);
    events.fork(100, 102, 100, start + 2);
    events.fork(100, 103, 100, start + 3);
    events.fork(100, 104, 100, start + 4);
    // A stop report, from wait4 with WUNTRACED.
    events.wait(100, start + 5, SYS_wait4, 101, 101, FT_WAIT_CHANGE, WUNTRACED);
    events.exit(101, start + 6, 0, 100);
    // WNOWAIT leaves it to be collected again.
    events.wait(100, start + 7, SYS_waitid, 0, 101, FT_WAIT_END, WEXITED | WNOWAIT);
    events.wait(100, start + 8, SYS_wait4, 101, 101, FT_WAIT_END);
    // waitid with no siginfo: as the kernel does, the oldest of the ended
    // children, whichever ended first; then the next.
    events.exit(103, start + 9, 0, 100);
    events.exit(102, start + 10, 0, 100);
    events.wait(100, start + 11, SYS_waitid, 0, 0, FT_WAIT_UNKNOWN, WEXITED, P_ALL);
    events.wait(100, start + 12, SYS_waitid, 0, 0, FT_WAIT_UNKNOWN, WEXITED, P_ALL);
    // An error collects nothing.
    events.wait(100, start + 13, SYS_wait4, -ECHILD, 0, FT_WAIT_UNKNOWN);
    // A process group cannot be matched here: with two children that could
    // be collected, neither is credited.
    events.exit(104, start + 14, 0, 100);
    events.fork(100, 105, 100, start + 15);
    events.exit(105, start + 16, 0, 100);
    events.wait(100, start + 17, SYS_waitid, 0, 0, FT_WAIT_UNKNOWN, WEXITED, P_PGID);
    const record::Record record = events.finish(0);

    const auto& waits = record.processes.at(0).waits;
    ASSERT_EQ(waits.size(), 7U);
    EXPECT_EQ(waits[0].returned, std::nullopt);
    EXPECT_EQ(waits[1].returned, std::nullopt);
    EXPECT_EQ(waits[2].returned, 1);
    EXPECT_EQ(waits[3].returned, 2);
    EXPECT_EQ(waits[4].returned, 3);
    EXPECT_EQ(waits[5].returned, std::nullopt);
    EXPECT_EQ(waits[6].returned, std::nullopt);
    EXPECT_EQ(waits[2].start_ns, 8);
    EXPECT_EQ(waits[2].end_ns, 18);
    EXPECT_EQ(record.processes[1].reaped_by, 0);
    EXPECT_EQ(record.processes[2].reaped_by, 0);
    EXPECT_EQ(record.processes[3].reaped_by, 0);
    EXPECT_EQ(record.processes[4].reaped_by, std::nullopt);
}

// A pid used again is a new process: a wait that returns it is not taken
// for the collection of the old one.
TEST(KernelRecord, APidUsedAgainIsANewProcess) {
    Events events;
    events.started(100, 99);
    events.fork(100, 101, 100, start + 1);
    events.exit(101, start + 2, 0, 1);  // collected outside the tree
    events.fork(100, 101, 100, start + 3);
    events.wait(100, start + 4, SYS_wait4, 101, 101, FT_WAIT_CHANGE, WUNTRACED);
    events.exit(101, start + 5, 1 << 8, 100);
    const record::Record record = events.finish(0);
    ASSERT_EQ(record.processes.size(), 3U);
    EXPECT_EQ(record.processes[1].exit_status, 0);
    EXPECT_EQ(record.processes[2].exit_status, 1);
    EXPECT_EQ(record.processes[2].creator, 0);
    EXPECT_EQ(record.processes.at(0).waits.at(0).returned, std::nullopt);
}

TEST(KernelRecord, EnvironmentChangesAreAgainstTheCreators) {
    Events events{{.calls = true, .environment = true}};
    events.started(100, 99, record::Environment{{"HOME", "/root"}, {"TERM", "xterm"}});
    events.exec(100, start + 1, "/bin/sh", "sh\0"sv, "/"sv, "HOME=/root\0TERM=xterm\0A=1\0"sv);
    events.fork(100, 101, 100, start + 2);
    events.exec(101, start + 3, "/bin/env", "env\0"sv, "/"sv, "HOME=/tmp\0A=1\0"sv);
    const record::Record record = events.finish(0);
    ASSERT_TRUE(record.env);
    const auto& first = record.processes.at(0).execs.at(0).env;
    ASSERT_TRUE(first);
    EXPECT_EQ(first->added, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}}));
    const auto& second = record.processes.at(1).execs.at(0).env;
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->added.empty());
    EXPECT_EQ(second->changed,
              (std::vector<std::pair<std::string, std::string>>{{"HOME", "/tmp"}}));
    EXPECT_EQ(second->removed, (std::vector<std::string>{"TERM"}));
}

// In a watch, a process created after the attach starts with the
// environment its attached creator had, and its exec is compared with that.
TEST(KernelRecord, AWatchComparesExecsWithTheAttachedCreatorsEnvironment) {
    Events events{{.calls = true, .environment = true}};
    events.attached(200, 1, std::nullopt, record::Exec{"/bin/sh", 0},
                    record::Environment{{"HOME", "/root"}, {"TERM", "xterm"}});
    events.fork(200, 201, 200, start + 1);
    events.exec(201, start + 2, "/bin/env", "env\0"sv, "/"sv, "HOME=/root\0TERM=xterm\0A=1\0"sv);
    const record::Record record = events.finish(0);
    const auto& change = record.processes.at(1).execs.at(0).env;
    ASSERT_TRUE(change);
    EXPECT_EQ(change->added, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}}));
    EXPECT_TRUE(change->changed.empty());
    EXPECT_TRUE(change->removed.empty());
}

// A watch: what has not ended when it stops is running; what the kernel
// lost sight of is ended without a status.
TEST(KernelRecord, AWatchEndsWithWhatStillRuns) {
    Events events;
    events.attached(200, 1, std::nullopt, record::Exec{"/usr/bin/loop", 0});
    events.attached(201, 200, 200, record::Exec{"/usr/bin/worker", 0});
    events.fork(201, 202, 201, start + 5);
    events.builder().take(record::event::Gone{202});
    EXPECT_EQ(events.builder().running().size(), 2U);
    const record::Record record = events.finish(0);
    ASSERT_EQ(record.processes.size(), 3U);
    EXPECT_TRUE(record.attached);
    EXPECT_TRUE(record.processes[0].attached);
    EXPECT_TRUE(record.processes[0].running);
    EXPECT_EQ(record.processes[1].creator, 0);
    EXPECT_EQ(record.processes[2].creator, 1);
    EXPECT_FALSE(record.processes[2].running);
    // Neither when nor how it ended is known: none is made up.
    EXPECT_FALSE(record.processes[2].ended_ns);
    EXPECT_FALSE(record.processes[2].exit_status);
    EXPECT_FALSE(record.processes[2].signal);
}

TEST(KernelRecord, AfterTheKillsASigkillIsForktrees) {
    Events events;
    events.started(100, 99);
    events.builder().take(record::event::Killing{});
    events.exit(100, start + 1, SIGKILL, 99);
    EXPECT_TRUE(events.finish(0).processes.at(0).killed_by_forktree);
}

// Each file call as the record has it: the opened file by its own path;
// any other path made absolute against the folder the kernel took it
// from, or said to be in an unknown one.
TEST(KernelRecord, FileCallsNameTheFileOpenedOrThePathInItsFolder) {
    struct Case {
        const char* name;
        long call;
        long result;
        std::uint32_t flags;
        std::uint32_t created;
        std::uint32_t regular;
        std::uint32_t unknown;
        Events::FileParts parts;
        record::FileUse expected;  // its paths are those below
        std::string path;
        std::optional<std::string> to{};
    };
    using record::Access;
    using record::FileCall;
    const Case cases[] = {
        {"an open that made its file",
         SYS_openat,
         3,
         O_WRONLY | O_CREAT,
         1,
         1,
         0,
         {.opened = "/c\0w\0tmp\0"s, .path = {}},
         {.call = FileCall::openat, .access = Access::write, .created = true},
         "/tmp/w/c"},
        {"one that failed, in its folder",
         SYS_openat,
         -ENOENT,
         O_RDONLY,
         0,
         0,
         0,
         {.path = "inc/../x.h\0"s, .folder = "/src\0"s},
         {.call = FileCall::openat, .access = Access::read, .error = ENOENT},
         "/src/x.h"},
        {"one in a folder that could not be read",
         SYS_openat,
         -ENOENT,
         O_RDONLY,
         0,
         0,
         1,
         {.path = "a\0"s},
         {.call = FileCall::openat, .access = Access::read, .error = ENOENT},
         "/(unknown folder)/a"},
        {"an absolute path needs no folder",
         SYS_open,
         -ENOENT,
         O_RDWR,
         0,
         0,
         0,
         {.path = "/a/./../b\0"s},
         {.call = FileCall::open, .access = Access::read_write, .error = ENOENT},
         "/b"},
        {"an emptied file",
         SYS_openat,
         3,
         O_WRONLY | O_TRUNC,
         0,
         1,
         0,
         {.opened = "/kept\0"s},
         {.call = FileCall::openat, .access = Access::write, .truncated = true},
         "/kept"},
        {"a device O_TRUNC leaves as it is",
         SYS_openat,
         3,
         O_WRONLY | O_TRUNC,
         0,
         0,
         0,
         {.opened = "/null\0dev\0"s},
         {.call = FileCall::openat, .access = Access::write},
         "/dev/null"},
        {"a file with no name, by its folder",
         SYS_openat,
         3,
         O_TMPFILE | O_RDWR,
         1,
         1,
         0,
         {.path = ".\0"s, .folder = "/tmp\0"s},
         {.call = FileCall::openat, .access = Access::read_write, .created = true, .unnamed = true},
         "/tmp"},
        {"a rename into the folder above",
         SYS_renameat2,
         0,
         0,
         0,
         0,
         0,
         {.path = "b\0"s, .folder = "/w\0"s, .to = "../c\0"s, .to_folder = "/w\0"s},
         {.call = FileCall::renameat2},
         "/w/b",
         "/c"},
        {"a rename whose new folder could not be read",
         SYS_renameat,
         -EBADF,
         0,
         0,
         0,
         2,
         {.path = "/b\0"s, .to = "c\0"s},
         {.call = FileCall::renameat, .error = EBADF},
         "/b",
         "/(unknown folder)/c"},
        {"a removal at the root",
         SYS_unlinkat,
         0,
         0,
         0,
         0,
         0,
         {.path = "x\0"s, .folder = "/"},
         {.call = FileCall::unlinkat},
         "/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Events events{{.files = true}};
        events.started(100, 99);
        ft_file event{};
        event.result = c.result;
        event.call = static_cast<__u32>(c.call);
        event.flags = c.flags;
        event.created = c.created;
        event.regular = c.regular;
        event.folder_unknown = c.unknown;
        EXPECT_TRUE(events.file(100, start + 10, event, c.parts));
        const record::Record record = events.finish(0);
        const auto& files = record.processes.at(0).files;
        ASSERT_EQ(files.size(), 1U);
        record::FileUse use = files[0];
        EXPECT_EQ(record.paths[use.path], c.path);
        EXPECT_EQ(use.to == record::no_path ? std::nullopt
                                            : std::optional<std::string>{record.paths[use.to]},
                  c.to);
        record::FileUse expected = c.expected;
        expected.ns = 10;
        expected.path = use.path;
        expected.to = use.to;
        EXPECT_EQ(use, expected);
    }
    // Parts that claim more than the event carries are no use.
    Events events{{.files = true}};
    events.started(100, 99);
    ft_file event{};
    event.call = SYS_unlink;
    EXPECT_TRUE(events.file(100, start + 10, event, {.path = "x\0"s}));
    std::vector<std::byte> bytes(offsetof(ft_file, text));
    event.h = Events::header(FT_FILE, 100, 100, start + 20);
    event.path_size = 40;
    std::memcpy(bytes.data(), &event, bytes.size());
    events.take(bytes);
    EXPECT_EQ(events.finish(0).processes.at(0).files.size(), 1U);
}

// A process's job is taken at its creation, its execs and its end; only
// a change is kept, and a group is in the foreground when it is its
// terminal's foreground group.
TEST(KernelRecord, JobsAreTakenWhereTheyChange) {
    Events events;
    events.started(100, 99);
    events.exec(100, start + 1, "/bin/sh", "sh\0"sv, "/\0"sv, {}, {}, {99, 90, 1, 99});
    // The shell moved itself to a group of its own since: seen as it forks.
    events.fork(100, 101, 100, start + 2, {}, {100, 90, 1, 100}, {100, 90, 1, 100});
    events.exec(101, start + 3, "/bin/sleep", "sleep\0"sv, "/\0"sv, {}, {}, {101, 90, 1, 100});
    events.exit(101, start + 4, 0, 100, {101, 90, 1, 100});
    events.fork(100, 102, 100, start + 5, {}, {100, 90, 1, 100}, {100, 90, 1, 100});
    events.exit(102, start + 6, 0, 100, {102, 102, 0, 0});
    const record::Record record = events.finish(0);
    using record::Group;
    using record::Terminal;
    const std::vector<std::vector<Group>> expected{
        {{1, 99, 90, Terminal::foreground}, {2, 100, 90, Terminal::foreground}},
        {{2, 100, 90, Terminal::foreground}, {3, 101, 90, Terminal::background}},
        {{5, 100, 90, Terminal::foreground}, {6, 102, 102, Terminal::none}},
    };
    ASSERT_EQ(record.processes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(record.processes[i].groups, expected[i]) << "process " << i;
    }
}

TEST(KernelRecord, MalformedEventsAreRefused) {
    Events events;
    events.started(100, 99);
    const std::byte few[4]{};
    EXPECT_FALSE(events.take(few));
    ft_header unknown = Events::header(99, 100, 100, start);
    EXPECT_FALSE(events.send(unknown));
    // An exec that claims more text than it carries changes nothing.
    ft_exec exec{};
    exec.h = Events::header(FT_EXEC, 100, 100, start + 1);
    exec.path_size = 50;
    std::vector<std::byte> bytes(offsetof(ft_exec, text) + 10);
    std::memcpy(bytes.data(), &exec, offsetof(ft_exec, text));
    events.take(bytes);
    EXPECT_TRUE(events.finish(0).processes.at(0).execs.empty());
}

}  // namespace
}  // namespace forkkit::bpf
