// SPDX-License-Identifier: MIT
// Which system calls the tracer cares about, by ABI. A call's number means
// nothing without its ABI: on x86_64, a 32-bit program (or int 0x80) calls
// setpgid as 57, which is fork for a 64-bit one. Each ABI has its own table,
// chosen by the AUDIT_ARCH_* value that the kernel reports with each call.
// Pure functions, so that every ABI can be tested on any machine.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "session/faults.hpp"

namespace forkkit::session {

enum class CallKind {
    other,
    fork,      // fork or vfork: always a new process
    clone,     // flags in the first argument
    clone3,    // flags in the struct clone_args the first argument points to
    execve,    // the path in the first argument
    execveat,  // the path in the second argument
    wait4,     // returns the pid it collected; the status through the second argument
    waitpid,   // the same, on i386
    waitid,    // returns 0; the pid and how it ended in the siginfo of the third argument
    write,     // fd, buffer, count
    pwrite64,  // the same at an offset
    writev,    // fd, iovec array, count
    pwritev,   // the same at an offset
    pwritev2,  // the same, with flags
    // Calls that move bytes to a descriptor without the program's memory
    // (but vmsplice, which takes them from it): the destination is the
    // argument that output_argument names.
    sendfile,         // out, in, offset pointer, count
    copy_file_range,  // in, in offset pointer, out, out offset pointer, length, flags
    splice,           // the same arguments
    vmsplice,         // out, iovec array, count, flags
    tee,              // in, out, length, flags (pipe to pipe)
    // The return from a signal handler: its result is the register it
    // restores, -EINTR when the call that the signal interrupted fails.
    sigreturn,
    // Calls that make a descriptor a copy of another: a shell's `>&2` makes
    // 1 a copy of 2, and what is then written on 1 goes to standard error.
    dup,    // old; returns the new descriptor
    dup2,   // old, new
    dup3,   // old, new, flags
    fcntl,  // fd, command (a copy with F_DUPFD or F_DUPFD_CLOEXEC), lowest new
    // Calls that use a file by its name (--files).
    open,       // path, flags, mode
    openat,     // folder's descriptor, path, flags, mode
    openat2,    // folder's descriptor, path, struct open_how (flags first), its size
    creat,      // path, mode
    rename,     // old path, new path
    renameat,   // old folder, old path, new folder, new path
    renameat2,  // the same, with flags
    unlink,     // path
    unlinkat,   // folder, path, flags (AT_REMOVEDIR for a folder)
    rmdir,      // path
    // Calls that move a process to another job.
    setpgid,  // pid (0: the caller), pgid (0: pid's own)
    setsid,   // returns the new session
};

// Whether a call uses a file by its name: one of the opens, renames and
// removals.
bool is_file_call(CallKind kind);

// Whether a call moves a process to another process group or session:
// setpgid, setsid.
bool is_job_call(CallKind kind);

// Whether a call writes to a descriptor: one of the writes or transfers.
bool is_write(CallKind kind);

// Whether a call can make a descriptor a copy of another: dup, dup2, dup3,
// fcntl.
bool is_descriptor_copy(CallKind kind);

// Which argument holds the descriptor that a write or transfer writes to.
int output_argument(CallKind kind);

// The call's name, as strace and the manual pages give it.
const char* call_name(CallKind kind);

// What call `nr` is in the ABI `arch` (AUDIT_ARCH_X86_64, AUDIT_ARCH_I386,
// AUDIT_ARCH_AARCH64; x32 calls are x86_64 ones with __X32_SYSCALL_BIT).
// An unknown ABI has no calls of interest.
CallKind call_kind(std::uint32_t arch, std::uint64_t nr);

// The fault rule a call falls under, given the flags of a clone or clone3.
// Creating a thread is not creating a process, so a clone with
// CLONE_THREAD falls under none.
std::optional<Call> rule_call(CallKind kind, std::uint64_t clone_flags);

// Every number that ABI `arch` gives to calls of the listed kinds (x32's
// included under x86_64).
std::vector<std::uint64_t> numbers_of(std::uint32_t arch, std::initializer_list<CallKind> kinds);

// The ABIs that programs on this build's machine may call the kernel with.
std::vector<std::uint32_t> native_arches();

// Whether programs of this ABI use 32-bit ELF structures (the auxiliary
// vector among them).
bool is_elf32(std::uint32_t arch);

}  // namespace forkkit::session
