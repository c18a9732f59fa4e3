/*
 * Maps a system call number to the kind that fault rules care about, per ABI, using written-out
 * tables rather than the build machine's headers. call_kind picks a table by the AUDIT_ARCH_*
 * value, and on x86_64 also by __X32_SYSCALL_BIT; kind_in then compares the number against the
 * table's fields. numbers_of uses the same tables the other way, keeping each number that
 * call_kind maps back to a requested kind. rule_call turns a kind into a fault rule's Call and
 * leaves thread creation out.
 */
#include "syscalls.hpp"

#include <linux/audit.h>
#include <sched.h>

namespace forkkit::trace {
namespace {

// The numbers from each ABI's system call table. They are written out here,
// not taken from <sys/syscall.h>, which knows the build machine's ABI only.
struct Numbers {
    std::int64_t fork;  // -1 where the ABI has none (aarch64)
    std::int64_t vfork;
    std::int64_t clone;
    std::int64_t clone3;
    std::int64_t execve;
    std::int64_t execveat;
};

constexpr Numbers x86_64_numbers{57, 58, 56, 435, 59, 322};
constexpr Numbers x32_numbers{57, 58, 56, 435, 520, 545};
constexpr Numbers i386_numbers{2, 190, 120, 435, 11, 358};
constexpr Numbers aarch64_numbers{-1, -1, 220, 435, 221, 281};

constexpr std::uint64_t x32_bit = 0x40000000;

// Both fork and vfork give CallKind::fork, and a number matching no field gives other.
CallKind kind_in(const Numbers& numbers, std::uint64_t nr) {
    const auto n = static_cast<std::int64_t>(nr);
    if (n == numbers.fork || n == numbers.vfork) {
        return CallKind::fork;
    }
    if (n == numbers.clone) {
        return CallKind::clone;
    }
    if (n == numbers.clone3) {
        return CallKind::clone3;
    }
    if (n == numbers.execve) {
        return CallKind::execve;
    }
    if (n == numbers.execveat) {
        return CallKind::execveat;
    }
    return CallKind::other;
}

}  // namespace

CallKind call_kind(std::uint32_t arch, std::uint64_t nr) {
    switch (arch) {
        case AUDIT_ARCH_X86_64:
            // The x32 bit is stripped before the lookup: 0x40000000|520 finds 520, which is execve
            // in the x32 table, while a plain 59 is execve in the x86_64 one.
            return (nr & x32_bit) != 0 ? kind_in(x32_numbers, nr & ~x32_bit)
                                       : kind_in(x86_64_numbers, nr);
        case AUDIT_ARCH_I386:
            return kind_in(i386_numbers, nr);
        case AUDIT_ARCH_AARCH64:
            return kind_in(aarch64_numbers, nr);
        default:
            return CallKind::other;
    }
}

std::optional<Call> rule_call(CallKind kind, std::uint64_t clone_flags) {
    switch (kind) {
        case CallKind::fork:
            return Call::fork;
        case CallKind::clone:
        case CallKind::clone3:
            // With CLONE_THREAD the new task joins the caller's process, so no fork is counted.
            if ((clone_flags & CLONE_THREAD) != 0) {
                return std::nullopt;
            }
            return Call::fork;
        case CallKind::execve:
        case CallKind::execveat:
            return Call::exec;
        case CallKind::other:
            break;
    }
    return std::nullopt;
}

std::vector<std::uint64_t> numbers_of(std::uint32_t arch, std::initializer_list<CallKind> kinds) {
    std::vector<std::uint64_t> numbers;
    // Each table number gets the ABI's marker bit and is kept only if call_kind maps it back to
    // one of `kinds`. Asking for fork therefore yields both the fork and the vfork number.
    auto add = [&](const Numbers& table, std::uint64_t bit) {
        for (std::int64_t n :
             {table.fork, table.vfork, table.clone, table.clone3, table.execve, table.execveat}) {
            const auto number = static_cast<std::uint64_t>(n) | bit;
            if (n < 0) {
                continue;
            }
            for (CallKind kind : kinds) {
                if (call_kind(arch, number) == kind) {
                    numbers.push_back(number);
                    break;
                }
            }
        }
    };
    switch (arch) {
        case AUDIT_ARCH_X86_64:
            add(x86_64_numbers, 0);
            // x32 calls arrive under the same AUDIT_ARCH_X86_64 value, so their numbers are listed
            // here too.
            add(x32_numbers, x32_bit);
            break;
        case AUDIT_ARCH_I386:
            add(i386_numbers, 0);
            break;
        case AUDIT_ARCH_AARCH64:
            add(aarch64_numbers, 0);
            break;
        default:
            break;
    }
    return numbers;
}

std::vector<std::uint32_t> native_arches() {
#if defined(__x86_64__)
    // An x86_64 kernel may also run i386 programs, so both ABIs are listed.
    return {AUDIT_ARCH_X86_64, AUDIT_ARCH_I386};
#elif defined(__aarch64__)
    return {AUDIT_ARCH_AARCH64};
#else
    return {};
#endif
}

bool is_elf32(std::uint32_t arch) {
    // The 64-bit flag is set in AUDIT_ARCH_X86_64 and AUDIT_ARCH_AARCH64 but not in
    // AUDIT_ARCH_I386, so of these three only i386 gives true.
    return (arch & __AUDIT_ARCH_64BIT) == 0;
}

}  // namespace forkkit::trace
