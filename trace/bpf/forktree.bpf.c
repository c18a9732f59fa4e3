/* SPDX-License-Identifier: MIT */
/* forktree's BPF programs: the scheduler's tracepoints follow every process
 * that the command's processes create (or, with --system, the machine's,
 * as its filters choose), and the system-call tracepoints, with
 * --calls, their writes to standard output and error and their waits, and
 * with --files, their opens, renames and removals. A map
 * holds the processes followed; whatever is not in it costs one lookup.
 *
 * They are raw tracepoints, whose arguments are untyped: every read of the
 * kernel's structures is a CO-RE read. So they load by the few types they
 * read, kept apart by forktree (kernel_types.cpp), not by the kernel's whole
 * BTF, and the verifier has no typed pointers to follow: a load costs
 * milliseconds, not a tenth of a second. */
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "events.h"
#include "session/restarts.h"

/* MIT, which the kernel accepts as compatible with the GPL under this name. */
char LICENSE[] SEC("license") = "Dual MIT/GPL";

/* The parts: state first, as the others use it; the system calls' programs
 * last, as they use the rest. */
#include "state.bpf.h"

#include "chunks.bpf.h"
#include "folders.bpf.h"
#include "streams.bpf.h"

/* --- Processes ----------------------------------------------------------- */

SEC("raw_tp/sched_process_fork")
int BPF_PROG(on_fork, struct task_struct* parent, struct task_struct* child) {
    if (BPF_CORE_READ(child, pid) != BPF_CORE_READ(child, tgid)) {
        return 0; /* a thread: its process is followed already */
    }
    __u32 creator = pid_of(parent, true);
    const __u8* creators = creator != 0 ? bpf_map_lookup_elem(&tracked, &creator) : 0;
    if (creators == 0) {
        return 0;
    }
    struct ft_fork event = {};
    fill(&event.h, FT_FORK, parent);
    event.child = pid_of(child, true);
    event.parent = pid_of(BPF_CORE_READ(child, real_parent), true);
    if (event.child == 0) {
        return 0;
    }
    __u8 followed = FT_FOLLOWED;
    if (*creators != FT_FOLLOWED) {
        /* Left out, as its creator is or wants its new ones to be. */
        followed = FT_LEFT_OUT;
        bpf_map_update_elem(&tracked, &event.child, &followed, BPF_ANY);
        return 0;
    }
    if (bpf_map_update_elem(&tracked, &event.child, &followed, BPF_ANY) != 0) {
        /* The map is full: the child and what it creates go unseen. */
        __sync_fetch_and_add(&lost_events, 1);
    }
    if (system_wide) {
        place_of(child, &event.place);
    }
    job_of(child, &event.job);
    job_of(parent, &event.creator_job);
    /* Its descriptors are copies of its creator's. */
    struct origins* origins = bpf_map_lookup_elem(&copies, &creator);
    if (origins != 0) {
        struct origins copied = *origins;
        bpf_map_update_elem(&copies, &event.child, &copied, BPF_ANY);
    }
    send(&event, sizeof event);
    return 0;
}

/* Whether the process exec'ing `program` passes the filters of --system. */
static bool passes_filters(const struct ft_program_name* program) {
    if (by_user && (__u32)bpf_get_current_uid_gid() != user_id) {
        return false;
    }
    if (by_cgroup && bpf_current_task_under_cgroup(&scope_cgroup, 0) != 1) {
        return false;
    }
    if (by_program) {
        const __u8* rule = bpf_map_lookup_elem(&program_names, program);
        return rule != 0 && *rule == FT_PROGRAM_IN;
    }
    return true;
}

/* With --system, whether process `pid`, which is exec'ing, is followed from
 * here on: one followed already is, unless its new program is one left out,
 * which leaves out what it creates; one not followed is, when it passes the
 * filters, and is then sent as a creation by an unknown creator. */
static bool followed_from_exec(__u32 pid, struct task_struct* task) {
    const __u8* followed = bpf_map_lookup_elem(&tracked, &pid);
    if (followed != 0 && *followed == FT_LEFT_OUT) {
        return false;
    }
    struct ft_program_name program = {};
    bpf_get_current_comm(program.name, sizeof program.name);
    const __u8* rule = bpf_map_lookup_elem(&program_names, &program);
    const bool left_out = rule != 0 && *rule == FT_PROGRAM_OUT;
    __u8 state = left_out ? FT_FOLLOWED_ALONE : FT_FOLLOWED;
    if (followed != 0) {
        if (left_out) {
            bpf_map_update_elem(&tracked, &pid, &state, BPF_ANY);
        }
        return true;
    }
    if (left_out || !passes_filters(&program)) {
        if (left_out) {
            state = FT_LEFT_OUT;
            bpf_map_update_elem(&tracked, &pid, &state, BPF_ANY);
        }
        return false;
    }
    if (bpf_map_update_elem(&tracked, &pid, &state, BPF_ANY) != 0) {
        __sync_fetch_and_add(&lost_events, 1);
        return false;
    }
    struct ft_fork event = {};
    fill(&event.h, FT_FORK, task);
    event.h.pid = 0; /* its creator is not followed */
    event.child = pid;
    event.parent = pid_of(BPF_CORE_READ(task, real_parent), true);
    place_of(task, &event.place);
    send(&event, sizeof event);
    return true;
}

SEC("raw_tp/sched_process_exec")
int BPF_PROG(on_exec, struct task_struct* task, pid_t old_pid, struct linux_binprm* bprm) {
    __u32 pid = pid_of(task, true);
    if (system_wide ? !followed_from_exec(pid, task) : !is_tracked(pid)) {
        return 0;
    }
    if (pid == stream_pid && !streams_known) {
        take_streams(task);
    }
    __u32 key = 0;
    struct ft_exec* event = bpf_map_lookup_elem(&exec_scratch, &key);
    if (event == 0) {
        return 0;
    }
    fill(&event->h, FT_EXEC, task);
    long n = bpf_probe_read_kernel_str(event->text, FT_PATH_MAX, BPF_CORE_READ(bprm, filename));
    event->path_size = n > 0 ? n : 0;
    event->path_walked = 0;
    if (n > 8 && through_descriptor(event->text)) {
        /* The program by the path of its file, or a memfd by its name. */
        struct file* file = BPF_CORE_READ(bprm, file);
        const __u32 size = read_path(task, BPF_CORE_READ(file, f_path.dentry),
                                     BPF_CORE_READ(file, f_path.mnt), event->text);
        if (size > 0) {
            event->path_size = size;
            event->path_walked = removed(BPF_CORE_READ(file, f_path.dentry)) ? 2 : 1;
        }
    }
    event->cwd_size = read_cwd(task, event->text + (event->path_size & (FT_PATH_MAX - 1)));
    event->cwd_deleted = cwd_removed(task);
    event->place = (struct ft_place){};
    if (system_wide) {
        place_of(task, &event->place);
    }
    job_of(task, &event->job);
    struct mm_struct* mm = BPF_CORE_READ(task, mm);
    __u64 arg_start = BPF_CORE_READ(mm, arg_start);
    __u64 arg_end = BPF_CORE_READ(mm, arg_end);
    event->argv_size = send_bytes(FT_ARGV, (const char*)arg_start, 0, 0, arg_end - arg_start);
    event->environ_size = 0;
    if (read_environ) {
        __u64 env_start = BPF_CORE_READ(mm, env_start);
        __u64 env_end = BPF_CORE_READ(mm, env_end);
        event->environ_size =
            send_bytes(FT_ENVIRON, (const char*)env_start, 0, 0, env_end - env_start);
    }
    __u64 size = offsetof(struct ft_exec, text) + event->path_size + event->cwd_size;
    if (size > sizeof *event) {
        size = sizeof *event;
    }
    send(event, size);
    return 0;
}

/* The rss counters of a kernel before 6.2. */
struct mm_rss_stat___old {
    atomic_long_t count[4];
} __attribute__((preserve_access_index));
struct mm_struct___old {
    struct mm_rss_stat___old rss_stat;
} __attribute__((preserve_access_index));

/* The peak of an address space's resident memory, in pages, as the kernel
 * shows it as VmHWM: the recorded peak, or the present size when above. */
static __s64 peak_pages(struct mm_struct* mm) {
    __s64 now = 0;
    /* MM_FILEPAGES, MM_ANONPAGES and MM_SHMEMPAGES; not MM_SWAPENTS. */
    if (bpf_core_type_exists(struct mm_rss_stat___old)) {
        struct mm_struct___old* old = (void*)mm;
        now = BPF_CORE_READ(old, rss_stat.count[0].counter) +
              BPF_CORE_READ(old, rss_stat.count[1].counter) +
              BPF_CORE_READ(old, rss_stat.count[3].counter);
    } else {
        __s64 file = BPF_CORE_READ(mm, rss_stat[0].count);
        __s64 anon = BPF_CORE_READ(mm, rss_stat[1].count);
        __s64 shmem = BPF_CORE_READ(mm, rss_stat[3].count);
        now = (file > 0 ? file : 0) + (anon > 0 ? anon : 0) + (shmem > 0 ? shmem : 0);
    }
    __s64 peak = BPF_CORE_READ(mm, hiwater_rss);
    return now > peak ? now : peak;
}

#define SIGNAL_GROUP_EXIT 0x00000004

SEC("raw_tp/sched_process_exit")
int BPF_PROG(on_exit, struct task_struct* task) {
    if (record_calls || record_files) {
        __u32 tid = pid_of(task, false);
        bpf_map_delete_elem(&calls, &tid);
        bpf_map_delete_elem(&interrupted, &tid);
    }
    __u32 pid = pid_of(task, true);
    const __u8* followed = pid != 0 ? bpf_map_lookup_elem(&tracked, &pid) : 0;
    if (followed == 0) {
        return 0;
    }
    struct signal_struct* signal = BPF_CORE_READ(task, signal);
    if (BPF_CORE_READ(signal, live.counter) != 0) {
        return 0; /* other threads go on */
    }
    if (*followed == FT_LEFT_OUT) {
        bpf_map_delete_elem(&tracked, &pid);
        return 0;
    }
    struct ft_exit event = {};
    fill(&event.h, FT_EXIT, task);
    event.status = (BPF_CORE_READ(signal, flags) & SIGNAL_GROUP_EXIT)
                       ? BPF_CORE_READ(signal, group_exit_code)
                       : BPF_CORE_READ(task, exit_code);
    event.parent = pid_of(BPF_CORE_READ(task, real_parent), true);
    /* Threads that have ended are summed in the signal struct, but for a
     * leader that ended first: it waits, unsummed, for the group to end. */
    event.cpu_ns =
        BPF_CORE_READ(signal, sum_sched_runtime) + BPF_CORE_READ(task, se.sum_exec_runtime);
    event.user_ns = BPF_CORE_READ(signal, utime) + BPF_CORE_READ(task, utime);
    event.system_ns = BPF_CORE_READ(signal, stime) + BPF_CORE_READ(task, stime);
    struct task_struct* leader = BPF_CORE_READ(task, group_leader);
    if (leader != task) {
        event.cpu_ns += BPF_CORE_READ(leader, se.sum_exec_runtime);
        event.user_ns += BPF_CORE_READ(leader, utime);
        event.system_ns += BPF_CORE_READ(leader, stime);
    }
    struct mm_struct* mm = BPF_CORE_READ(task, mm);
    event.max_rss_kib = mm != 0 ? peak_pages(mm) * page_kib : -1;
    job_of(task, &event.job);
    bpf_map_delete_elem(&tracked, &pid);
    bpf_map_delete_elem(&copies, &pid);
    send_waking(&event, sizeof event, wake_at_exits);
    return 0;
}

#include "files.bpf.h"

#include "calls.bpf.h"
