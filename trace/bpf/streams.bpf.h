/* SPDX-License-Identifier: MIT */
/* Part of forktree's BPF programs (forktree.bpf.c): the command's standard
 * output and error, and which of them a write went to. */
#ifndef FORKTREE_STREAMS_BPF_H
#define FORKTREE_STREAMS_BPF_H

/* The open file on descriptor `fd` of a task. */
static __u64 file_of(struct task_struct* task, __u32 fd) {
    struct fdtable* table = BPF_CORE_READ(task, files, fdt);
    if (table == 0 || fd >= BPF_CORE_READ(table, max_fds)) {
        return 0;
    }
    struct file** files = BPF_CORE_READ(table, fd);
    struct file* file = 0;
    bpf_core_read(&file, sizeof file, &files[fd]);
    return (__u64)file;
}

/* The object that an open file is of: its inode. */
static __u64 inode_of(__u64 file) {
    return file == 0 ? 0 : (__u64)BPF_CORE_READ((struct file*)file, f_inode);
}

#define FT_S_IFMT 0170000
#define FT_S_IFCHR 0020000
#define FT_MEMORY_MAJOR 1 /* /dev/null, /dev/zero, /dev/full, ... */

/* The object a standard stream's open file is of, to know it by when it is
 * opened again; none for a memory device such as /dev/null, which is a
 * sink, not a stream: what a program throws into its own /dev/null is not
 * the command's output, though forktree's output goes there too. */
static __u64 stream_object_of(__u64 file) {
    const __u64 inode = inode_of(file);
    if (inode == 0) {
        return 0;
    }
    const __u16 mode = BPF_CORE_READ((struct inode*)inode, i_mode);
    const __u32 device = BPF_CORE_READ((struct inode*)inode, i_rdev);
    const bool sink = (mode & FT_S_IFMT) == FT_S_IFCHR && (device >> 20) == FT_MEMORY_MAJOR;
    return sink ? 0 : inode;
}

static void take_streams(struct task_struct* task) {
    stdout_file = file_of(task, 1);
    stderr_file = file_of(task, 2);
    stdout_inode = stream_object_of(stdout_file);
    stderr_inode = stream_object_of(stderr_file);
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

#endif
