/*
 * Turns the kinds of call to stop at into a seccomp program and installs it: calls_to_stop_at
 * gathers call numbers per native ABI, trace_filter compiles them into classic BPF with one block
 * per ABI, and install_filter hands the result to the kernel in the calling process.
 */
#include "filter.hpp"

#include <cerrno>
#include <cstddef>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "syscalls.hpp"

namespace forkkit::trace {

std::vector<sock_filter> trace_filter(const std::vector<AbiCalls>& calls) {
    constexpr auto allow = static_cast<std::uint32_t>(SECCOMP_RET_ALLOW);
    constexpr auto trace = static_cast<std::uint32_t>(SECCOMP_RET_TRACE);
    auto statement = [](std::uint16_t code, std::uint32_t k) { return sock_filter{code, 0, 0, k}; };
    auto jump_if_equal = [](std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false) {
        return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, if_true, if_false, k};
    };
    // The low half of the first argument, on a little-endian machine.
    constexpr auto first_argument = static_cast<std::uint32_t>(offsetof(seccomp_data, args));

    std::vector<sock_filter> program;
    for (const AbiCalls& abi : calls) {
        // if (arch == abi.arch) {
        //     if (nr is one of numbers) trace;
        //     if (nr is one of on_standard_streams && (arg0 == 1 || arg0 == 2)) trace;
        //     allow;
        // }
        const std::size_t streams = abi.on_standard_streams.size();
        // Instructions to skip when the ABI does not match: the load of nr, two per number, two
        // per stream call, the allow, and the five-instruction argument check. With 3 numbers and
        // no stream calls, 1+6+1 = 8 lands on the next ABI's arch load. The count has to fit the
        // 8-bit jump field.
        const std::size_t block = 1 + abi.numbers.size() * 2 + streams * 2 + 1 + (streams ? 5 : 0);
        program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
        program.push_back(jump_if_equal(abi.arch, 0, static_cast<std::uint8_t>(block)));
        program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        for (std::uint64_t number : abi.numbers) {
            // On a match, fall through to the trace return; otherwise skip over it.
            program.push_back(jump_if_equal(static_cast<std::uint32_t>(number), 0, 1));
            program.push_back(statement(BPF_RET | BPF_K, trace));
        }
        for (std::size_t i = 0; i < streams; ++i) {
            // On a match, jump over the rest of the list and the allow, to
            // the check of the first argument.
            const auto over = static_cast<std::uint32_t>((streams - 1 - i) * 2 + 1);
            program.push_back(
                jump_if_equal(static_cast<std::uint32_t>(abi.on_standard_streams[i]), 0, 1));
            program.push_back(statement(BPF_JMP | BPF_JA, over));
        }
        program.push_back(statement(BPF_RET | BPF_K, allow));
        if (streams != 0) {
            program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, first_argument));
            // A 1 jumps straight to the trace return. Anything else is compared with 2, which
            // falls through to trace or skips to allow.
            program.push_back(jump_if_equal(1, 1, 0));
            program.push_back(jump_if_equal(2, 0, 1));
            program.push_back(statement(BPF_RET | BPF_K, trace));
            program.push_back(statement(BPF_RET | BPF_K, allow));
        }
    }
    // Reached only when the arch matched no listed ABI.
    program.push_back(statement(BPF_RET | BPF_K, allow));
    return program;
}

std::vector<AbiCalls> calls_to_stop_at(bool forks, bool execs, bool calls) {
    std::vector<AbiCalls> all;
    for (std::uint32_t arch : native_arches()) {
        AbiCalls abi{arch, {}, {}};
        auto add = [&](std::initializer_list<CallKind> kinds) {
            const auto numbers = numbers_of(arch, kinds);
            abi.numbers.insert(abi.numbers.end(), numbers.begin(), numbers.end());
        };
        if (forks) {
            add({CallKind::fork, CallKind::clone, CallKind::clone3});
        }
        if (execs) {
            add({CallKind::execve, CallKind::execveat});
        }
        if (calls) {
            add({CallKind::wait4, CallKind::waitpid, CallKind::waitid});
            // Assigned rather than appended, and only with `calls`, so without it no write is ever
            // stopped.
            abi.on_standard_streams =
                numbers_of(arch, {CallKind::write, CallKind::pwrite64, CallKind::writev,
                                  CallKind::pwritev, CallKind::pwritev2});
        }
        all.push_back(std::move(abi));
    }
    return all;
}

int install_filter(const std::vector<sock_filter>& filter) {
    // The kernel reads the length as unsigned short, so the program must stay under 65536
    // instructions.
    sock_fprog program{static_cast<unsigned short>(filter.size()),
                       const_cast<sock_filter*>(filter.data())};
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0) {
        return 0;
    }
    // EACCES means no_new_privs is needed. Any other error, or a failing prctl, is returned as it
    // stands, with no retry.
    if (errno != EACCES || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return errno;
    }
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0 ? 0 : errno;
}

}  // namespace forkkit::trace
