// SPDX-License-Identifier: MIT
// The events of forktree's BPF programs, as their ring buffer gives them,
// read into the record builder's events. Pure: it makes no system call, so
// that its tests feed it hand-made event sequences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

#include "record/builder.hpp"

struct ft_job;
struct ft_place;

namespace forkkit::bpf {

// Reads the BPF programs' events into the record builder's: times on the
// monotonic clock become times since `start_ns`, and the chunks that carry
// an exec's command line and environment, or a write's bytes, are joined
// to the event that counted them.
class KernelEvents {
public:
    // `arch`: the ABI whose call numbers the events carry (AUDIT_ARCH_*).
    // `cgroup_path` names a cgroup by its id, for the places that a watch
    // of the machine sends.
    KernelEvents(record::RecordBuilder& builder, std::int64_t start_ns, std::uint32_t arch,
                 std::function<std::string(std::uint64_t)> cgroup_path = {});

    // One event; false when it is too short for its kind, or of no kind.
    bool take(std::span<const std::byte> event);

private:
    // What a thread's chunks carried since its last event that used them.
    struct Pending {
        std::string argv;
        std::string environ;
        std::string data;
    };

    void on_fork(std::span<const std::byte> event);
    void on_exec(std::span<const std::byte> event);
    void on_exit(std::span<const std::byte> event);
    void on_chunk(std::span<const std::byte> event);
    void on_write(std::span<const std::byte> event);
    void on_wait(std::span<const std::byte> event);
    void on_file(std::span<const std::byte> event);
    [[nodiscard]] std::int64_t since_start(std::uint64_t ns) const;
    // Process `pid`'s place, when one was sent and it is news.
    void place(pid_t pid, const ft_place& place);
    // Process `pid`'s job, as it was at `ns`, when it is news.
    void job(pid_t pid, std::uint64_t ns, const ft_job& job);

    record::RecordBuilder& builder_;
    std::int64_t start_ns_;
    std::uint32_t arch_;
    std::function<std::string(std::uint64_t)> cgroup_path_;
    std::unordered_map<pid_t, Pending> pending_;
};

}  // namespace forkkit::bpf
