// SPDX-License-Identifier: MIT
#include "session/syscalls.hpp"

#include <linux/audit.h>
#include <sched.h>

#include <algorithm>
#include <span>
#include <utility>

namespace forkkit::session {
namespace {

// The numbers from each ABI's system call table. They are written out here,
// not taken from <sys/syscall.h>, which knows the build machine's ABI only.
struct Entry {
    // The kind a number stands for under one ABI. Several numbers may share one kind.
    CallKind kind;
    // The number as that ABI's table has it. For x32 it is stored without x32_bit.
    std::uint64_t nr;
};

// Two numbers map to CallKind::fork, so both are reported and named as fork.
constexpr Entry x86_64_calls[] = {
    {CallKind::fork, 57},      {CallKind::fork, 58},      {CallKind::clone, 56},
    {CallKind::clone3, 435},   {CallKind::execve, 59},    {CallKind::execveat, 322},
    {CallKind::wait4, 61},     {CallKind::waitid, 247},   {CallKind::write, 1},
    {CallKind::pwrite64, 18},  {CallKind::writev, 20},    {CallKind::pwritev, 296},
    {CallKind::pwritev2, 328}, {CallKind::sendfile, 40},  {CallKind::copy_file_range, 326},
    {CallKind::splice, 275},   {CallKind::vmsplice, 278}, {CallKind::tee, 276},
    {CallKind::sigreturn, 15}, {CallKind::dup, 32},       {CallKind::dup2, 33},
    {CallKind::dup3, 292},     {CallKind::fcntl, 72},     {CallKind::open, 2},
    {CallKind::openat, 257},   {CallKind::openat2, 437},  {CallKind::creat, 85},
    {CallKind::rename, 82},    {CallKind::renameat, 264}, {CallKind::renameat2, 316},
    {CallKind::unlink, 87},    {CallKind::unlinkat, 263}, {CallKind::rmdir, 84},
    {CallKind::setpgid, 109},  {CallKind::setsid, 112},
};
// x32 calls are x86_64 ones with this bit set; some have numbers of their own.
constexpr std::uint64_t x32_bit = 0x40000000;
// Looked up only after x32_bit is stripped. Most numbers repeat x86_64's, but execve, writev,
// waitid and a few others differ, so x86_64's table cannot serve for both.
constexpr Entry x32_calls[] = {
    {CallKind::fork, 57},       {CallKind::fork, 58},      {CallKind::clone, 56},
    {CallKind::clone3, 435},    {CallKind::execve, 520},   {CallKind::execveat, 545},
    {CallKind::wait4, 61},      {CallKind::waitid, 529},   {CallKind::write, 1},
    {CallKind::pwrite64, 18},   {CallKind::writev, 516},   {CallKind::pwritev, 535},
    {CallKind::pwritev2, 547},  {CallKind::sendfile, 40},  {CallKind::copy_file_range, 326},
    {CallKind::splice, 275},    {CallKind::vmsplice, 532}, {CallKind::tee, 276},
    {CallKind::sigreturn, 513}, {CallKind::dup, 32},       {CallKind::dup2, 33},
    {CallKind::dup3, 292},      {CallKind::fcntl, 72},     {CallKind::open, 2},
    {CallKind::openat, 257},    {CallKind::openat2, 437},  {CallKind::creat, 85},
    {CallKind::rename, 82},     {CallKind::renameat, 264}, {CallKind::renameat2, 316},
    {CallKind::unlink, 87},     {CallKind::unlinkat, 263}, {CallKind::rmdir, 84},
    {CallKind::setpgid, 109},   {CallKind::setsid, 112},
};
// Several kinds appear twice here (fork, sendfile, sigreturn, fcntl), and waitpid appears only in
// this table. A lookup for either number gives the same kind.
constexpr Entry i386_calls[] = {
    {CallKind::fork, 2},
    {CallKind::fork, 190},
    {CallKind::clone, 120},
    {CallKind::clone3, 435},
    {CallKind::execve, 11},
    {CallKind::execveat, 358},
    {CallKind::wait4, 114},
    {CallKind::waitpid, 7},
    {CallKind::waitid, 284},
    {CallKind::write, 4},
    {CallKind::pwrite64, 181},
    {CallKind::writev, 146},
    {CallKind::pwritev, 334},
    {CallKind::pwritev2, 379},
    {CallKind::sendfile, 187},
    {CallKind::sendfile, 239},
    {CallKind::copy_file_range, 377},
    {CallKind::splice, 313},
    {CallKind::vmsplice, 316},
    {CallKind::tee, 315},
    {CallKind::sigreturn, 119},
    {CallKind::sigreturn, 173},
    {CallKind::dup, 41},
    {CallKind::dup2, 63},
    {CallKind::dup3, 330},
    {CallKind::fcntl, 55},
    {CallKind::fcntl, 221},  // fcntl64
    {CallKind::open, 5},
    {CallKind::openat, 295},
    {CallKind::openat2, 437},
    {CallKind::creat, 8},
    {CallKind::rename, 38},
    {CallKind::renameat, 302},
    {CallKind::renameat2, 353},
    {CallKind::unlink, 10},
    {CallKind::unlinkat, 301},
    {CallKind::rmdir, 40},
    {CallKind::setpgid, 57},
    {CallKind::setsid, 66},
};
// aarch64 has no fork or vfork: it creates processes with clone alone.
constexpr Entry aarch64_calls[] = {
    {CallKind::clone, 220},
    {CallKind::clone3, 435},
    {CallKind::execve, 221},
    {CallKind::execveat, 281},
    {CallKind::wait4, 260},
    {CallKind::waitid, 95},
    {CallKind::write, 64},
    {CallKind::pwrite64, 68},
    {CallKind::writev, 66},
    {CallKind::pwritev, 70},
    {CallKind::pwritev2, 287},
    {CallKind::sendfile, 71},
    {CallKind::copy_file_range, 285},
    {CallKind::splice, 76},
    {CallKind::vmsplice, 75},
    {CallKind::tee, 77},
    {CallKind::sigreturn, 139},
    {CallKind::dup, 23},
    {CallKind::dup3, 24},
    {CallKind::fcntl, 25},
    {CallKind::openat, 56},
    {CallKind::openat2, 437},
    {CallKind::renameat, 38},
    {CallKind::renameat2, 276},
    {CallKind::unlinkat, 35},
    {CallKind::setpgid, 154},
    {CallKind::setsid, 157},
};

// A linear scan where the first entry with a matching number wins. A number in no entry gives
// CallKind::other, so callers never see a failure, only other.
CallKind kind_in(std::span<const Entry> table, std::uint64_t nr) {
    for (const Entry& entry : table) {
        if (entry.nr == nr) {
            return entry.kind;
        }
    }
    return CallKind::other;
}

}  // namespace

// `arch` is an AUDIT_ARCH value. On x86_64 the x32 bit picks the table and is stripped before
// lookup: 0x40000000|520 becomes 520, which is execve in x32_calls, while a plain 520 is in no
// x86_64 entry and gives other. Any other arch gives other.
CallKind call_kind(std::uint32_t arch, std::uint64_t nr) {
    switch (arch) {
        case AUDIT_ARCH_X86_64:
            return (nr & x32_bit) != 0 ? kind_in(x32_calls, nr & ~x32_bit)
                                       : kind_in(x86_64_calls, nr);
        case AUDIT_ARCH_I386:
            return kind_in(i386_calls, nr);
        case AUDIT_ARCH_AARCH64:
            return kind_in(aarch64_calls, nr);
        default:
            return CallKind::other;
    }
}

// The ten kinds that move data into a descriptor. output_argument says which argument holds that
// descriptor.
bool is_write(CallKind kind) {
    switch (kind) {
        case CallKind::write:
        case CallKind::pwrite64:
        case CallKind::writev:
        case CallKind::pwritev:
        case CallKind::pwritev2:
        case CallKind::sendfile:
        case CallKind::copy_file_range:
        case CallKind::splice:
        case CallKind::vmsplice:
        case CallKind::tee:
            return true;
        default:
            return false;
    }
}

// Opens, creations, renames and removals, the calls recorded with Options::files.
bool is_file_call(CallKind kind) {
    switch (kind) {
        case CallKind::open:
        case CallKind::openat:
        case CallKind::openat2:
        case CallKind::creat:
        case CallKind::rename:
        case CallKind::renameat:
        case CallKind::renameat2:
        case CallKind::unlink:
        case CallKind::unlinkat:
        case CallKind::rmdir:
            return true;
        default:
            return false;
    }
}

// The two calls that change a process's group or session.
bool is_job_call(CallKind kind) {
    return kind == CallKind::setpgid || kind == CallKind::setsid;
}

// fcntl counts here whole, whatever command it carries.
bool is_descriptor_copy(CallKind kind) {
    return kind == CallKind::dup || kind == CallKind::dup2 || kind == CallKind::dup3 ||
           kind == CallKind::fcntl;
}

// The zero-based index of the argument holding the descriptor written to. In copy_file_range and
// splice the input descriptor and its offset come first, so the output is argument 2. In tee it
// follows the input, so it is argument 1. The other write kinds take it first.
int output_argument(CallKind kind) {
    switch (kind) {
        case CallKind::copy_file_range:
        case CallKind::splice:
            return 2;
        case CallKind::tee:
            return 1;
        default:
            return 0;
    }
}

// Covers every kind except other. A kind not listed, other included, gives "?".
// CallKind::sigreturn is named rt_sigreturn, and both fork numbers share the name fork.
const char* call_name(CallKind kind) {
    // Each call's name, as strace and the manual pages give it.
    static constexpr std::pair<CallKind, const char*> names[] = {
        {CallKind::fork, "fork"},
        {CallKind::clone, "clone"},
        {CallKind::clone3, "clone3"},
        {CallKind::execve, "execve"},
        {CallKind::execveat, "execveat"},
        {CallKind::wait4, "wait4"},
        {CallKind::waitpid, "waitpid"},
        {CallKind::waitid, "waitid"},
        {CallKind::write, "write"},
        {CallKind::pwrite64, "pwrite64"},
        {CallKind::writev, "writev"},
        {CallKind::pwritev, "pwritev"},
        {CallKind::pwritev2, "pwritev2"},
        {CallKind::sendfile, "sendfile"},
        {CallKind::copy_file_range, "copy_file_range"},
        {CallKind::splice, "splice"},
        {CallKind::vmsplice, "vmsplice"},
        {CallKind::tee, "tee"},
        {CallKind::sigreturn, "rt_sigreturn"},
        {CallKind::dup, "dup"},
        {CallKind::dup2, "dup2"},
        {CallKind::open, "open"},
        {CallKind::openat, "openat"},
        {CallKind::openat2, "openat2"},
        {CallKind::creat, "creat"},
        {CallKind::rename, "rename"},
        {CallKind::renameat, "renameat"},
        {CallKind::renameat2, "renameat2"},
        {CallKind::unlink, "unlink"},
        {CallKind::unlinkat, "unlinkat"},
        {CallKind::rmdir, "rmdir"},
        {CallKind::dup3, "dup3"},
        {CallKind::fcntl, "fcntl"},
        {CallKind::setpgid, "setpgid"},
        {CallKind::setsid, "setsid"},
    };
    for (const auto& [each, name] : names) {
        if (each == kind) {
            return name;
        }
    }
    return "?";
}

// The fault-rule call a system call counts as. `clone_flags` is read only for clone and clone3. A
// clone with CLONE_THREAD makes a thread, not a process, so it matches no rule. Every kind other
// than the fork, clone and exec kinds gives none.
std::optional<Call> rule_call(CallKind kind, std::uint64_t clone_flags) {
    switch (kind) {
        case CallKind::fork:
            return Call::fork;
        case CallKind::clone:
        case CallKind::clone3:
            if ((clone_flags & CLONE_THREAD) != 0) {
                return std::nullopt;
            }
            return Call::fork;
        case CallKind::execve:
        case CallKind::execveat:
            return Call::exec;
        default:
            break;
    }
    return std::nullopt;
}

// Every number under `arch` whose kind is among `kinds`, in table order. On x86_64 the x32 numbers
// follow with x32_bit set, so one list covers both ABIs: {execve} gives 59 and 0x40000000|520. A
// kind with two numbers adds both. An unknown arch gives an empty list.
std::vector<std::uint64_t> numbers_of(std::uint32_t arch, std::initializer_list<CallKind> kinds) {
    std::vector<std::uint64_t> numbers;
    auto add = [&](std::span<const Entry> table, std::uint64_t bit) {
        for (const Entry& entry : table) {
            if (std::find(kinds.begin(), kinds.end(), entry.kind) != kinds.end()) {
                numbers.push_back(entry.nr | bit);
            }
        }
    };
    switch (arch) {
        case AUDIT_ARCH_X86_64:
            add(x86_64_calls, 0);
            add(x32_calls, x32_bit);
            break;
        case AUDIT_ARCH_I386:
            add(i386_calls, 0);
            break;
        case AUDIT_ARCH_AARCH64:
            add(aarch64_calls, 0);
            break;
        default:
            break;
    }
    return numbers;
}

// The arches whose programs a tracee of this build may run. On x86_64 that includes 32-bit i386
// programs, while x32 ones report AUDIT_ARCH_X86_64 with the bit in the number. Other builds give
// none.
std::vector<std::uint32_t> native_arches() {
#if defined(__x86_64__)
    return {AUDIT_ARCH_X86_64, AUDIT_ARCH_I386};
#elif defined(__aarch64__)
    return {AUDIT_ARCH_AARCH64};
#else
    return {};
#endif
}

// True when the 64-bit flag is clear: AUDIT_ARCH_I386 gives true, and AUDIT_ARCH_X86_64 gives
// false, x32 included.
bool is_elf32(std::uint32_t arch) {
    return (arch & __AUDIT_ARCH_64BIT) == 0;
}

}  // namespace forkkit::session
