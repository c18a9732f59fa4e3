// SPDX-License-Identifier: MIT
// The tracer's pure parts, on hand-made input: what a wait status says,
// which system call a number is in each ABI, how a thread's exec moves its
// state, how /proc's status lines are read, and how a program's starting
// stack is read at its exec.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <csignal>
#include <cstring>
#include <elf.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <vector>

#include "ptrace/filter.hpp"
#include "ptrace/starting_stack.hpp"
#include "ptrace/stops.hpp"
#include "ptrace/tasks.hpp"
#include "session/procfs.hpp"
#include "session/syscalls.hpp"

namespace forkkit::ptrace {
namespace {

// A ptrace event stop: SIGTRAP with the event in the third byte.
constexpr int event_status(int event) {
    // W_STOPCODE(SIGTRAP) puts SIGTRAP above the low byte 0x7f that marks a stop, and the event
    // goes in bits 16 and up, so PTRACE_EVENT_FORK (1) gives 0x1057f.
    return (event << 16) | W_STOPCODE(SIGTRAP);
}

// Each raw status must map to one kind. An event stop is named by the event number in the third
// byte with SIGTRAP, except PTRACE_EVENT_STOP with a stopping signal, which is a group-stop.
// SIGTRAP|0x80 is a system-call stop, and a bare signal number as the status is a death by that
// signal. Any other stop is a signal on its way, plain SIGTRAP included.
TEST(Classify, EveryKindOfWaitStatus) {
    struct Case {
        const char* label;
        int status;
        StopKind kind;
        // 0 where the stop carries no signal of its own.
        int signal;
    } cases[] = {
        {"exit 3", W_EXITCODE(3, 0), StopKind::exited, 0},
        {"killed by SIGKILL", SIGKILL, StopKind::killed, SIGKILL},
        {"fork event", event_status(PTRACE_EVENT_FORK), StopKind::creation, 0},
        {"vfork event", event_status(PTRACE_EVENT_VFORK), StopKind::creation, 0},
        {"clone event", event_status(PTRACE_EVENT_CLONE), StopKind::creation, 0},
        {"exec event", event_status(PTRACE_EVENT_EXEC), StopKind::exec, 0},
        {"exit stop", event_status(PTRACE_EVENT_EXIT), StopKind::exit_stop, 0},
        {"seccomp stop", event_status(PTRACE_EVENT_SECCOMP), StopKind::seccomp, 0},
        {"new task's first stop", event_status(PTRACE_EVENT_STOP), StopKind::event_stop, 0},
        {"group-stop by SIGTSTP", (PTRACE_EVENT_STOP << 16) | W_STOPCODE(SIGTSTP),
         StopKind::group_stop, SIGTSTP},
        {"group-stop by SIGSTOP", (PTRACE_EVENT_STOP << 16) | W_STOPCODE(SIGSTOP),
         StopKind::group_stop, SIGSTOP},
        {"system call", W_STOPCODE(SIGTRAP | 0x80), StopKind::syscall, 0},
        {"SIGCHLD on its way", W_STOPCODE(SIGCHLD), StopKind::signal, SIGCHLD},
        {"SIGSTOP on its way", W_STOPCODE(SIGSTOP), StopKind::signal, SIGSTOP},
        {"plain SIGTRAP", W_STOPCODE(SIGTRAP), StopKind::signal, SIGTRAP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The thread id passes through as given, and the raw status is kept beside the kind.
        const Stop stop = classify(42, c.status);
        EXPECT_EQ(stop.tid, 42);
        EXPECT_EQ(stop.kind, c.kind);
        EXPECT_EQ(stop.signal, c.signal);
        EXPECT_EQ(stop.status, c.status);
    }
}

// The same number means different calls in different ABIs, so the kind is looked up by the audit
// architecture first. For example, 57 is fork on x86_64, setpgid on i386 and close on aarch64, and
// an unknown architecture gives other for every number.
TEST(Syscalls, EachAbiByItsOwnNumbers) {
    // The x32 bit, set in nr for x32 calls made under the x86_64 architecture. x32 has its own
    // numbers for some calls, so x32|520 is execve while x32|59 is not.
    constexpr std::uint64_t x32 = 0x40000000;
    struct Case {
        const char* label;
        std::uint32_t arch;
        session::CallKind kind;
        std::uint64_t nr;
    } cases[] = {
        {"x86_64 fork", AUDIT_ARCH_X86_64, session::CallKind::fork, 57},
        {"x86_64 vfork", AUDIT_ARCH_X86_64, session::CallKind::fork, 58},
        {"x86_64 clone", AUDIT_ARCH_X86_64, session::CallKind::clone, 56},
        {"x86_64 clone3", AUDIT_ARCH_X86_64, session::CallKind::clone3, 435},
        {"x86_64 execve", AUDIT_ARCH_X86_64, session::CallKind::execve, 59},
        {"x86_64 execveat", AUDIT_ARCH_X86_64, session::CallKind::execveat, 322},
        {"x86_64 39 (getpid)", AUDIT_ARCH_X86_64, session::CallKind::other, 39},
        {"x86_64 setpgid", AUDIT_ARCH_X86_64, session::CallKind::setpgid, 109},
        {"i386 setpgid (57), fork on x86_64", AUDIT_ARCH_I386, session::CallKind::setpgid, 57},
        {"aarch64 setsid", AUDIT_ARCH_AARCH64, session::CallKind::setsid, 157},
        {"i386 fork", AUDIT_ARCH_I386, session::CallKind::fork, 2},
        {"i386 vfork", AUDIT_ARCH_I386, session::CallKind::fork, 190},
        {"i386 clone", AUDIT_ARCH_I386, session::CallKind::clone, 120},
        {"i386 clone3", AUDIT_ARCH_I386, session::CallKind::clone3, 435},
        {"i386 execve", AUDIT_ARCH_I386, session::CallKind::execve, 11},
        {"i386 execveat", AUDIT_ARCH_I386, session::CallKind::execveat, 358},
        {"i386 close (6)", AUDIT_ARCH_I386, session::CallKind::other, 6},
        {"i386 56, clone on x86_64", AUDIT_ARCH_I386, session::CallKind::other, 56},
        {"i386 59, execve on x86_64", AUDIT_ARCH_I386, session::CallKind::other, 59},
        {"x32 fork", AUDIT_ARCH_X86_64, session::CallKind::fork, x32 | 57},
        {"x32 execve", AUDIT_ARCH_X86_64, session::CallKind::execve, x32 | 520},
        {"x32 59 is not execve", AUDIT_ARCH_X86_64, session::CallKind::other, x32 | 59},
        {"aarch64 clone", AUDIT_ARCH_AARCH64, session::CallKind::clone, 220},
        {"aarch64 clone3", AUDIT_ARCH_AARCH64, session::CallKind::clone3, 435},
        {"aarch64 execve", AUDIT_ARCH_AARCH64, session::CallKind::execve, 221},
        {"aarch64 execveat", AUDIT_ARCH_AARCH64, session::CallKind::execveat, 281},
        {"aarch64 57 (close)", AUDIT_ARCH_AARCH64, session::CallKind::other, 57},
        {"an unknown ABI", 0, session::CallKind::other, 57},
        {"x86_64 wait4", AUDIT_ARCH_X86_64, session::CallKind::wait4, 61},
        {"x86_64 waitid", AUDIT_ARCH_X86_64, session::CallKind::waitid, 247},
        {"x86_64 write", AUDIT_ARCH_X86_64, session::CallKind::write, 1},
        {"x86_64 pwritev2", AUDIT_ARCH_X86_64, session::CallKind::pwritev2, 328},
        {"x32 writev", AUDIT_ARCH_X86_64, session::CallKind::writev, x32 | 516},
        {"i386 waitpid", AUDIT_ARCH_I386, session::CallKind::waitpid, 7},
        {"i386 write", AUDIT_ARCH_I386, session::CallKind::write, 4},
        {"aarch64 wait4", AUDIT_ARCH_AARCH64, session::CallKind::wait4, 260},
        {"aarch64 write", AUDIT_ARCH_AARCH64, session::CallKind::write, 64},
        {"x86_64 dup2", AUDIT_ARCH_X86_64, session::CallKind::dup2, 33},
        {"x86_64 fcntl", AUDIT_ARCH_X86_64, session::CallKind::fcntl, 72},
        {"i386 fcntl64", AUDIT_ARCH_I386, session::CallKind::fcntl, 221},
        {"i386 dup2", AUDIT_ARCH_I386, session::CallKind::dup2, 63},
        {"aarch64 dup3", AUDIT_ARCH_AARCH64, session::CallKind::dup3, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(session::call_kind(c.arch, c.nr), c.kind);
    }
}

// A clone with CLONE_THREAD makes a thread and counts as nothing. Without it, clone and clone3
// count as forks, even with vfork-like flags, and execve and execveat count as exec. Of the three
// ABIs, is_elf32 holds for i386 only.
TEST(Syscalls, RulesCountProcessesNotThreads) {
    EXPECT_EQ(rule_call(session::CallKind::fork, 0), session::Call::fork);
    EXPECT_EQ(rule_call(session::CallKind::clone, SIGCHLD), session::Call::fork);
    EXPECT_EQ(rule_call(session::CallKind::clone3, CLONE_VM | CLONE_VFORK), session::Call::fork);
    EXPECT_EQ(rule_call(session::CallKind::clone, CLONE_VM | CLONE_THREAD | CLONE_SIGHAND),
              std::nullopt);
    EXPECT_EQ(rule_call(session::CallKind::clone3, CLONE_VM | CLONE_THREAD | CLONE_SIGHAND),
              std::nullopt);
    EXPECT_EQ(rule_call(session::CallKind::execve, 0), session::Call::exec);
    EXPECT_EQ(rule_call(session::CallKind::execveat, 0), session::Call::exec);
    EXPECT_EQ(rule_call(session::CallKind::other, 0), std::nullopt);
    EXPECT_TRUE(session::is_elf32(AUDIT_ARCH_I386));
    EXPECT_FALSE(session::is_elf32(AUDIT_ARCH_X86_64));
    EXPECT_FALSE(session::is_elf32(AUDIT_ARCH_AARCH64));
}

// The leader (100) was inside a call that a rule was to fail when a thread
// (105) exec'd: the thread's state, not the leader's stale one, goes on
// under the leader's id.
TEST(Tasks, ThreadsExecReplacesTheLeadersState) {
    Tasks tasks;
    Task leader;
    leader.tgid = 100;
    leader.state = TaskState::in_call;
    leader.counted = session::Call::fork;
    leader.pending_errno = 11;
    tasks.add(100, leader);
    Task thread;
    thread.tgid = 100;
    thread.state = TaskState::in_call;
    thread.counted = session::Call::exec;
    thread.exec_argument = "/bin/true";
    tasks.add(105, thread);

    // take_over(leader, thread) moves the thread's task under the leader's id and drops the
    // thread's own entry, leaving one task.
    tasks.take_over(100, 105);

    EXPECT_EQ(tasks.find(105), nullptr);
    const Task* now = tasks.find(100);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->counted, session::Call::exec);
    // The leader's pending errno of 11 is gone, because the entry now holds the thread's values.
    EXPECT_EQ(now->pending_errno, 0);
    EXPECT_EQ(now->exec_argument, "/bin/true");
    EXPECT_EQ(tasks.all().size(), 1U);

    // The leader itself exec'ing changes nothing.
    tasks.take_over(100, 100);
    // A leader taking over itself leaves the state as it was.
    EXPECT_EQ(tasks.find(100)->counted, session::Call::exec);
}

// The seccomp program, run on hand-made calls by a small interpreter of the
// classic BPF instructions it uses.
std::uint32_t run_filter(const std::vector<sock_filter>& program, const seccomp_data& data) {
    // Only the instructions the filter uses are handled: loading a word, equality and bit tests
    // against a constant, an unconditional jump, and a constant return.
    std::uint32_t accumulator = 0;
    for (std::size_t pc = 0; pc < program.size(); ++pc) {
        const sock_filter& op = program[pc];
        switch (op.code) {
            case BPF_LD | BPF_W | BPF_ABS:
                // Loads the 32-bit word at byte offset k of seccomp_data, as the kernel does: nr
                // at 0, arch at 4 and the arguments from 16 on, each argument's low half first on
                // a little-endian machine.
                std::memcpy(&accumulator, reinterpret_cast<const char*>(&data) + op.k,
                            sizeof accumulator);
                break;
            case BPF_JMP | BPF_JEQ | BPF_K:
                // Jump offsets count from the next instruction, so adding them here and then the
                // loop's ++pc lands where the kernel would. A jt or jf of 0 falls through.
                pc += accumulator == op.k ? op.jt : op.jf;
                break;
            case BPF_JMP | BPF_JSET | BPF_K:
                pc += (accumulator & op.k) != 0 ? op.jt : op.jf;
                break;
            case BPF_JMP | BPF_JA:
                pc += op.k;
                break;
            case BPF_RET | BPF_K:
                // The returned constant is the action, SECCOMP_RET_ALLOW or SECCOMP_RET_TRACE with
                // data, which the tests compare.
                return op.k;
            default:
                ADD_FAILURE() << "unexpected instruction " << op.code;
                // 0 matches neither expected action, so the case fails as well.
                return 0;
        }
    }
    // A filter whose last instruction is not a return reaches here.
    ADD_FAILURE() << "the program ran off its end";
    return 0;
}

// A call of ABI `arch` with `value` (a descriptor, or clone's flags) in the
// argument that the call reads.
seccomp_data call(std::uint32_t arch, int nr, std::uint64_t value = 0, int argument = 0) {
    // The data is zeroed, so the instruction pointer and every other argument are 0. Which slot
    // holds `value` is chosen per call, for example slot 2 for the output descriptor of
    // copy_file_range and splice.
    seccomp_data data{};
    data.arch = arch;
    data.nr = nr;
    data.args[argument] = value;
    return data;
}

TEST(Filter, StopsAtTheNamedCallsOfEachAbiOnly) {
    // with_calls asks for forks and calls, and plain asks for neither. Even so, plain still stops
    // at clone3 and at clone with CLONE_UNTRACED; clone3's flags lie in memory that a seccomp
    // filter cannot read.
    const auto with_calls = trace_filter(calls_to_stop_at({.forks = true, .calls = true}));
    const auto plain = trace_filter(calls_to_stop_at({}));
    // BPF_MAXINSNS is the kernel's limit on a classic filter's length, and a longer filter is
    // refused when it is loaded.
    ASSERT_LE(with_calls.size(), std::size_t{BPF_MAXINSNS});
    // SECCOMP_RET_TRACE carries filter_tag in its data bits, which the tracer can read back at the
    // seccomp stop.
    constexpr std::uint32_t trace = SECCOMP_RET_TRACE | filter_tag;
    constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
    struct Case {
        const char* label;
        seccomp_data data;
        std::uint32_t with_calls;
        std::uint32_t plain;
    } cases[] = {
        {"x86_64 clone", call(AUDIT_ARCH_X86_64, 56), trace, allow},
        {"x86_64 clone, CLONE_UNTRACED", call(AUDIT_ARCH_X86_64, 56, CLONE_UNTRACED), trace, trace},
        {"x86_64 clone3", call(AUDIT_ARCH_X86_64, 435), trace, trace},
        {"x86_64 wait4", call(AUDIT_ARCH_X86_64, 61), trace, allow},
        {"x86_64 write to 1", call(AUDIT_ARCH_X86_64, 1, 1), trace, allow},
        {"x86_64 writev to 2", call(AUDIT_ARCH_X86_64, 20, 2), trace, allow},
        {"x86_64 write to 3", call(AUDIT_ARCH_X86_64, 1, 3), allow, allow},
        {"x86_64 sendfile to 1", call(AUDIT_ARCH_X86_64, 40, 1), trace, allow},
        {"x86_64 copy_file_range to 1", call(AUDIT_ARCH_X86_64, 326, 1, 2), trace, allow},
        {"x86_64 copy_file_range from 1", call(AUDIT_ARCH_X86_64, 326, 1, 0), allow, allow},
        {"x86_64 splice to 2", call(AUDIT_ARCH_X86_64, 275, 2, 2), trace, allow},
        {"x86_64 tee to 1", call(AUDIT_ARCH_X86_64, 276, 1, 1), trace, allow},
        {"x86_64 vmsplice to 1", call(AUDIT_ARCH_X86_64, 278, 1), trace, allow},
        {"x86_64 execve, no exec rule", call(AUDIT_ARCH_X86_64, 59), allow, allow},
        {"x86_64 read", call(AUDIT_ARCH_X86_64, 0), allow, allow},
        {"i386 fork", call(AUDIT_ARCH_I386, 2), trace, allow},
        {"i386 clone, CLONE_UNTRACED", call(AUDIT_ARCH_I386, 120, CLONE_UNTRACED), trace, trace},
        {"i386 setpgid (57)", call(AUDIT_ARCH_I386, 57), allow, allow},
        {"i386 write to 1", call(AUDIT_ARCH_I386, 4, 1), trace, allow},
        {"i386 1 (exit) with 1", call(AUDIT_ARCH_I386, 1, 1), allow, allow},
        {"an unknown ABI", call(0x1234, 56, CLONE_UNTRACED), allow, allow},
    };
    // write, writev, sendfile, splice, tee and vmsplice stop only when the descriptor they write
    // to is 1 or 2, so a write to 3 and a copy_file_range reading from 1 pass. i386 number 1 is
    // exit, which passes even though its argument is 1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(run_filter(with_calls, c.data), c.with_calls);
        EXPECT_EQ(run_filter(plain, c.data), c.plain);
    }
    // Where jobs are read, each move to another group or session stops.
    const auto with_jobs = trace_filter(calls_to_stop_at({.jobs = true}));
    // x86_64 setpgid (109) and setsid (112) and i386 setpgid (57) all stop. x86_64 57 is fork,
    // which this filter was not asked about.
    EXPECT_EQ(run_filter(with_jobs, call(AUDIT_ARCH_X86_64, 109)), trace);
    EXPECT_EQ(run_filter(with_jobs, call(AUDIT_ARCH_X86_64, 112)), trace);
    EXPECT_EQ(run_filter(with_jobs, call(AUDIT_ARCH_I386, 57)), trace);
    EXPECT_EQ(run_filter(with_jobs, call(AUDIT_ARCH_X86_64, 57)), allow);  // fork
}

// Where both streams are one terminal, the copies a shell makes of 1 and
// 2 tell its writes apart: they stop, and no other dup or fcntl does.
TEST(Filter, StopsAtCopiesOfTheStandardStreamsWhenAsked) {
    const auto with_copies = trace_filter(calls_to_stop_at({.calls = true, .copies = true}));
    const auto without = trace_filter(calls_to_stop_at({.calls = true}));
    ASSERT_LE(with_copies.size(), std::size_t{BPF_MAXINSNS});
    // Its first two arguments: the old descriptor, then the new one (dup2)
    // or the command (fcntl).
    auto copy = [](std::uint32_t arch, int nr, std::uint64_t first, std::uint64_t second) {
        seccomp_data data = call(arch, nr, first);
        data.args[1] = second;
        return data;
    };
    constexpr std::uint32_t trace = SECCOMP_RET_TRACE | filter_tag;
    constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
    struct Case {
        const char* label;
        seccomp_data data;
        std::uint32_t with_copies;
    } cases[] = {
        {"dup2(2, 1): >&2", copy(AUDIT_ARCH_X86_64, 33, 2, 1), trace},
        {"dup2(10, 1): 1 put back", copy(AUDIT_ARCH_X86_64, 33, 10, 1), trace},
        {"dup2(1, 5)", copy(AUDIT_ARCH_X86_64, 33, 1, 5), trace},
        {"dup2(5, 6)", copy(AUDIT_ARCH_X86_64, 33, 5, 6), allow},
        {"dup3(5, 2, 0)", copy(AUDIT_ARCH_X86_64, 292, 5, 2), trace},
        {"dup(1)", copy(AUDIT_ARCH_X86_64, 32, 1, 0), trace},
        {"dup(5)", copy(AUDIT_ARCH_X86_64, 32, 5, 0), allow},
        {"fcntl(1, F_DUPFD): 1 saved", copy(AUDIT_ARCH_X86_64, 72, 1, F_DUPFD), trace},
        {"fcntl(2, F_DUPFD_CLOEXEC)", copy(AUDIT_ARCH_X86_64, 72, 2, F_DUPFD_CLOEXEC), trace},
        {"fcntl(1, F_GETFL)", copy(AUDIT_ARCH_X86_64, 72, 1, F_GETFL), allow},
        {"fcntl(5, F_DUPFD)", copy(AUDIT_ARCH_X86_64, 72, 5, F_DUPFD), allow},
        {"i386 fcntl64(1, F_DUPFD)", copy(AUDIT_ARCH_I386, 221, 1, F_DUPFD), trace},
        {"i386 dup2(2, 1)", copy(AUDIT_ARCH_I386, 63, 2, 1), trace},
    };
    // dup2 and dup3 stop when either descriptor is 1 or 2, and dup when it copies 1 or 2. fcntl
    // stops only when it duplicates 1 or 2 with F_DUPFD or F_DUPFD_CLOEXEC. When copies are not
    // asked for, every case is allowed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(run_filter(with_copies, c.data), c.with_copies);
        EXPECT_EQ(run_filter(without, c.data), allow);
    }
}

// A starting stack as the kernel lays it out, read from `base`: the count,
// the argument and environment pointers each ended by a null, an auxiliary
// vector, and above them the strings, the path it was run by last.
struct StackImage {
    std::vector<std::string> argv;
    std::vector<std::string> environment;
    std::string execfn;
    // Bytes per word: 8 for a 64-bit program, 4 for a 32-bit one. base is the address of the first
    // byte, where the count lies.
    std::size_t word = 8;
    std::uint64_t base = 0x7ffc0000;
    // When false, the auxiliary entry holding the path's address is tagged AT_UID, so the image
    // has no AT_EXECFN entry.
    bool has_execfn = true;

    [[nodiscard]] std::string bytes() const {
        // Words before the strings: the count, each argument pointer and a null, each environment
        // pointer and a null, and three auxiliary pairs. For sh -c 'echo hi' with two variables
        // that is 1+3+1+2+1+6 = 14 words, or 112 bytes, so the strings begin at 0x7ffc0000 + 112 +
        // 16 = 0x7ffc0080.
        const std::size_t pointers =
            1 + argv.size() + 1 + environment.size() + 1 + std::size_t{3} * 2;
        std::string strings;
        std::vector<std::uint64_t> addresses;
        const std::uint64_t at = base + pointers * word + 16;  // 16 bytes as AT_RANDOM's
        for (const auto* list : {&argv, &environment}) {
            for (const std::string& text : *list) {
                // Each string's address is where it will lie once the strings follow the words and
                // the 16 filler bytes.
                addresses.push_back(at + strings.size());
                strings += text + '\0';
            }
        }
        const std::uint64_t execfn_at = at + strings.size();
        strings += execfn + '\0';
        std::string out;
        // Appends the value's first `word` bytes, which are its low bytes on a little-endian host,
        // so a 4-byte word keeps only the low half.
        auto put = [&](std::uint64_t value) { out.append(reinterpret_cast<char*>(&value), word); };
        put(argv.size());
        std::size_t next = 0;
        for (const auto* list : {&argv, &environment}) {
            for (std::size_t i = 0; i < list->size(); ++i) {
                put(addresses[next++]);
            }
            put(0);
        }
        // Auxiliary pairs of key and value: the page size, then the path's address (or AT_UID in
        // its place), then AT_NULL closing the vector.
        put(AT_PAGESZ);
        put(4096);
        put(has_execfn ? AT_EXECFN : AT_UID);
        put(execfn_at);
        put(AT_NULL);
        put(0);
        // Sixteen filler bytes, where the kernel puts AT_RANDOM's bytes.
        out.append(16, '\x5a');
        return out + strings;
    }
};

TEST(StartingStack, ArgumentsEnvironmentAndPathAreReadFromOnePass) {
    const struct {
        const char* name;
        StackImage image;
    } cases[] = {
        {"64-bit", {{"sh", "-c", "echo hi"}, {"A=1", "PATH=/bin"}, "/bin/sh"}},
        {"32-bit", {{"true", "x"}, {"A=1"}, "/bin/true", 4, 0xffd00000}},
        {"empty arguments kept", {{"printf", "", "%s\n", ""}, {}, "/usr/bin/printf"}},
        {"no arguments", {{}, {"A=1"}, "/bin/true"}},
        {"no environment", {{"env"}, {}, "/usr/bin/env"}},
        {"bytes any but null", {{"a\nb", "\xff\xfe", "\x1b[31m"}, {"X=\t"}, "/tmp/na\nme"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each image is built with its own base and word size, and must come back with the same
        // arguments, environment and path, with empty strings and any byte but null kept.
        const auto stack = parse_starting_stack(c.image.bytes(), c.image.base, c.image.word);
        ASSERT_TRUE(stack.has_value());
        EXPECT_EQ(stack->argv, c.image.argv);
        EXPECT_EQ(stack->environment, c.image.environment);
        EXPECT_EQ(stack->execfn, c.image.execfn);
    }
}

TEST(StartingStack, WhatIsNotAWholeStackIsNotRead) {
    const StackImage good{{"sh", "-c", "x"}, {"A=1"}, "/bin/sh"};
    const std::string bytes = good.bytes();
    // Cut anywhere, the stack is read whole or not at all.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        // Every prefix shorter than the whole, from 0 bytes up, must be refused.
        EXPECT_FALSE(parse_starting_stack(bytes.substr(0, length), good.base, 8).has_value())
            << "cut at " << length;
    }
    StackImage no_path = good;
    no_path.has_execfn = false;
    // A stack with no AT_EXECFN entry is refused rather than read with an empty path.
    EXPECT_FALSE(parse_starting_stack(no_path.bytes(), no_path.base, 8).has_value());
    // Read from elsewhere than where it lies, its pointers miss it.
    EXPECT_FALSE(parse_starting_stack(bytes, good.base + 4096, 8).has_value());
    EXPECT_FALSE(parse_starting_stack(bytes, good.base - 4096, 8).has_value());
    // A count that its pointers do not match, either way.
    for (const std::uint64_t argc : {std::uint64_t{2}, std::uint64_t{4}, ~std::uint64_t{0}}) {
        std::string miscounted = bytes;
        // Writes an 8-byte count over the first word. 2 and 4 miss the three arguments by one
        // each, and the all-ones count must be refused as well.
        std::memcpy(miscounted.data(), &argc, sizeof argc);
        EXPECT_FALSE(parse_starting_stack(miscounted, good.base, 8).has_value()) << argc;
    }
}

TEST(Procfs, StatusFieldsAreReadByLine) {
    const std::string status =
        "Name:\tsh\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t4242\nNgid:\t0\n"
        "Pid:\t4243\nPPid:\t17\nTracerPid:\t16\n";
    // status_field takes the number on the line whose name matches exactly, so Pid is not read
    // from PPid or TracerPid. A non-numeric value such as Name's, a missing name and empty text
    // all give nullopt.
    EXPECT_EQ(session::procfs::status_field(status, "Tgid"), 4242);
    EXPECT_EQ(session::procfs::status_field(status, "PPid"), 17);
    EXPECT_EQ(session::procfs::status_field(status, "Pid"), 4243);  // not TracerPid, not PPid
    EXPECT_EQ(session::procfs::status_field(status, "Name"), std::nullopt);
    EXPECT_EQ(session::procfs::status_field(status, "Gone"), std::nullopt);
    EXPECT_EQ(session::procfs::status_field("", "Pid"), std::nullopt);
}

}  // namespace
}  // namespace forkkit::ptrace
