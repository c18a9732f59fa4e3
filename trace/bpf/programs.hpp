// SPDX-License-Identifier: MIT
// forktree's BPF programs, loaded and attached to the kernel's tracepoints,
// and the maps through which forktree tells them what to follow.
#pragma once

#include <cstdint>
#include <string>

#include <sys/types.h>

#include "session/session.hpp"

struct forktree_bpf;  // the programs' skeleton, made by bpftool

namespace forkkit::trace::bpf {

// Says why BPF cannot be used, as the start error of --backend bpf.
[[noreturn]] void refuse(const std::string& why);

// The loaded and attached programs, detached and freed on destruction.
class Programs {
public:
    explicit Programs(const Options& options);
    Programs(const Programs&) = delete;
    Programs& operator=(const Programs&) = delete;
    ~Programs();

    [[nodiscard]] int events_fd() const;

    // Follows process `pid` from now on, and whatever it creates.
    [[nodiscard]] int follow(pid_t pid) const;

    // The process whose descriptors 1 and 2 are the command's output: as it
    // execs, or, for one that runs already, at its next call.
    void set_stream_process(pid_t pid, bool running) const;

    [[nodiscard]] std::uint64_t lost_events() const;

    // Ready for another command: its streams are taken anew as it execs.
    void start_again() const;

private:
    [[noreturn]] void fail(const std::string& what, int error);

    forktree_bpf* skeleton_ = nullptr;
};

}  // namespace forkkit::trace::bpf
