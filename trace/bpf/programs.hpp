// SPDX-License-Identifier: MIT
// forktree's BPF programs, loaded and attached to the kernel's tracepoints,
// and the maps through which forktree tells them what to follow.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

#include "bpf/kernel_types.hpp"
#include "session/session.hpp"

struct forktree_bpf;  // the programs' skeleton, made by bpftool
struct ring_buffer;   // libbpf's reader of a ring buffer

namespace forkkit::bpf {

// Says why BPF cannot be used, as the start error of --backend bpf.
[[noreturn]] void refuse(const std::string& why);

// What each step of a load took, for the benchmark, in nanoseconds.
struct LoadTimes {
    std::int64_t types = 0;   // finding the kernel's types kept apart
    std::int64_t open = 0;    // reading the programs' object
    std::int64_t load = 0;    // the maps, the relocations and the verification
    std::int64_t verify = 0;  // of which the verification, as the kernel counts it
    std::int64_t attach = 0;
    std::int64_t ring = 0;     // mapping the ring buffer to read it
    std::int64_t release = 0;  // unmapping, detaching and freeing it all again
    bool kept_types = false;   // whether the kept types served
};

// The loaded and attached programs, detached and freed on destruction.
class Programs {
public:
    // With `times`, each step is timed there.
    explicit Programs(const session::Options& options, LoadTimes* times = nullptr);
    Programs(const Programs&) = delete;
    Programs& operator=(const Programs&) = delete;
    ~Programs();

    // The reader of the programs' ring buffer, mapped once for as long as
    // they are loaded, and so shared by every run and watch of a session.
    // Each event it takes goes to the reader set now (set_reader).
    [[nodiscard]] ring_buffer* ring() const { return ring_; }
    using Take = int (*)(void* reader, void* data, std::size_t size);
    // Events go to `take` with `reader` from now on; none for no reader,
    // which only a reader that is going sets.
    void set_reader(void* reader, Take take) const {
        reader_ = reader;
        take_ = take;
    }

    // Follows process `pid` from now on, and whatever it creates.
    [[nodiscard]] int follow(pid_t pid) const;
    // Puts process `pid`, which a look at the machine found running, in the
    // map, followed or left out with whatever it creates, unless the
    // programs have put it there already, as they do a process created by
    // one followed: -EEXIST then, and it stays as they decided.
    [[nodiscard]] int take_found(pid_t pid, bool followed) const;
    void forget(pid_t pid) const;

    // The process whose descriptors 1 and 2 are the command's output: as it
    // execs, or, for one that runs already, at its next call.
    void set_stream_process(pid_t pid, bool running) const;

    [[nodiscard]] std::uint64_t lost_events() const;

    // Each end of a process followed wakes forktree from now on.
    void wake_at_exits() const;

    // Ready for another command: its streams are taken anew as it execs,
    // and ends wake forktree only in numbers again.
    void start_again() const;

private:
    // Opens the programs, set for `options`, and loads them, relocated by
    // the kernel's types in `types`, or by the kernel's own; libbpf's error
    // when they cannot be loaded, which leaves none open.
    int load(const session::Options& options, const std::optional<std::filesystem::path>& types,
             LoadTimes* times);
    // Sets what the programs are told before loading, and what is loaded.
    void configure(const session::Options& options);
    // Puts `pid` in the map of processes followed, as `followed` (enum
    // ft_followed) says; `flags` as for bpf_map_update_elem.
    [[nodiscard]] int mark(pid_t pid, std::uint8_t followed, std::uint64_t flags) const;
    // Hands the filters of a watch of the machine to the loaded programs.
    void set_filters(const session::MachineScope& scope);
    [[noreturn]] void fail(const std::string& what, int error);
    // Hands an event to the reader set.
    static int dispatch(void* self, void* data, std::size_t size);

    forktree_bpf* skeleton_ = nullptr;
    ring_buffer* ring_ = nullptr;
    mutable void* reader_ = nullptr;
    mutable Take take_ = nullptr;
    // Where the kernel's types are kept apart, and whether this load found
    // no copy there to use: it is made once the programs are unloaded, so
    // that nothing runs beside the command.
    std::optional<KernelTypes> cache_;
    bool make_types_ = false;
};

// Loads and attaches the programs with a reader of their ring buffer, and
// frees them all, timing each step.
LoadTimes time_load(const session::Options& options);

}  // namespace forkkit::bpf
