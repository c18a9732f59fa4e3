// SPDX-License-Identifier: MIT
// Turns the events of forktree's BPF programs, as their ring buffer gives
// them, into the record that the views read. Pure: it makes no system call,
// so that its tests feed it hand-made event sequences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

#include "record/environment.hpp"
#include "record/record.hpp"

namespace forkkit::trace {

struct KernelRecordSettings {
    // When the first process was started (or forktree attached), on the
    // monotonic clock: the record's times count from it.
    std::int64_t start_ns = 0;
    bool calls = false;
    // Record each exec's environment change; the first process starts with
    // `first_environment`.
    bool environment = false;
    Environment first_environment;
    // The ABI whose call numbers the write events carry (AUDIT_ARCH_*).
    std::uint32_t arch = 0;
    std::size_t kept_bytes = SIZE_MAX;
};

class KernelRecorder {
public:
    explicit KernelRecorder(KernelRecordSettings settings);

    // The first process, which forktree started and followed from before
    // its exec.
    void started(pid_t pid, pid_t ppid);
    // A process already running when forktree attached to it, under the
    // attached process `parent` when it was met as its descendant, with its
    // environment as it was then, when known. Returns its order.
    int attached(pid_t pid, pid_t ppid, std::optional<int> parent, Exec exec,
                 std::optional<Environment> environment = std::nullopt);
    // Whether `pid` is a process followed now.
    [[nodiscard]] bool follows(pid_t pid) const;

    // One event; false when it is too short for its kind, or of no kind.
    bool take(std::span<const std::byte> event);

    // The processes followed that have not ended.
    [[nodiscard]] std::vector<pid_t> running() const;
    [[nodiscard]] bool any_running() const { return !live_.empty(); }
    // A process that is gone with no end recorded (its exit event was lost,
    // or it ended as forktree attached): it has ended, with nothing known of
    // when or how.
    void gone(pid_t pid);
    // From now on, a process that SIGKILL ends was killed by forktree.
    void killing() { killing_ = true; }

    // The record. Processes that have not ended are `running` when the
    // record is of a watch.
    Record finish(std::uint64_t lost_events);

private:
    struct Live {
        std::size_t index;
        std::optional<std::size_t> parent;  // a followed process, its real parent when created
    };
    struct Ended {
        std::size_t index;
        pid_t parent;  // its real parent when it ended
    };
    // What a thread's chunks carried since its last event that used them.
    struct Pending {
        std::string argv;
        std::string environ;
        std::string data;
    };
    // The environment a process was created with, and its present one.
    struct Environments {
        std::shared_ptr<const Environment> created;
        std::shared_ptr<const Environment> current;
    };

    std::size_t add(pid_t pid, pid_t ppid, std::optional<std::size_t> creator, std::int64_t ns);
    void on_fork(std::span<const std::byte> event);
    void on_exec(std::span<const std::byte> event);
    void on_exit(std::span<const std::byte> event);
    void on_chunk(std::span<const std::byte> event);
    void on_write(std::span<const std::byte> event);
    void on_wait(std::span<const std::byte> event);
    [[nodiscard]] std::int64_t since_start(std::uint64_t ns) const;
    [[nodiscard]] std::optional<std::size_t> collected_unseen(pid_t waiter, std::uint32_t idtype,
                                                              pid_t id) const;

    KernelRecordSettings settings_;
    Record record_;
    std::unordered_map<pid_t, Live> live_;
    std::unordered_map<pid_t, Ended> uncollected_;
    std::unordered_map<pid_t, Pending> pending_;
    std::vector<Environments> environments_;
    bool killing_ = false;
};

}  // namespace forkkit::trace
