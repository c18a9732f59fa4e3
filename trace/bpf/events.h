/* SPDX-License-Identifier: MIT */
/* The events that forktree's BPF programs send to user space through their
 * ring buffer, laid out alike for both sides: the BPF programs include this
 * after vmlinux.h, the tracer after <linux/types.h>. Every pid is a number
 * of forktree's own pid namespace; every time is bpf_ktime_get_ns, the
 * monotonic clock. */
#ifndef FORKTREE_BPF_EVENTS_H
#define FORKTREE_BPF_EVENTS_H

enum ft_kind {
    FT_FORK = 1, /* a tracked process created a process */
    FT_EXEC,     /* a tracked process exec'd; its argv and environ follow in chunks */
    FT_EXIT,     /* the last thread of a tracked process is exiting */
    FT_CHUNK,    /* up to FT_CHUNK_SIZE bytes of what the thread's next event carries */
    FT_WRITE,    /* a call that moved bytes to descriptor 1 or 2 returned */
    FT_WAIT,     /* a wait call returned */
    FT_FILE,     /* an open, rename or removal returned (--files) */
    FT_JOB,      /* a setpgid or setsid returned: the caller's job now */
};

enum ft_chunk_of { FT_ARGV = 1, FT_ENVIRON, FT_DATA };

enum ft_stream { FT_STDOUT, FT_STDERR, FT_ELSEWHERE };

/* What the map of processes followed holds for each. A process left out
 * has no event sent, nor has anything it creates: it is in the map only so
 * that they stay out. */
enum ft_followed {
    FT_FOLLOWED = 1,
    FT_LEFT_OUT = 2,
    FT_FOLLOWED_ALONE = 3, /* followed, but what it creates from now on left out */
};

/* Names of programs, as the kernel keeps them (at most 15 bytes, as
 * /proc/PID/comm), that a watch of the machine follows, with what they
 * create, or leaves out. */
enum ft_program_rule { FT_PROGRAM_IN = 1, FT_PROGRAM_OUT = 2 };

struct ft_program_name {
    char name[16];
};

#define FT_CHUNK_SIZE 4096
#define FT_PATH_MAX 4096
/* A working folder's components, leaf first, each NUL-terminated. */
#define FT_CWD_MAX 4096
#define FT_CWD_DEPTH 64

struct ft_header {
    __u32 kind;
    __u32 pid; /* the process */
    __u32 tid; /* the thread */
    __u32 pad;
    __u64 ns;
};

/* Where a process runs, sent by a watch of the machine (all 0 otherwise):
 * its cgroup v2's id, and its number in its own pid namespace, with that
 * namespace's inode number. */
struct ft_place {
    __u64 cgroup;
    __u32 ns_pid;
    __u32 pid_ns;
};

/* A process's job: its process group and session, and its controlling
 * terminal's foreground group (0 with no terminal, or none in the
 * foreground), each a number of forktree's namespace (0 outside it). */
struct ft_job {
    __u32 pgid;
    __u32 sid;
    __u32 terminal; /* it has a controlling terminal */
    __u32 foreground;
};

struct ft_job_event {
    struct ft_header h;
    struct ft_job job;
};

struct ft_fork {
    struct ft_header h; /* the creator */
    __u32 child;
    __u32 parent;              /* the child's real parent */
    struct ft_place place;     /* the child's */
    struct ft_job job;         /* the child's */
    struct ft_job creator_job; /* the creator's: a shell's own moves show here */
};

struct ft_exec {
    struct ft_header h;
    __u32 path_size;    /* bytes of path in text, its NUL included */
    __u32 cwd_size;     /* bytes of cwd components after it; 0 when not read */
    __u32 argv_size;    /* bytes of argv that chunks carry */
    __u32 environ_size; /* bytes of environ that chunks carry; 0 without --env */
    __u32 cwd_deleted;  /* the working folder was removed */
    __u32 path_walked;  /* path holds components, as cwd does: a program run through a
                           descriptor; 2 when its file was removed */
    struct ft_place place;
    struct ft_job job;
    char text[FT_PATH_MAX + FT_CWD_MAX];
};

struct ft_exit {
    struct ft_header h;
    __s32 status;  /* a wait status */
    __u32 parent;  /* the real parent now: another than at creation once reparented */
    __u64 cpu_ns;  /* CPU time of all its threads, as the scheduler counts it */
    __u64 user_ns; /* the split between user and system, in ticks' time */
    __u64 system_ns;
    __s64 max_rss_kib; /* the peak of its present address space; -1 when unknown */
    struct ft_job job;
};

struct ft_chunk {
    struct ft_header h;
    __u32 of; /* enum ft_chunk_of */
    __u32 size;
    char data[FT_CHUNK_SIZE];
};

struct ft_write {
    struct ft_header h; /* ns: the call's entry */
    __u64 end_ns;
    __s64 result; /* bytes moved, or -errno */
    __u32 call;   /* the system call's number */
    __u32 fd;
    __u32 stream;    /* enum ft_stream */
    __u32 data_size; /* bytes of data that chunks carry; 0 when none is read */
};

/* What a wait reported, as far as its caller's memory tells. */
enum ft_wait_report { FT_WAIT_UNKNOWN, FT_WAIT_END, FT_WAIT_CHANGE };

struct ft_wait {
    struct ft_header h; /* ns: the call's first entry */
    __u64 end_ns;
    __s64 result;
    __u32 call;
    __u32 what;     /* enum ft_wait_report */
    __u32 returned; /* the process it reported on; 0 when not known */
    __u32 options;
    __u32 idtype; /* waitid's, to find what a call with no siginfo collected */
    __u32 id;
};

/* A call that used a file by its name. Its text holds, one after the
 * other, each of the parts whose size is not 0: the components of the file
 * that an open opened, as a working folder's are sent; the path it was
 * given, NUL-terminated; the components of the folder that path is taken
 * from (none for an absolute path, or a folder that could not be read);
 * then a rename's new path and its folder, alike. */
/* A power of 2 above where any part begins: each is at most FT_PATH_MAX + 1
 * bytes, and the last begins after three others at most. */
#define FT_FILE_SPAN (4 * FT_PATH_MAX)

struct ft_file {
    struct ft_header h; /* ns: the call's entry */
    __s64 result;       /* a descriptor, 0, or -errno */
    __u32 call;         /* the system call's number */
    __u32 flags;        /* an open's flags */
    __u32 created;      /* the open made the file */
    __u32 regular;      /* the file opened is a regular file */
    __u32 opened_size;
    __u32 path_size;
    __u32 folder_size;
    __u32 to_size;
    __u32 to_folder_size;
    __u32 folder_unknown; /* bit 0: the path's folder could not be read; bit 1: the new path's */
    char text[FT_FILE_SPAN + FT_PATH_MAX + 8];
};

/* The layout both sides read: checked where each is compiled (by the BPF
 * target's compiler and by the tracer's), so that a field added or moved on
 * one side only fails the build instead of misreading every event. */
#ifdef __cplusplus
#define FT_LAYOUT(what, bytes) static_assert((what) == (bytes), #what)
#else
#define FT_LAYOUT(what, bytes) _Static_assert((what) == (bytes), #what)
#endif
FT_LAYOUT(sizeof(struct ft_header), 24);
FT_LAYOUT(__builtin_offsetof(struct ft_header, ns), 16);
FT_LAYOUT(sizeof(struct ft_place), 16);
FT_LAYOUT(sizeof(struct ft_job), 16);
FT_LAYOUT(sizeof(struct ft_fork), 80);
FT_LAYOUT(sizeof(struct ft_job_event), 40);
FT_LAYOUT(__builtin_offsetof(struct ft_fork, place), 32);
FT_LAYOUT(sizeof(struct ft_exec), 80 + FT_PATH_MAX + FT_CWD_MAX);
FT_LAYOUT(__builtin_offsetof(struct ft_exec, place), 48);
FT_LAYOUT(__builtin_offsetof(struct ft_exec, text), 80);
FT_LAYOUT(sizeof(struct ft_exit), 80);
FT_LAYOUT(__builtin_offsetof(struct ft_exit, max_rss_kib), 56);
FT_LAYOUT(sizeof(struct ft_chunk), 32 + FT_CHUNK_SIZE);
FT_LAYOUT(__builtin_offsetof(struct ft_chunk, data), 32);
FT_LAYOUT(sizeof(struct ft_write), 56);
FT_LAYOUT(__builtin_offsetof(struct ft_write, data_size), 52);
FT_LAYOUT(sizeof(struct ft_wait), 64);
FT_LAYOUT(__builtin_offsetof(struct ft_wait, id), 60);
FT_LAYOUT(__builtin_offsetof(struct ft_file, text), 72);
FT_LAYOUT(__builtin_offsetof(struct ft_file, folder_unknown), 68);
#undef FT_LAYOUT

#endif
