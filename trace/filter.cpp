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

    std::vector<sock_filter> program;
    for (const AbiCalls& abi : calls) {
        // if (arch == abi.arch) { if (nr is one of them) trace; allow; }
        program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
        const auto block = static_cast<std::uint8_t>(abi.numbers.size() * 2 + 2);
        program.push_back(jump_if_equal(abi.arch, 0, block));
        program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        for (std::uint64_t number : abi.numbers) {
            program.push_back(jump_if_equal(static_cast<std::uint32_t>(number), 0, 1));
            program.push_back(statement(BPF_RET | BPF_K, trace));
        }
        program.push_back(statement(BPF_RET | BPF_K, allow));
    }
    program.push_back(statement(BPF_RET | BPF_K, allow));
    return program;
}

std::vector<AbiCalls> fault_rule_calls(bool forks, bool execs) {
    std::vector<AbiCalls> calls;
    for (std::uint32_t arch : native_arches()) {
        std::vector<std::uint64_t> numbers;
        if (forks) {
            numbers = numbers_of(arch, {CallKind::fork, CallKind::clone, CallKind::clone3});
        }
        if (execs) {
            const auto more = numbers_of(arch, {CallKind::execve, CallKind::execveat});
            numbers.insert(numbers.end(), more.begin(), more.end());
        }
        calls.push_back({arch, std::move(numbers)});
    }
    return calls;
}

int install_filter(const std::vector<sock_filter>& filter) {
    sock_fprog program{static_cast<unsigned short>(filter.size()),
                       const_cast<sock_filter*>(filter.data())};
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0) {
        return 0;
    }
    if (errno != EACCES || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return errno;
    }
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0 ? 0 : errno;
}

}  // namespace forkkit::trace
