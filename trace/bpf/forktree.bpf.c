/* SPDX-License-Identifier: MIT */
/* forktree's BPF programs: the scheduler's tracepoints follow every process
 * that the command's processes create, and the system-call tracepoints, with
 * --calls, their writes to standard output and error and their waits. A map
 * holds the processes followed; whatever is not in it costs one lookup. */
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "events.h"
#include "session/restarts.h"

/* MIT, which the kernel accepts as compatible with the GPL under this name. */
char LICENSE[] SEC("license") = "Dual MIT/GPL";

/* Set by forktree before loading. */
const volatile __u32 ns_inode = 0; /* forktree's pid namespace, by its inode */
const volatile __u32 page_kib = 4; /* KiB in a page */
const volatile bool read_environ = false;
const volatile bool record_calls = false;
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
    __uint(max_entries, 1 << 18);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, __u32); /* a followed process */
    __type(value, __u8);
} tracked SEC(".maps");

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
    __uint(max_entries, 1 << 16);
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
    __uint(max_entries, 1 << 16);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, __u32); /* the thread */
    __type(value, struct call);
} calls SEC(".maps");

/* Waits that a signal interrupted, by thread, apart from `calls`: a handler
 * may write in between. A wait goes on when the call is made again, or ends
 * with EINTR when its handler does not restart it. */
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 1 << 16);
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

/* Waking forktree for each event would cost the command a context switch
 * each: forktree reads the buffer every few milliseconds, and is woken only
 * once it is a quarter full. */
static __u64 wakeup_flag(void) {
    return bpf_ringbuf_query(&events, BPF_RB_AVAIL_DATA) > wakeup_bytes ? BPF_RB_FORCE_WAKEUP
                                                                        : BPF_RB_NO_WAKEUP;
}

static void send(void* event, __u64 size) {
    if (bpf_ringbuf_output(&events, event, size, wakeup_flag()) != 0) {
        __sync_fetch_and_add(&lost_events, 1);
    }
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

static __s32 level_of_namespace(struct pid* pid) {
    if (ns_level >= 0) {
        return ns_level;
    }
    for (__u32 level = 0; level < 32 && level <= pid->level; level++) {
        struct upid number;
        if (bpf_core_read(&number, sizeof number, &pid->numbers[level]) != 0) {
            return -1;
        }
        if (BPF_CORE_READ(number.ns, ns.inum) == ns_inode) {
            ns_self = (__u64)number.ns;
            ns_level = level;
            return level;
        }
    }
    return -1;
}

/* The number of a task's pid, or of its process's, in forktree's namespace;
 * 0 for a task outside it. The tracepoints' task pointers are typed: fields
 * are read directly, as plain loads, which cost far less than helper calls
 * (the CO-RE reads are left to the walks through untyped pointers). */
static __u32 pid_of(struct task_struct* task, bool process) {
    if (ns_level == 0) {
        return process ? task->tgid : task->pid;
    }
    struct pid* pid = process ? task->signal->pids[PIDTYPE_TGID] : task->thread_pid;
    if (pid == 0) {
        return 0;
    }
    const __s32 level = level_of_namespace(pid);
    if (level < 0 || pid->level < level) {
        return 0;
    }
    if (level == 0) {
        return process ? task->tgid : task->pid;
    }
    struct upid number;
    if (bpf_core_read(&number, sizeof number, &pid->numbers[level & 31]) != 0 ||
        (__u64)number.ns != ns_self) {
        return 0;
    }
    return number.nr;
}

static bool is_tracked(__u32 pid) {
    return pid != 0 && bpf_map_lookup_elem(&tracked, &pid) != 0;
}

static void fill(struct ft_header* h, __u32 kind, struct task_struct* task) {
    h->kind = kind;
    h->pid = pid_of(task, true);
    h->tid = pid_of(task, false);
    h->pad = 0;
    h->ns = bpf_ktime_get_ns();
}

/* --- Chunks -------------------------------------------------------------- */

/* Bytes of user memory sent in chunks: from one range, or from the ranges of
 * an array of iovecs. The state lives in a map, not on the stack, so that
 * the verifier checks each step once, with values it does not know. */
struct chunks {
    __u32 pid;
    __u32 tid;
    const char* from;
    __u64 left;  /* in the present range */
    __u64 limit; /* bytes still to send in all */
    const struct iovec* iov;
    __u64 iov_left;
    __u32 of;
    __u32 sent;
    bool failed;
};

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct chunks);
} chunking SEC(".maps");

static long send_chunk(__u32 index, void* unused) {
    __u32 key = 0;
    struct chunks* c = bpf_map_lookup_elem(&chunking, &key);
    struct ft_chunk* chunk = bpf_map_lookup_elem(&chunk_scratch, &key);
    if (c == 0 || chunk == 0) {
        return 1;
    }
    if (c->left == 0 && c->iov_left > 0 && c->iov != 0) {
        struct iovec range;
        if (bpf_probe_read_user(&range, sizeof range, c->iov) != 0) {
            c->failed = true;
            return 1;
        }
        c->from = range.iov_base;
        c->left = range.iov_len;
        c->iov++;
        c->iov_left--;
    }
    if (c->left == 0 || c->limit == 0) {
        return c->iov_left > 0 && c->limit > 0 ? 0 : 1;
    }
    __u64 size = c->left < c->limit ? c->left : c->limit;
    if (size > FT_CHUNK_SIZE) {
        size = FT_CHUNK_SIZE;
    }
    chunk->h.kind = FT_CHUNK;
    chunk->h.pid = c->pid;
    chunk->h.tid = c->tid;
    chunk->h.pad = 0;
    chunk->h.ns = bpf_ktime_get_ns();
    chunk->of = c->of;
    chunk->size = size;
    if (bpf_probe_read_user(chunk->data, size, c->from) != 0) {
        c->failed = true;
        return 1;
    }
    const __u64 chunk_size = offsetof(struct ft_chunk, data) + size;
    if ((c->of == FT_DATA && !room_for_output(chunk_size)) ||
        bpf_ringbuf_output(&events, chunk, chunk_size, wakeup_flag()) != 0) {
        __sync_fetch_and_add(&lost_events, 1);
        c->failed = true;
        return 1;
    }
    c->from += size;
    c->left -= size;
    c->limit -= size;
    c->sent += size;
    return 0;
}

/* Sends bytes of the current task's memory in chunks: `size` bytes at
 * `from`, or with `iov`, up to `size` bytes from the ranges of `count`
 * iovecs. Returns how many were sent; ~0 when some were, but not all. */
static __u32 send_bytes(__u32 of, const char* from, const struct iovec* iov, __u64 count,
                        __u64 size) {
    __u32 key = 0;
    struct chunks* c = bpf_map_lookup_elem(&chunking, &key);
    if (c == 0) {
        return 0;
    }
    struct task_struct* task = bpf_get_current_task_btf();
    c->pid = pid_of(task, true);
    c->tid = pid_of(task, false);
    c->from = from;
    c->left = iov != 0 ? 0 : size;
    c->limit = size;
    c->iov = iov;
    c->iov_left = iov != 0 ? count : 0;
    c->of = of;
    c->sent = 0;
    c->failed = false;
    bpf_loop(1 << 23, send_chunk, 0, 0);
    if (!c->failed) {
        return c->sent;
    }
    return c->sent > 0 ? ~0U : 0;
}

/* --- Processes ----------------------------------------------------------- */

SEC("tp_btf/sched_process_fork")
int BPF_PROG(on_fork, struct task_struct* parent, struct task_struct* child) {
    if (child->pid != child->tgid) {
        return 0; /* a thread: its process is followed already */
    }
    __u32 creator = pid_of(parent, true);
    if (!is_tracked(creator)) {
        return 0;
    }
    struct ft_fork event = {};
    fill(&event.h, FT_FORK, parent);
    event.child = pid_of(child, true);
    event.parent = pid_of(child->real_parent, true);
    if (event.child == 0) {
        return 0;
    }
    __u8 yes = 1;
    if (bpf_map_update_elem(&tracked, &event.child, &yes, BPF_ANY) != 0) {
        /* The map is full: the child and what it creates go unseen. */
        __sync_fetch_and_add(&lost_events, 1);
    }
    /* Its descriptors are copies of its creator's. */
    struct origins* origins = bpf_map_lookup_elem(&copies, &creator);
    if (origins != 0) {
        struct origins copied = *origins;
        bpf_map_update_elem(&copies, &event.child, &copied, BPF_ANY);
    }
    send(&event, sizeof event);
    return 0;
}

/* The open file on descriptor `fd` of a task. */
static __u64 file_of(struct task_struct* task, __u32 fd) {
    struct fdtable* table = task->files->fdt;
    if (table == 0 || fd >= table->max_fds) {
        return 0;
    }
    struct file** files = table->fd;
    struct file* file = 0;
    bpf_core_read(&file, sizeof file, &files[fd]);
    return (__u64)file;
}

/* The object that an open file is of: its inode. */
static __u64 inode_of(__u64 file) {
    return file == 0 ? 0 : (__u64)BPF_CORE_READ((struct file*)file, f_inode);
}

static void take_streams(struct task_struct* task) {
    stdout_file = file_of(task, 1);
    stderr_file = file_of(task, 2);
    stdout_inode = inode_of(stdout_file);
    stderr_inode = inode_of(stderr_file);
    streams_known = true;
}

/* Where a write to descriptor `fd` went: to the command's standard output
 * or error when to the same open file, or else to the same object through
 * another open file (/dev/stdout opened again). Where both are one, the
 * descriptor tells them apart, as a person at that terminal sees it. */
static __u32 stream_of(struct task_struct* task, __u32 fd) {
    __u32 by_number = fd == 2 ? FT_STDERR : FT_STDOUT;
    __u32 pid = pid_of(task, true);
    struct origins* origins = bpf_map_lookup_elem(&copies, &pid);
    if (origins != 0 && fd < 64) {
        by_number = (origins->out >> fd) & 1   ? FT_STDOUT
                    : (origins->err >> fd) & 1 ? FT_STDERR
                                               : by_number;
    }
    const __u64 file = file_of(task, fd);
    if (!streams_known || file == 0) {
        return by_number;
    }
    bool out = file == stdout_file;
    bool err = file == stderr_file;
    if (!out && !err) {
        const __u64 inode = inode_of(file);
        out = inode != 0 && inode == stdout_inode;
        err = inode != 0 && inode == stderr_inode;
    }
    return out && err ? by_number : out ? FT_STDOUT : err ? FT_STDERR : FT_ELSEWHERE;
}

/* A walk from a working folder up to the root, one step at a time. */
struct walk {
    struct dentry* dentry;
    struct vfsmount* vfsmount;
    struct mount* mount;
    struct dentry* root;
    struct vfsmount* root_mount;
    char* out;
    __u32 size;
    bool done;
};

static long walk_up(__u32 index, struct walk* w) {
    /* Locals, so that the CO-RE reads below relocate the kernel's types
     * only, not this one. */
    struct dentry* dentry = w->dentry;
    struct vfsmount* vfsmount = w->vfsmount;
    struct mount* mount = w->mount;
    if (dentry == w->root && vfsmount == w->root_mount) {
        w->done = true;
        return 1;
    }
    if (dentry == BPF_CORE_READ(vfsmount, mnt_root)) {
        /* The top of a mount: on up from where it is mounted. */
        struct mount* parent = BPF_CORE_READ(mount, mnt_parent);
        if (parent == mount) {
            w->done = true;
            return 1;
        }
        w->dentry = BPF_CORE_READ(mount, mnt_mountpoint);
        w->mount = parent;
        w->vfsmount = __builtin_preserve_access_index(&parent->mnt);
        return 0;
    }
    /* A dentry that is its own parent, and not a mount's root, is a file in
     * no folder (a memfd): its name is all its path. */
    struct dentry* up = BPF_CORE_READ(dentry, d_parent);
    __u32 size = w->size;
    if (size > FT_CWD_MAX - 256) {
        return 1;
    }
    const unsigned char* name = BPF_CORE_READ(dentry, d_name.name);
    long n = bpf_probe_read_kernel_str(w->out + size, 256, name);
    if (n <= 0) {
        return 1;
    }
    w->size = size + n;
    w->dentry = up;
    if (up == dentry) {
        w->done = true;
        return 1;
    }
    return 0;
}

/* A path's components, leaf first and each NUL-terminated, after a '/'; 0
 * when they cannot all be read. Mounts are crossed up to the task's root. */
static __u32 read_path(struct task_struct* task, struct dentry* dentry, struct vfsmount* vfsmount,
                       char* out) {
    struct fs_struct* fs = BPF_CORE_READ(task, fs);
    struct walk w = {
        .dentry = dentry,
        .vfsmount = vfsmount,
        .mount = container_of(vfsmount, struct mount, mnt),
        .root = BPF_CORE_READ(fs, root.dentry),
        .root_mount = BPF_CORE_READ(fs, root.mnt),
        .out = out,
        .size = 1,
    };
    out[0] = '/';
    bpf_loop(2 * FT_CWD_DEPTH, walk_up, &w, 0);
    return w.done ? w.size : 0;
}

/* The working folder's components, as read_path gives them. */
static __u32 read_cwd(struct task_struct* task, char* out) {
    struct fs_struct* fs = BPF_CORE_READ(task, fs);
    return read_path(task, BPF_CORE_READ(fs, pwd.dentry), BPF_CORE_READ(fs, pwd.mnt), out);
}

/* Whether an exec's path names its program through a descriptor, as the
 * kernel writes it for fexecve and execveat: "/dev/fd/N" or "/dev/fd/N/NAME". */
static bool through_descriptor(const char* path) {
    const char prefix[] = "/dev/fd/";
    for (int i = 0; i < sizeof prefix - 1; i++) {
        if (path[i] != prefix[i]) {
            return false;
        }
    }
    return true;
}

/* Whether the working folder has been removed: its dentry is out of the
 * hash of names, and not a root, as the kernel's d_unlinked() tells. */
static __u32 cwd_removed(struct task_struct* task) {
    struct dentry* dentry = BPF_CORE_READ(task, fs, pwd.dentry);
    return BPF_CORE_READ(dentry, d_hash.pprev) == 0 && BPF_CORE_READ(dentry, d_parent) != dentry;
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(on_exec, struct task_struct* task, pid_t old_pid, struct linux_binprm* bprm) {
    __u32 pid = pid_of(task, true);
    if (!is_tracked(pid)) {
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
    long n = bpf_probe_read_kernel_str(event->text, FT_PATH_MAX, bprm->filename);
    event->path_size = n > 0 ? n : 0;
    event->path_walked = 0;
    if (n > 8 && through_descriptor(event->text)) {
        /* The program by the path of its file, or a memfd by its name. */
        struct file* file = bprm->file;
        const __u32 size = read_path(task, BPF_CORE_READ(file, f_path.dentry),
                                     BPF_CORE_READ(file, f_path.mnt), event->text);
        if (size > 0) {
            event->path_size = size;
            event->path_walked = 1;
        }
    }
    event->cwd_size = read_cwd(task, event->text + (event->path_size & (FT_PATH_MAX - 1)));
    event->cwd_deleted = cwd_removed(task);
    struct mm_struct* mm = task->mm;
    __u64 arg_start = mm->arg_start;
    __u64 arg_end = mm->arg_end;
    event->argv_size = send_bytes(FT_ARGV, (const char*)arg_start, 0, 0, arg_end - arg_start);
    event->environ_size = 0;
    if (read_environ) {
        __u64 env_start = mm->env_start;
        __u64 env_end = mm->env_end;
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
        __s64 file = mm->rss_stat[0].count;
        __s64 anon = mm->rss_stat[1].count;
        __s64 shmem = mm->rss_stat[3].count;
        now = (file > 0 ? file : 0) + (anon > 0 ? anon : 0) + (shmem > 0 ? shmem : 0);
    }
    __s64 peak = mm->hiwater_rss;
    return now > peak ? now : peak;
}

#define SIGNAL_GROUP_EXIT 0x00000004

SEC("tp_btf/sched_process_exit")
int BPF_PROG(on_exit, struct task_struct* task) {
    if (record_calls) {
        __u32 tid = pid_of(task, false);
        bpf_map_delete_elem(&calls, &tid);
        bpf_map_delete_elem(&interrupted, &tid);
    }
    __u32 pid = pid_of(task, true);
    if (!is_tracked(pid)) {
        return 0;
    }
    struct signal_struct* signal = task->signal;
    if (signal->live.counter != 0) {
        return 0; /* other threads go on */
    }
    struct ft_exit event = {};
    fill(&event.h, FT_EXIT, task);
    event.status = (signal->flags & SIGNAL_GROUP_EXIT) ? signal->group_exit_code : task->exit_code;
    event.parent = pid_of(task->real_parent, true);
    /* Threads that have ended are summed in the signal struct, but for a
     * leader that ended first: it waits, unsummed, for the group to end. */
    event.cpu_ns = signal->sum_sched_runtime + task->se.sum_exec_runtime;
    event.user_ns = signal->utime + task->utime;
    event.system_ns = signal->stime + task->stime;
    struct task_struct* leader = task->group_leader;
    if (leader != task) {
        event.cpu_ns += leader->se.sum_exec_runtime;
        event.user_ns += leader->utime;
        event.system_ns += leader->stime;
    }
    struct mm_struct* mm = task->mm;
    event.max_rss_kib = mm != 0 ? peak_pages(mm) * page_kib : -1;
    bpf_map_delete_elem(&tracked, &pid);
    bpf_map_delete_elem(&copies, &pid);
    send(&event, sizeof event);
    return 0;
}

/* --- Calls --------------------------------------------------------------- */

/* The descriptor a call moves bytes to, for the calls that do; -1 for any
 * other call. */
static __s64 destination(__s64 nr, struct pt_regs* regs) {
    if (nr == nr_write || nr == nr_writev || nr == nr_pwrite64 || nr == nr_pwritev ||
        nr == nr_pwritev2 || nr == nr_sendfile || nr == nr_vmsplice) {
        return (int)PT_REGS_PARM1_CORE_SYSCALL(regs);
    }
    if (nr == nr_tee) {
        return (int)PT_REGS_PARM2_CORE_SYSCALL(regs);
    }
    if (nr == nr_copy_file_range || nr == nr_splice) {
        return (int)PT_REGS_PARM3_CORE_SYSCALL(regs);
    }
    return -1;
}

static bool is_wait(__s64 nr) {
    return nr == nr_wait4 || nr == nr_waitid;
}

#define F_DUPFD 0
#define F_DUPFD_CLOEXEC 1030

static bool is_copy(__s64 nr) {
    return nr >= 0 && (nr == nr_dup || nr == nr_dup2 || nr == nr_dup3 || nr == nr_fcntl);
}

/* Whether a call copies descriptor 1 or 2, or onto them: dup(old),
 * dup2(old, new), dup3(old, new, flags), fcntl(old, F_DUPFD[_CLOEXEC]). */
static bool copies_a_stream(__s64 nr, struct pt_regs* regs) {
    if (!is_copy(nr)) {
        return false;
    }
    const long old = PT_REGS_PARM1_CORE_SYSCALL(regs);
    const long second = PT_REGS_PARM2_CORE_SYSCALL(regs);
    const bool from_stream = old == 1 || old == 2;
    if (nr == nr_fcntl) {
        return from_stream && (second == F_DUPFD || second == F_DUPFD_CLOEXEC);
    }
    return from_stream || (nr != nr_dup && (second == 1 || second == 2));
}

/* Descriptor `to` of process `pid` is now a copy of `from`. */
static void copy_origin(__u32 pid, __u64 from, __u64 to) {
    if (from == to || to >= 64) {
        return;
    }
    struct origins origins = {.out = 1 << 1, .err = 1 << 2};
    struct origins* known = bpf_map_lookup_elem(&copies, &pid);
    if (known != 0) {
        origins = *known;
    }
    const __u64 bit = 1ULL << to;
    const bool out = from < 64 && ((origins.out >> from) & 1);
    const bool err = from < 64 && ((origins.err >> from) & 1);
    origins.out = (origins.out & ~bit) | (out ? bit : 0);
    origins.err = (origins.err & ~bit) | (err ? bit : 0);
    bpf_map_update_elem(&copies, &pid, &origins, BPF_ANY);
}

/* A 32-bit program's call numbers are another table's. */
static bool is_compat(struct task_struct* task) {
#if defined(__TARGET_ARCH_x86)
    return (task->thread_info.status & 0x0002 /* TS_COMPAT */) != 0;
#else
    return false;
#endif
}

SEC("tp_btf/sys_enter")
int BPF_PROG(on_call_entry, struct pt_regs* regs, long nr) {
    struct task_struct* task = bpf_get_current_task_btf();
    if (streams_at_call && !streams_known && pid_of(task, true) == stream_pid) {
        take_streams(task);
    }
    __s64 fd = destination(nr, regs);
    bool wait = is_wait(nr);
    bool copy = copies_a_stream(nr, regs);
    if ((fd != 1 && fd != 2 && !wait && !copy) || !is_tracked(pid_of(task, true)) ||
        is_compat(task)) {
        return 0;
    }
    __u32 tid = pid_of(task, false);
    struct call call = {.nr = nr};
    call.args[0] = PT_REGS_PARM1_CORE_SYSCALL(regs);
    call.args[1] = PT_REGS_PARM2_CORE_SYSCALL(regs);
    call.args[2] = PT_REGS_PARM3_CORE_SYSCALL(regs);
    call.args[3] = PT_REGS_PARM4_CORE_SYSCALL(regs);
    call.start_ns = bpf_ktime_get_ns();
    if (wait) {
        /* A restarted call is the one call that it was. */
        struct call* before = bpf_map_lookup_elem(&interrupted, &tid);
        if (before != 0) {
            if (before->nr == nr && before->args[0] == call.args[0] &&
                before->args[1] == call.args[1] && before->args[2] == call.args[2] &&
                before->args[3] == call.args[3]) {
                call.start_ns = before->start_ns;
            }
            bpf_map_delete_elem(&interrupted, &tid);
        }
        bpf_map_update_elem(&calls, &tid, &call, BPF_ANY);
        return 0;
    }
    if (copy) {
        bpf_map_update_elem(&calls, &tid, &call, BPF_ANY);
        return 0;
    }
    call.fd = fd;
    call.stream = stream_of(task, fd);
    bpf_map_update_elem(&calls, &tid, &call, BPF_ANY);
    return 0;
}

/* The end of a wait call, with what its caller's memory says it reported. */
static void send_wait(struct task_struct* task, const struct call* call, long result) {
    struct ft_wait event = {};
    fill(&event.h, FT_WAIT, task);
    event.h.ns = call->start_ns;
    event.end_ns = bpf_ktime_get_ns();
    event.result = result;
    event.call = call->nr;
    event.what = FT_WAIT_UNKNOWN;
    if (call->nr == nr_wait4) {
        /* wait4(pid, status, options, rusage) */
        event.options = call->args[2];
        event.returned = result > 0 ? result : 0;
        int status;
        if (result > 0 && call->args[1] != 0 &&
            bpf_probe_read_user(&status, sizeof status, (void*)call->args[1]) == 0) {
            /* Stopped (0x7f in the low byte) or continued (0xffff). */
            event.what = (status & 0xff) == 0x7f || status == 0xffff ? FT_WAIT_CHANGE : FT_WAIT_END;
        }
    } else {
        /* waitid(idtype, id, infop, options) */
        event.idtype = call->args[0];
        event.id = call->args[1];
        event.options = call->args[3];
        int info[7];
        if (result == 0 && call->args[2] != 0 &&
            bpf_probe_read_user(info, sizeof info, (void*)call->args[2]) == 0) {
            /* si_code 1, 2, 3: CLD_EXITED, CLD_KILLED, CLD_DUMPED. */
            event.returned = info[4];
            event.what = info[2] >= 1 && info[2] <= 3 ? FT_WAIT_END : FT_WAIT_CHANGE;
        }
    }
    send(&event, sizeof event);
}

#define SA_RESTART 0x10000000
#define EINTR 4

/* A signal is handled. The first handler that runs after a wait was
 * interrupted decides: the kernel restarts the call after it (an
 * ERESTARTNOINTR, or an ERESTARTSYS under SA_RESTART), or the call returns
 * EINTR, which ends the wait here. A signal with no handler restarts it. */
SEC("tp_btf/signal_deliver")
int BPF_PROG(on_signal, int signal, struct kernel_siginfo* info, struct k_sigaction* action) {
    struct task_struct* task = bpf_get_current_task_btf();
    __u32 tid = pid_of(task, false);
    struct call* call = bpf_map_lookup_elem(&interrupted, &tid);
    const unsigned long handler = (unsigned long)action->sa.sa_handler;
    if (call == 0 || call->restart == 0 || handler <= 1 /* SIG_DFL, SIG_IGN */) {
        return 0;
    }
    if (call->restart == -FT_ERESTARTNOINTR ||
        (call->restart == -FT_ERESTARTSYS && (action->sa.sa_flags & SA_RESTART))) {
        call->restart = 0;
        return 0;
    }
    struct call ended = *call;
    bpf_map_delete_elem(&interrupted, &tid);
    send_wait(task, &ended, -EINTR);
    return 0;
}

SEC("tp_btf/sys_exit")
int BPF_PROG(on_call_exit, struct pt_regs* regs, long result) {
    struct task_struct* task = bpf_get_current_task_btf();
#if defined(__TARGET_ARCH_x86)
    __s64 nr = regs->orig_ax;
#elif defined(__TARGET_ARCH_arm64)
    __s64 nr = regs->syscallno;
#endif
    if (destination(nr, regs) < 0 && !is_wait(nr) && !is_copy(nr)) {
        return 0;
    }
    __u32 tid = pid_of(task, false);
    struct call* call = bpf_map_lookup_elem(&calls, &tid);
    if (call == 0 || call->nr != nr) {
        return 0;
    }
    if (is_copy(nr)) {
        const __u64 from = call->args[0];
        bpf_map_delete_elem(&calls, &tid);
        if (result >= 0) {
            copy_origin(pid_of(task, true), from, result);
        }
        return 0;
    }
    if (is_wait(nr)) {
        if (ft_restarts(result)) {
            struct call waiting = *call;
            waiting.restart = result;
            bpf_map_delete_elem(&calls, &tid);
            bpf_map_update_elem(&interrupted, &tid, &waiting, BPF_ANY);
            return 0;
        }
        struct call done = *call;
        bpf_map_delete_elem(&calls, &tid);
        send_wait(task, &done, result);
        return 0;
    }
    struct ft_write event = {};
    fill(&event.h, FT_WRITE, task);
    event.h.ns = call->start_ns;
    event.end_ns = bpf_ktime_get_ns();
    event.result = result;
    event.call = nr;
    event.fd = call->fd;
    event.stream = call->stream;
    /* The bytes of a write from memory, read as the call returns: the
     * kernel has just copied them, so that their pages are there, even
     * those that were not when the call began (a string in the program's
     * file not read yet, an untouched buffer, a fresh mapping). */
    const __u64 args1 = call->args[1];
    const __u64 args2 = call->args[2];
    bpf_map_delete_elem(&calls, &tid);
    if (result > 0 && (nr == nr_write || nr == nr_pwrite64)) {
        event.data_size = send_bytes(FT_DATA, (const char*)args1, 0, 0, result);
    } else if (result > 0 &&
               (nr == nr_writev || nr == nr_pwritev || nr == nr_pwritev2 || nr == nr_vmsplice)) {
        event.data_size = send_bytes(FT_DATA, 0, (const struct iovec*)args1, args2, (__u64)result);
    }
    send_output(&event, sizeof event);
    return 0;
}
