/* SPDX-License-Identifier: MIT */
/* Part of forktree's BPF programs (forktree.bpf.c), included before the
 * system calls' programs, which call it: with --files, each open, rename
 * and removal of a followed process, sent as it returns. An open that
 * worked names the file the kernel opened, walked from the file itself;
 * any other call names what it was given, with the folder that is taken
 * from, as the kernel holds that folder: neither can be changed by the
 * process after the call. */
#ifndef FORKTREE_FILES_BPF_H
#define FORKTREE_FILES_BPF_H

#define FT_AT_FDCWD -100
/* The same on every architecture that forktree's programs are built for. */
#define FT_O_CREAT 0100
#define FT_O_WRONLY 01
#define FT_O_TRUNC 01000
#define FT_O_TMPFILE_BIT 020000000 /* __O_TMPFILE, which O_TMPFILE includes */
#define FT_FMODE_CREATED 0x100000
#define FT_S_IFREG 0100000

static bool is_file_call(__s64 nr) {
    return nr >= 0 && (nr == nr_open || nr == nr_openat || nr == nr_openat2 || nr == nr_creat ||
                       nr == nr_rename || nr == nr_renameat || nr == nr_renameat2 ||
                       nr == nr_unlink || nr == nr_unlinkat || nr == nr_rmdir);
}

static bool is_open(__s64 nr) {
    return nr == nr_open || nr == nr_openat || nr == nr_openat2 || nr == nr_creat;
}

/* The calls whose first argument is a folder's descriptor. */
static bool is_at_call(__s64 nr) {
    return nr == nr_openat || nr == nr_openat2 || nr == nr_renameat || nr == nr_renameat2 ||
           nr == nr_unlinkat;
}

/* Where the next part of an event's text goes: a bound the verifier sees. */
static char* part_at(struct ft_file* event, __u32 at) {
    return event->text + (at & (FT_FILE_SPAN - 1));
}

/* A path argument at `address`, and the components of the folder it is
 * taken from when it is relative: the task's own for AT_FDCWD, else the
 * one descriptor `fd` holds. Returns where the text goes on. */
static __always_inline __u32 add_path(struct task_struct* task, struct ft_file* event, __u32 at,
                                      __u64 address, int fd, __u32* path_size, __u32* folder_size,
                                      __u32 unknown_bit) {
    char* path = part_at(event, at);
    /* One that cannot be read is taken as empty: the folder itself. */
    const long n = bpf_probe_read_user_str(path, FT_PATH_MAX + 1, (const void*)address);
    if (n > 0) {
        *path_size = n;
        at += n;
        if (path[0] == '/') {
            return at;
        }
    }
    __u32 size = 0;
    if (fd == FT_AT_FDCWD) {
        size = read_cwd(task, part_at(event, at));
    } else {
        struct file* folder = (struct file*)file_of(task, fd);
        if (folder != 0) {
            size = read_path(task, BPF_CORE_READ(folder, f_path.dentry),
                             BPF_CORE_READ(folder, f_path.mnt), part_at(event, at));
        }
    }
    *folder_size = size;
    if (size == 0) {
        event->folder_unknown |= unknown_bit;
    }
    return at + size;
}

/* The flags of an open: openat2 keeps them first in its struct open_how. */
static __u32 open_flags(const struct call* call) {
    if (call->nr == nr_creat) {
        return FT_O_CREAT | FT_O_WRONLY | FT_O_TRUNC;
    }
    if (call->nr == nr_openat2) {
        __u64 flags = 0;
        bpf_probe_read_user(&flags, sizeof flags, (const void*)call->args[2]);
        return flags;
    }
    return call->args[call->nr == nr_open ? 1 : 2];
}

/* The opened file's path, when it has one in the task's tree: not a file
 * with no name (O_TMPFILE), nor one removed meanwhile. Returns where the
 * text goes on. */
static __u32 add_opened(struct task_struct* task, struct ft_file* event, __u32 at) {
    struct file* file = (struct file*)file_of(task, event->result);
    if (file == 0) {
        return at;
    }
    event->created = (BPF_CORE_READ(file, f_mode) & FT_FMODE_CREATED) != 0;
    event->regular = (BPF_CORE_READ(file, f_inode, i_mode) & FT_S_IFMT) == FT_S_IFREG;
    struct dentry* dentry = BPF_CORE_READ(file, f_path.dentry);
    if ((event->flags & FT_O_TMPFILE_BIT) != 0 || removed(dentry)) {
        return at;
    }
    event->opened_size =
        walk_path(task, dentry, BPF_CORE_READ(file, f_path.mnt), part_at(event, at), true);
    return at + event->opened_size;
}

/* A file call of a followed thread returned with `result`. */
static void send_file(struct task_struct* task, const struct call* call, long result) {
    if (ft_restarts(result)) {
        return; /* the kernel makes the call again, and it is seen again */
    }
    __u32 key = 0;
    struct ft_file* event = bpf_map_lookup_elem(&file_scratch, &key);
    if (event == 0) {
        return;
    }
    fill(&event->h, FT_FILE, task);
    event->h.ns = call->start_ns;
    event->result = result;
    event->call = call->nr;
    event->flags = is_open(call->nr) ? open_flags(call) : 0;
    event->created = 0;
    event->regular = 0;
    event->opened_size = 0;
    event->path_size = 0;
    event->folder_size = 0;
    event->to_size = 0;
    event->to_folder_size = 0;
    event->folder_unknown = 0;
    __u32 at = 0;
    if (is_open(call->nr) && result >= 0) {
        at = add_opened(task, event, at);
    }
    const bool at_call = is_at_call(call->nr);
    if (event->opened_size == 0) {
        at = add_path(task, event, at, call->args[at_call ? 1 : 0],
                      at_call ? (int)call->args[0] : FT_AT_FDCWD, &event->path_size,
                      &event->folder_size, 1);
    }
    if (call->nr == nr_rename) {
        at = add_path(task, event, at, call->args[1], FT_AT_FDCWD, &event->to_size,
                      &event->to_folder_size, 2);
    } else if (call->nr == nr_renameat || call->nr == nr_renameat2) {
        at = add_path(task, event, at, call->args[3], (int)call->args[2], &event->to_size,
                      &event->to_folder_size, 2);
    }
    __u64 size = offsetof(struct ft_file, text) + (__u64)at;
    if (size > sizeof *event) {
        size = sizeof *event;
    }
    send_output(event, size);
}

#endif
