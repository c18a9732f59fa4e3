/* SPDX-License-Identifier: MIT */
/* Part of forktree's BPF programs (forktree.bpf.c), which includes it
 * first: what forktree sets before loading, the maps, the ring buffer's
 * use, and the pids of forktree's namespace. */
#ifndef FORKTREE_STATE_BPF_H
#define FORKTREE_STATE_BPF_H

/* Set by forktree before loading. */
const volatile __u32 ns_inode = 0; /* forktree's pid namespace, by its inode */
const volatile __u32 page_kib = 4; /* KiB in a page */
const volatile bool read_environ = false;
const volatile bool record_calls = false;
const volatile bool record_files = false; /* --files: opens, renames and removals */
/* A quarter of the ring buffer: forktree is woken once this much waits. */
const volatile __u64 wakeup_bytes = 1 << 20;
/* Room in the ring buffer that output never takes: a flood of writes may
 * lose their bytes (counted), but never a process's creation, exec or end. */
const volatile __u64 reserved_bytes = 1 << 20;
/* This architecture's numbers of the calls that --calls records. */
const volatile __s32 nr_write = -1, nr_writev = -1, nr_pwrite64 = -1, nr_pwritev = -1,
                     nr_pwritev2 = -1, nr_sendfile = -1, nr_copy_file_range = -1, nr_splice = -1,
                     nr_vmsplice = -1, nr_tee = -1, nr_wait4 = -1, nr_waitid = -1, nr_dup = -1,
                     nr_dup2 = -1, nr_dup3 = -1, nr_fcntl = -1;
/* And of those that --files records; -1 for those this architecture lacks. */
const volatile __s32 nr_open = -1, nr_openat = -1, nr_openat2 = -1, nr_creat = -1, nr_rename = -1,
                     nr_renameat = -1, nr_renameat2 = -1, nr_unlink = -1, nr_unlinkat = -1,
                     nr_rmdir = -1;
/* The calls that move a process to another job. */
const volatile __s32 nr_setpgid = -1, nr_setsid = -1;

/* The whole machine (--system): a process is followed from its creation
 * by one followed, and from an exec in which it passes every filter
 * given (its user, its cgroup, the program's name) by one of its own. */
const volatile bool system_wide = false;
const volatile bool by_user = false;
const volatile __u32 user_id = 0;
const volatile bool by_cgroup = false;  /* the one in `scope_cgroup`, or below */
const volatile bool by_program = false; /* one of `program_names`' FT_PROGRAM_IN */

/* Set by forktree while running. The command's standard output and error are
 * the open files on descriptors 1 and 2 of `stream_pid` when it exec'd (or,
 * when forktree attached to it, at its first call: `streams_at_call`). */
__u32 stream_pid = 0;
bool streams_at_call = false;
__u64 stdout_file = 0;
__u64 stderr_file = 0;
/* The objects (pipe, terminal, file) those open files are of. */
__u64 stdout_inode = 0;
__u64 stderr_inode = 0;
bool streams_known = false;
/* Set once the command's first process has ended: forktree then waits only
 * for the others' ends, and each end wakes it, so that it sees the last one
 * at once. */
bool wake_at_exits = false;
/* Events that found the ring buffer full. */
__u64 lost_events = 0;

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 64 << 20); /* sized again by forktree */
} events SEC(".maps");

/* Allocated as entries come, so that loading does not fill a free list
 * for a quarter of a million processes that may never come. */
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 1 << 18); /* sized again by forktree */
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, __u32);  /* a followed process */
    __type(value, __u8); /* enum ft_followed */
} tracked SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 64);
    __type(key, struct ft_program_name); /* one of those of --system */
    __type(value, __u8);                 /* enum ft_program_rule */
} program_names SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_CGROUP_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u32);
} scope_cgroup SEC(".maps");

/* Which of the command's streams a process's descriptors below 64 came
 * from, as far as its copies tell: a shell's `>&2` makes 1 a copy of 2
 * (dup2), saving 1 first on a higher descriptor (fcntl F_DUPFD) to put it
 * back afterwards. A process with no entry has made no such copy, nor its
 * creators: 1 is standard output's, 2 standard error's. */
struct origins {
    __u64 out; /* a bit for each descriptor that came from standard output */
    __u64 err;
};

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 1 << 16); /* sized again by forktree */
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, __u32); /* a followed process */
    __type(value, struct origins);
} copies SEC(".maps");

/* A call in progress on a followed thread, from its entry to its return. */
struct call {
    __u64 start_ns;
    __u64 args[4];
    __s32 nr;
    __u32 fd;
    __u32 stream;
    __s32 restart; /* a wait a signal interrupted: the kernel's code; 0 once decided */
};

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 1 << 16); /* sized again by forktree */
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, __u32); /* the thread */
    __type(value, struct call);
} calls SEC(".maps");

/* Waits that a signal interrupted, by thread, apart from `calls`: a handler
 * may write in between. A wait goes on when the call is made again, or ends
 * with EINTR when its handler does not restart it. */
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 1 << 16); /* sized again by forktree */
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, __u32); /* the thread */
    __type(value, struct call);
} interrupted SEC(".maps");

/* Events too large for the BPF stack are built here. */
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct ft_exec);
} exec_scratch SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct ft_chunk);
} chunk_scratch SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct ft_file);
} file_scratch SEC(".maps");

/* Waking forktree for each event would cost the command a context switch
 * each: forktree reads the buffer every few milliseconds, and is woken only
 * once it is a quarter full. */
static __u64 wakeup_flag(void) {
    return bpf_ringbuf_query(&events, BPF_RB_AVAIL_DATA) > wakeup_bytes ? BPF_RB_FORCE_WAKEUP
                                                                        : BPF_RB_NO_WAKEUP;
}

static void send_waking(void* event, __u64 size, bool wake) {
    if (bpf_ringbuf_output(&events, event, size, wake ? BPF_RB_FORCE_WAKEUP : wakeup_flag()) != 0) {
        __sync_fetch_and_add(&lost_events, 1);
    }
}

static void send(void* event, __u64 size) {
    send_waking(event, size, false);
}

/* Whether `size` bytes of output fit in the ring buffer beside the room
 * kept for processes' events. */
static bool room_for_output(__u64 size) {
    const __u64 waiting = bpf_ringbuf_query(&events, BPF_RB_AVAIL_DATA);
    const __u64 ring = bpf_ringbuf_query(&events, BPF_RB_RING_SIZE);
    return waiting + size + reserved_bytes <= ring;
}

/* Output's events: dropped, and counted, rather than take the room kept. */
static void send_output(void* event, __u64 size) {
    if (!room_for_output(size)) {
        __sync_fetch_and_add(&lost_events, 1);
        return;
    }
    send(event, size);
}

/* The depth of forktree's pid namespace, found on the first task met that
 * lives in it or below: a process's /proc may belong to a namespace of its
 * own (a container's), so that user space cannot count it there. */
__s32 ns_level = -1;
/* That namespace itself: a task of a sibling namespace (another container)
 * has a pid at the same depth, in a namespace that is not forktree's. */
__u64 ns_self = 0;

/* The search for forktree's namespace among a pid's levels, a level a
 * step: a loop the kernel verifies once, not once for each level. */
struct level_search {
    struct pid* pid;
    __s32 found;
};

static long search_level(__u32 level, struct level_search* search) {
    struct pid* pid = search->pid;
    struct upid number;
    if (bpf_core_read(&number, sizeof number, &pid->numbers[level & 31]) != 0) {
        return 1;
    }
    if (BPF_CORE_READ(number.ns, ns.inum) != ns_inode) {
        return 0;
    }
    ns_self = (__u64)number.ns;
    ns_level = level;
    search->found = level;
    return 1;
}

static __s32 level_of_namespace(struct pid* pid) {
    if (ns_level >= 0) {
        return ns_level;
    }
    const __u32 depth = BPF_CORE_READ(pid, level);
    struct level_search search = {.pid = pid, .found = -1};
    bpf_loop(depth < 32 ? depth + 1 : 32, search_level, &search, 0);
    return search.found;
}

/* The number that a struct pid (a task's, a process group's, a
 * session's) has in forktree's namespace; 0 for one outside it. A function
 * of its own, which the kernel verifies once, rather than again at each
 * call with the caller's state: its walk of the namespaces would cost each
 * call as much again. */
__noinline __u32 number_here(__u64 address) {
    struct pid* pid = (struct pid*)address;
    if (pid == 0) {
        return 0;
    }
    const __s32 level = level_of_namespace(pid);
    if (level < 0 || BPF_CORE_READ(pid, level) < level) {
        return 0;
    }
    struct upid number;
    if (bpf_core_read(&number, sizeof number, &pid->numbers[level & 31]) != 0 ||
        (level > 0 && (__u64)number.ns != ns_self)) {
        return 0;
    }
    return number.nr;
}

/* The number of a task's pid, or of its process's, in forktree's namespace;
 * 0 for a task outside it. */
static __u32 pid_number(__u64 address, bool process) {
    struct task_struct* task = (struct task_struct*)address;
    if (ns_level == 0) {
        return process ? BPF_CORE_READ(task, tgid) : BPF_CORE_READ(task, pid);
    }
    return number_here(process ? (__u64)BPF_CORE_READ(task, signal, pids[PIDTYPE_TGID])
                               : (__u64)BPF_CORE_READ(task, thread_pid));
}

/* A terminal's foreground group, in kernels before 5.17 kept it. */
struct tty_struct___old {
    struct pid* pgrp;
} __attribute__((preserve_access_index));

/* A process's job, as its signal struct keeps it. */
static void job_of(struct task_struct* task, struct ft_job* job) {
    struct signal_struct* signal = BPF_CORE_READ(task, signal);
    job->pgid = number_here((__u64)BPF_CORE_READ(signal, pids[PIDTYPE_PGID]));
    job->sid = number_here((__u64)BPF_CORE_READ(signal, pids[PIDTYPE_SID]));
    struct tty_struct* tty = BPF_CORE_READ(signal, tty);
    job->terminal = tty != 0;
    job->foreground = 0;
    if (tty == 0) {
        return;
    }
    struct pid* foreground = 0;
    if (bpf_core_field_exists(tty->ctrl)) {
        foreground = BPF_CORE_READ(tty, ctrl.pgrp);
    } else {
        foreground = BPF_CORE_READ((struct tty_struct___old*)tty, pgrp);
    }
    job->foreground = number_here((__u64)foreground);
}

static __u32 pid_of(struct task_struct* task, bool process) {
    return pid_number((__u64)task, process);
}

/* Where process `task` runs, for a watch of the machine: read by the
 * number its process has at its own namespace's depth. */
static void place_of(struct task_struct* task, struct ft_place* place) {
    struct pid* pid = BPF_CORE_READ(task, signal, pids[PIDTYPE_TGID]);
    struct upid number;
    const __u32 depth = BPF_CORE_READ(pid, level);
    if (pid != 0 && bpf_core_read(&number, sizeof number, &pid->numbers[depth & 31]) == 0) {
        place->ns_pid = number.nr;
        place->pid_ns = BPF_CORE_READ(number.ns, ns.inum);
    }
    place->cgroup = BPF_CORE_READ(task, cgroups, dfl_cgrp, kn, id);
}

static bool is_tracked(__u32 pid) {
    const __u8* followed = pid != 0 ? bpf_map_lookup_elem(&tracked, &pid) : 0;
    return followed != 0 && *followed != FT_LEFT_OUT;
}

static void fill(struct ft_header* h, __u32 kind, struct task_struct* task) {
    h->kind = kind;
    h->pid = pid_of(task, true);
    h->tid = pid_of(task, false);
    h->pad = 0;
    h->ns = bpf_ktime_get_ns();
}

#endif
