// SPDX-License-Identifier: MIT
#include "bpf/programs.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <linux/capability.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/types.h>

#include "bpf/events.h"
#include "bpf/kernel_types.hpp"
#include "fd.hpp"
#include "forktree.skel.h"
#include "session/launch.hpp"
#include "session/procfs.hpp"
#include "session/syscalls.hpp"

namespace forkkit::bpf {
namespace {

// Whether this process may load tracing programs: CAP_SYS_ADMIN, or
// CAP_BPF with CAP_PERFMON (Linux 5.8 and later).
bool privileged() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return ::geteuid() == 0;
    }
    const auto has = [&](int capability) {
        return (data[capability / 32].effective & (1U << (capability % 32))) != 0;
    };
    constexpr int cap_perfmon = 38;
    constexpr int cap_bpf = 39;
    return has(CAP_SYS_ADMIN) || (has(cap_bpf) && has(cap_perfmon));
}

// What can be told before loading: the load itself tells the rest.
void check_usable() {
    if (::access("/sys/kernel/btf/vmlinux", R_OK) != 0) {
        refuse(
            "this kernel has no BTF type information (/sys/kernel/btf/vmlinux), which "
            "forktree's BPF programs need");
    }
    if (!privileged()) {
        refuse("loading BPF programs needs root, or the capabilities CAP_BPF and CAP_PERFMON");
    }
    if (session::procfs::read_file("/sys/kernel/security/lockdown").find("[confidentiality]") !=
        std::string::npos) {
        refuse(
            "the kernel is locked down (confidentiality), which forbids BPF programs to read "
            "its memory");
    }
}

// This process's pid namespace, by the inode that names it: the programs
// find its depth from it.
std::uint32_t namespace_inode() {
    struct stat namespace_file {};
    if (::stat("/proc/self/ns/pid", &namespace_file) != 0) {
        refuse(std::string{"cannot read this process's pid namespace: "} + std::strerror(errno));
    }
    return static_cast<std::uint32_t>(namespace_file.st_ino);
}

// libbpf's messages, kept for when a load fails; never printed on success.
std::string& libbpf_messages() {
    static std::string messages;
    return messages;
}

int keep_message(enum libbpf_print_level level, const char* format, va_list args) {
    if (level == LIBBPF_DEBUG) {
        return 0;
    }
    char line[1024];
    const int n = std::vsnprintf(line, sizeof line, format, args);
    libbpf_messages() += line;
    return n;
}

// The ring buffer holds the events between the kernel and forktree, which
// reads them as they come. Processes' events are small (a creation or an
// end 80 bytes, an exec some 150 with its path and folder): 4 MiB holds
// those of some 9,000 processes that forktree has not read yet. With
// --calls, a write's bytes pass through it too, in chunks, so that it must
// hold a burst of output: a 24 MB write in one call fits beside the quarter
// kept for processes' events; with --files, a burst of opens, each with its
// paths, does too. Its pages are allocated at each load, and mapped into
// forktree twice over, all of them at once: forktree's memory holds twice
// its size, and a larger one costs each load more.
constexpr std::uint32_t ring_bytes_for_processes = 4U << 20;
constexpr std::uint32_t ring_bytes_for_calls = 32U << 20;

// Entries for a map keyed by process or thread: as many as this
// namespace's `pids` can number, up to `most`. A hash map's table of
// buckets is allocated and set up whole at each load, at its full size:
// some 50 us for each thousand entries.
std::uint32_t entries_for_tasks(long pids, long most) {
    return static_cast<std::uint32_t>(pids > 0 && pids < most ? pids : most);
}

// The most processes alive at once, and threads in a system call at once,
// that the maps hold: a watch of the machine, or of processes named (init,
// say, and what it created), may meet every process there is; a command,
// what a large build runs at a time many times over. A Debian machine's pid_max is 4,194,304:
// without a bound, its tables would take the load some 13 ms more.
constexpr long most_tasks_for_machine = 1L << 18;
constexpr long most_tasks_for_command = 1L << 14;

// The kernel maps all of the ring buffer's pages into forktree at once,
// twice over: each fork would copy their page tables into the child, and
// the child's exec tear them down, for every command launched (a run of
// --runs would pay it each time). No child uses forktree's mappings of
// the programs' maps: they are kept from children.
void keep_maps_from_children() {
    const std::string maps = session::procfs::read_file("/proc/self/maps");
    for (std::size_t at = 0; at < maps.size();) {
        const std::size_t end = std::min(maps.find('\n', at), maps.size());
        const std::string_view line{maps.data() + at, end - at};
        if (line.ends_with(" anon_inode:bpf-map")) {
            // "start-end perms ...", in hexadecimal.
            char* dash = nullptr;
            const unsigned long from = std::strtoul(maps.c_str() + at, &dash, 16);
            const unsigned long to = *dash == '-' ? std::strtoul(dash + 1, nullptr, 16) : 0;
            if (to > from) {
                ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTFORK);
            }
        }
        at = end + 1;
    }
}

}  // namespace

[[noreturn]] void refuse(const std::string& why) {
    throw session::StartError{session::StartFailure::backend_unavailable, "--backend bpf: " + why};
}

Programs::Programs(const session::Options& options, LoadTimes* times) {
    check_usable();
    libbpf_set_print(keep_message);
    const std::int64_t start = session::monotonic_ns();
    std::size_t size = 0;
    const void* object = forktree_bpf::elf_bytes(&size);
    std::optional<std::filesystem::path> types;
    if (const std::optional<std::filesystem::path> folder = KernelTypes::default_folder()) {
        cache_.emplace(*folder, std::string_view{static_cast<const char*>(object), size});
        types = cache_->find();
    }
    if (times != nullptr) {
        times->types = session::monotonic_ns() - start;
        times->kept_types = types.has_value();
    }
    int error = load(options, types, times);
    if (error != 0 && types) {
        // A kept copy that libbpf could not use: the kernel's own types
        // serve, and the copy is made again.
        KernelTypes::forget(*types);
        types.reset();
        libbpf_messages().clear();
        if (times != nullptr) {
            times->kept_types = false;
        }
        error = load(options, std::nullopt, times);
    }
    if (error != 0) {
        fail("the kernel refused forktree's BPF programs", error);
    }
    make_types_ = cache_.has_value() && !types.has_value();
    if (options.machine) {
        set_filters(*options.machine);
    }
    const std::int64_t attaching = session::monotonic_ns();
    if (error = forktree_bpf::attach(skeleton_); error != 0) {
        fail("cannot attach forktree's BPF programs to the kernel's tracepoints", error);
    }
    const std::int64_t mapping = session::monotonic_ns();
    if (times != nullptr) {
        times->attach = mapping - attaching;
    }
    ring_ =
        ring_buffer__new(bpf_map__fd(skeleton_->maps.events), &Programs::dispatch, this, nullptr);
    if (ring_ == nullptr) {
        fail("cannot read the BPF ring buffer", -errno);
    }
    keep_maps_from_children();
    if (times != nullptr) {
        times->ring = session::monotonic_ns() - mapping;
    }
}

int Programs::dispatch(void* self, void* data, std::size_t size) {
    const auto* programs = static_cast<const Programs*>(self);
    return programs->take_ != nullptr ? programs->take_(programs->reader_, data, size) : 0;
}

int Programs::load(const session::Options& options,
                   const std::optional<std::filesystem::path>& types, LoadTimes* times) {
    const std::int64_t start = session::monotonic_ns();
    const std::string types_path = types ? types->string() : std::string{};
    bpf_object_open_opts open_options{};
    open_options.sz = sizeof open_options;
    open_options.btf_custom_path = types ? types_path.c_str() : nullptr;
    skeleton_ = forktree_bpf::open(&open_options);
    if (skeleton_ == nullptr) {
        refuse(std::string{"cannot open the BPF programs: "} + std::strerror(errno));
    }
    configure(options);
    // The kernel counts each program's verification in its log's last
    // lines, when asked for them.
    std::vector<std::string> logs;
    if (times != nullptr) {
        times->open = session::monotonic_ns() - start;
        bpf_program* program = nullptr;
        bpf_object__for_each_program(program, skeleton_->obj) {
            if (bpf_program__autoload(program)) {
                constexpr std::size_t log_size = 4096;
                std::string& log = logs.emplace_back(log_size, '\0');
                constexpr __u32 statistics = 4;  // BPF_LOG_STATS
                bpf_program__set_log_level(program, statistics);
                bpf_program__set_log_buf(program, log.data(), log.size());
            }
        }
    }
    const std::int64_t loading = session::monotonic_ns();
    if (const int error = forktree_bpf::load(skeleton_); error != 0) {
        forktree_bpf::destroy(skeleton_);
        skeleton_ = nullptr;
        return error;
    }
    if (times != nullptr) {
        times->load = session::monotonic_ns() - loading;
        times->verify = 0;
        for (const std::string& log : logs) {
            constexpr std::string_view said = "verification time ";
            if (const char* at = std::strstr(log.c_str(), said.data()); at != nullptr) {
                times->verify += std::strtol(at + said.size(), nullptr, 10) * 1000;
            }
        }
    }
    return 0;
}

namespace {

// This architecture's numbers of the calls that the programs look for.
template <typename Config>
void set_call_numbers(Config& config) {
    const std::uint32_t arch = session::native_arches().front();
    const auto number = [arch](session::CallKind kind) {
        const auto numbers = session::numbers_of(arch, {kind});
        return numbers.empty() ? -1 : static_cast<__s32>(numbers.front());
    };
    config.nr_write = number(session::CallKind::write);
    config.nr_writev = number(session::CallKind::writev);
    config.nr_pwrite64 = number(session::CallKind::pwrite64);
    config.nr_pwritev = number(session::CallKind::pwritev);
    config.nr_pwritev2 = number(session::CallKind::pwritev2);
    config.nr_sendfile = number(session::CallKind::sendfile);
    config.nr_copy_file_range = number(session::CallKind::copy_file_range);
    config.nr_splice = number(session::CallKind::splice);
    config.nr_vmsplice = number(session::CallKind::vmsplice);
    config.nr_tee = number(session::CallKind::tee);
    config.nr_wait4 = number(session::CallKind::wait4);
    config.nr_waitid = number(session::CallKind::waitid);
    config.nr_dup = number(session::CallKind::dup);
    config.nr_dup2 = number(session::CallKind::dup2);
    config.nr_dup3 = number(session::CallKind::dup3);
    config.nr_fcntl = number(session::CallKind::fcntl);
    config.nr_open = number(session::CallKind::open);
    config.nr_openat = number(session::CallKind::openat);
    config.nr_openat2 = number(session::CallKind::openat2);
    config.nr_creat = number(session::CallKind::creat);
    config.nr_rename = number(session::CallKind::rename);
    config.nr_renameat = number(session::CallKind::renameat);
    config.nr_renameat2 = number(session::CallKind::renameat2);
    config.nr_unlink = number(session::CallKind::unlink);
    config.nr_unlinkat = number(session::CallKind::unlinkat);
    config.nr_rmdir = number(session::CallKind::rmdir);
    config.nr_setpgid = number(session::CallKind::setpgid);
    config.nr_setsid = number(session::CallKind::setsid);
}

}  // namespace

void Programs::configure(const session::Options& options) {
    auto* config = skeleton_->rodata;
    config->ns_inode = namespace_inode();
    config->page_kib = static_cast<__u32>(::sysconf(_SC_PAGESIZE) / 1024);
    config->read_environ = options.environment;
    set_call_numbers(*config);
    const bool at_calls = options.calls || options.files;
    const std::uint32_t ring_bytes = at_calls ? ring_bytes_for_calls : ring_bytes_for_processes;
    bpf_map__set_max_entries(skeleton_->maps.events, ring_bytes);
    config->wakeup_bytes = ring_bytes / 4;
    config->reserved_bytes = ring_bytes / 4;
    config->record_calls = options.calls;
    config->record_files = options.files;
    if (const auto& machine = options.machine) {
        config->system_wide = true;
        config->by_user = machine->user.has_value();
        config->user_id = machine->user.value_or(0);
        config->by_cgroup = machine->cgroup.has_value();
        config->by_program = !machine->programs.empty();
    }
    // Without --calls or --files, no program runs at each system call, and
    // no call or descriptor copy is followed: those maps are made as small
    // as they can be, as each costs the load its table.
    bpf_program__set_autoload(skeleton_->progs.on_call_entry, at_calls);
    bpf_program__set_autoload(skeleton_->progs.on_call_exit, at_calls);
    bpf_program__set_autoload(skeleton_->progs.on_signal, options.calls);
    const long pids =
        std::strtol(session::procfs::read_file("/proc/sys/kernel/pid_max").c_str(), nullptr, 10);
    const long most =
        options.machine || options.watching ? most_tasks_for_machine : most_tasks_for_command;
    bpf_map__set_max_entries(skeleton_->maps.tracked, entries_for_tasks(pids, most));
    const auto threads = [pids, most](bool wanted) {
        return wanted ? entries_for_tasks(pids, most) : 1;
    };
    bpf_map__set_max_entries(skeleton_->maps.calls, threads(at_calls));
    bpf_map__set_max_entries(skeleton_->maps.interrupted, threads(options.calls));
    bpf_map__set_max_entries(skeleton_->maps.copies, threads(options.calls));
}

int Programs::mark(pid_t pid, std::uint8_t followed, std::uint64_t flags) const {
    const auto key = static_cast<__u32>(pid);
    return bpf_map__update_elem(skeleton_->maps.tracked, &key, sizeof key, &followed,
                                sizeof followed, flags);
}

int Programs::follow(pid_t pid) const {
    return mark(pid, FT_FOLLOWED, BPF_ANY);
}

int Programs::take_found(pid_t pid, bool followed) const {
    return mark(pid, followed ? FT_FOLLOWED : FT_LEFT_OUT, BPF_NOEXIST);
}

void Programs::forget(pid_t pid) const {
    const auto key = static_cast<__u32>(pid);
    bpf_map__delete_elem(skeleton_->maps.tracked, &key, sizeof key, 0);
}

void Programs::set_filters(const session::MachineScope& scope) {
    const auto name_rule = [this](const std::string& name, __u8 rule) {
        ft_program_name key{};
        name.copy(key.name, sizeof key.name - 1);
        if (const int error = bpf_map__update_elem(skeleton_->maps.program_names, &key, sizeof key,
                                                   &rule, sizeof rule, BPF_ANY);
            error != 0) {
            fail("cannot give the BPF programs the program '" + name + "'", error);
        }
    };
    for (const std::string& name : scope.programs) {
        name_rule(name, FT_PROGRAM_IN);
    }
    // A program both followed and left out is left out.
    for (const std::string& name : scope.left_out) {
        name_rule(name, FT_PROGRAM_OUT);
    }
    if (scope.cgroup) {
        const std::string folder = session::procfs::cgroup_root() + *scope.cgroup;
        const Fd cgroup{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (!cgroup.valid()) {
            const int error = errno;
            forktree_bpf::destroy(skeleton_);
            skeleton_ = nullptr;
            throw session::StartError{
                session::StartFailure::backend_unavailable,
                "no cgroup '" + *scope.cgroup + "': " + folder + ": " + std::strerror(error)};
        }
        const __u32 key = 0;
        const auto fd = static_cast<__u32>(cgroup.get());
        if (const int error = bpf_map__update_elem(skeleton_->maps.scope_cgroup, &key, sizeof key,
                                                   &fd, sizeof fd, BPF_ANY);
            error != 0) {
            fail("cannot give the BPF programs the cgroup '" + *scope.cgroup + "'", error);
        }
    }
}

void Programs::set_stream_process(pid_t pid, bool running) const {
    skeleton_->bss->stream_pid = static_cast<__u32>(pid);
    skeleton_->bss->streams_at_call = running;
}

void Programs::fail(const std::string& what, int error) {
    forktree_bpf::destroy(skeleton_);
    skeleton_ = nullptr;
    std::string why = what + ": " + std::strerror(-error);
    // The verifier's rejection of a helper or a tracepoint that this
    // kernel lacks: it is too old.
    const std::string& log = libbpf_messages();
    if (log.find("unknown func") != std::string::npos ||
        log.find("invalid func") != std::string::npos ||
        log.find("failed to find kernel BTF type") != std::string::npos) {
        why += " (they need Linux 5.17 or later)";
    }
    refuse(why);
}

Programs::~Programs() {
    ring_buffer__free(ring_);
    forktree_bpf::destroy(skeleton_);
    if (make_types_) {
        try {
            (void)cache_->make();
        } catch (const std::exception&) {
            // Not made: the next load reads the kernel's own types again.
        }
    }
}

void Programs::wake_at_exits() const {
    skeleton_->bss->wake_at_exits = true;
}

void Programs::start_again() const {
    skeleton_->bss->streams_known = false;
    skeleton_->bss->wake_at_exits = false;
}

std::uint64_t Programs::lost_events() const {
    return __atomic_load_n(&skeleton_->bss->lost_events, __ATOMIC_RELAXED);
}

LoadTimes time_load(const session::Options& options) {
    LoadTimes times;
    std::optional<Programs> programs{std::in_place, options, &times};
    const std::int64_t releasing = session::monotonic_ns();
    programs.reset();
    times.release = session::monotonic_ns() - releasing;
    return times;
}

}  // namespace forkkit::bpf
