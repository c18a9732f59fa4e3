// SPDX-License-Identifier: MIT
#include "ptrace/filter.hpp"

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "session/syscalls.hpp"

namespace forkkit::ptrace {

namespace {

constexpr auto allow = static_cast<std::uint32_t>(SECCOMP_RET_ALLOW);
constexpr auto trace = static_cast<std::uint32_t>(SECCOMP_RET_TRACE) | filter_tag;

sock_filter statement(std::uint16_t code, std::uint32_t k) {
    return sock_filter{code, 0, 0, k};
}

sock_filter jump(std::uint16_t test, std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false) {
    return sock_filter{static_cast<std::uint16_t>(BPF_JMP | test | BPF_K), if_true, if_false, k};
}

// The low half of an argument, on a little-endian machine: descriptors and
// clone's flags all fit in it.
sock_filter load_argument(int index) {
    return statement(BPF_LD | BPF_W | BPF_ABS,
                     static_cast<std::uint32_t>(offsetof(seccomp_data, args) +
                                                static_cast<std::size_t>(index) * 8));
}

// One ABI's tests, once its arch has matched:
//     if (nr is one of numbers) trace;
//     if (nr is one of on_standard_streams) return arg == 1 || arg == 2 ? trace : allow;
//     if (nr is one of copies_of_standard_streams)
//         return arg0 or arg1 is 1 or 2 ? trace : allow;
//     if (nr is one of fcntl_copies)
//         return arg0 is 1 or 2 && arg1 is F_DUPFD(_CLOEXEC) ? trace : allow;
//     if (nr is one of untraced_clones) return arg0 & CLONE_UNTRACED ? trace : allow;
//     allow;
// Each test is a block of its own that jumps only within itself, so the
// blocks add up without offsets to compute across them.
std::vector<sock_filter> tests_of(const AbiCalls& abi) {
    std::vector<sock_filter> block;
    block.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (std::uint64_t number : abi.numbers) {
        block.push_back(jump(BPF_JEQ, static_cast<std::uint32_t>(number), 0, 1));
        block.push_back(statement(BPF_RET | BPF_K, trace));
    }
    for (const StreamCall& call : abi.on_standard_streams) {
        block.insert(block.end(),
                     {jump(BPF_JEQ, static_cast<std::uint32_t>(call.number), 0, 5),
                      load_argument(call.argument), jump(BPF_JEQ, 1, 2, 0), jump(BPF_JEQ, 2, 1, 0),
                      statement(BPF_RET | BPF_K, allow), statement(BPF_RET | BPF_K, trace)});
    }
    for (std::uint64_t number : abi.copies_of_standard_streams) {
        block.insert(block.end(),
                     {jump(BPF_JEQ, static_cast<std::uint32_t>(number), 0, 8), load_argument(0),
                      jump(BPF_JEQ, 1, 5, 0), jump(BPF_JEQ, 2, 4, 0), load_argument(1),
                      jump(BPF_JEQ, 1, 2, 0), jump(BPF_JEQ, 2, 1, 0),
                      statement(BPF_RET | BPF_K, allow), statement(BPF_RET | BPF_K, trace)});
    }
    for (std::uint64_t number : abi.fcntl_copies) {
        block.insert(block.end(),
                     {jump(BPF_JEQ, static_cast<std::uint32_t>(number), 0, 8), load_argument(0),
                      jump(BPF_JEQ, 1, 1, 0), jump(BPF_JEQ, 2, 0, 3), load_argument(1),
                      jump(BPF_JEQ, F_DUPFD, 2, 0), jump(BPF_JEQ, F_DUPFD_CLOEXEC, 1, 0),
                      statement(BPF_RET | BPF_K, allow), statement(BPF_RET | BPF_K, trace)});
    }
    for (std::uint64_t number : abi.untraced_clones) {
        block.insert(block.end(),
                     {jump(BPF_JEQ, static_cast<std::uint32_t>(number), 0, 4), load_argument(0),
                      jump(BPF_JSET, CLONE_UNTRACED, 1, 0), statement(BPF_RET | BPF_K, allow),
                      statement(BPF_RET | BPF_K, trace)});
    }
    block.push_back(statement(BPF_RET | BPF_K, allow));
    return block;
}

}  // namespace

std::vector<sock_filter> trace_filter(const std::vector<AbiCalls>& calls) {
    std::vector<sock_filter> program;
    for (const AbiCalls& abi : calls) {
        // if (arch == abi.arch) { its tests }
        const std::vector<sock_filter> block = tests_of(abi);
        program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
        program.push_back(jump(BPF_JEQ, abi.arch, 1, 0));
        program.push_back(statement(BPF_JMP | BPF_JA, static_cast<std::uint32_t>(block.size())));
        program.insert(program.end(), block.begin(), block.end());
    }
    program.push_back(statement(BPF_RET | BPF_K, allow));
    return program;
}

std::vector<AbiCalls> calls_to_stop_at(const CallsWanted& wanted) {
    std::vector<AbiCalls> all;
    for (std::uint32_t arch : session::native_arches()) {
        AbiCalls abi{arch, {}, {}, {}, {}, {}};
        auto add = [&](std::initializer_list<session::CallKind> kinds) {
            const auto numbers = numbers_of(arch, kinds);
            abi.numbers.insert(abi.numbers.end(), numbers.begin(), numbers.end());
        };
        if (wanted.forks) {
            add({session::CallKind::fork, session::CallKind::clone, session::CallKind::clone3});
        } else {
            add({session::CallKind::clone3});
            abi.untraced_clones = session::numbers_of(arch, {session::CallKind::clone});
        }
        if (wanted.execs) {
            add({session::CallKind::execve, session::CallKind::execveat});
        }
        if (wanted.calls) {
            // A handler's return tells whether the wait it interrupted
            // fails with EINTR.
            add({session::CallKind::wait4, session::CallKind::waitpid, session::CallKind::waitid,
                 session::CallKind::sigreturn});
            for (session::CallKind kind :
                 {session::CallKind::write, session::CallKind::pwrite64, session::CallKind::writev,
                  session::CallKind::pwritev, session::CallKind::pwritev2,
                  session::CallKind::sendfile, session::CallKind::copy_file_range,
                  session::CallKind::splice, session::CallKind::vmsplice, session::CallKind::tee}) {
                for (std::uint64_t number : session::numbers_of(arch, {kind})) {
                    abi.on_standard_streams.push_back({number, output_argument(kind)});
                }
            }
        }
        if (wanted.files) {
            add({session::CallKind::open, session::CallKind::openat, session::CallKind::openat2,
                 session::CallKind::creat, session::CallKind::rename, session::CallKind::renameat,
                 session::CallKind::renameat2, session::CallKind::unlink,
                 session::CallKind::unlinkat, session::CallKind::rmdir});
        }
        if (wanted.jobs) {
            add({session::CallKind::setpgid, session::CallKind::setsid});
        }
        if (wanted.copies) {
            for (std::uint64_t number : session::numbers_of(arch, {session::CallKind::dup})) {
                abi.on_standard_streams.push_back({number, 0});
            }
            abi.copies_of_standard_streams =
                session::numbers_of(arch, {session::CallKind::dup2, session::CallKind::dup3});
            abi.fcntl_copies = session::numbers_of(arch, {session::CallKind::fcntl});
        }
        all.push_back(std::move(abi));
    }
    return all;
}

}  // namespace forkkit::ptrace
