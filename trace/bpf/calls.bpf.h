/* SPDX-License-Identifier: MIT */
/* Part of forktree's BPF programs (forktree.bpf.c), which includes it
 * last: with --calls, the system-call tracepoints record writes to standard
 * output and error, descriptor copies, and waits; with --files, the calls
 * that use a file by its name (files.bpf.h). */
#ifndef FORKTREE_CALLS_BPF_H
#define FORKTREE_CALLS_BPF_H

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
    return (BPF_CORE_READ(task, thread_info.status) & 0x0002 /* TS_COMPAT */) != 0;
#else
    return false;
#endif
}

SEC("raw_tp/sys_enter")
int BPF_PROG(on_call_entry, struct pt_regs* regs, long nr) {
    struct task_struct* task = (struct task_struct*)bpf_get_current_task();
    if (streams_at_call && !streams_known && pid_of(task, true) == stream_pid) {
        take_streams(task);
    }
    const __s64 fd = record_calls ? destination(nr, regs) : -1;
    const bool wait = record_calls && is_wait(nr);
    const bool copy = record_calls && copies_a_stream(nr, regs);
    const bool file = record_files && is_file_call(nr);
    const __u32 pid = (fd == 1 || fd == 2 || wait || copy || file) ? pid_of(task, true) : 0;
    if (!is_tracked(pid) || is_compat(task)) {
        return 0;
    }
    /* Before its exec, the command's first process is forktree's launch,
     * and what it opens is not the command's. */
    if (file && pid == stream_pid && !streams_known) {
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
    if (copy || file) {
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
SEC("raw_tp/signal_deliver")
int BPF_PROG(on_signal, int signal, struct kernel_siginfo* info, struct k_sigaction* action) {
    struct task_struct* task = (struct task_struct*)bpf_get_current_task();
    __u32 tid = pid_of(task, false);
    struct call* call = bpf_map_lookup_elem(&interrupted, &tid);
    const unsigned long handler = (unsigned long)BPF_CORE_READ(action, sa.sa_handler);
    if (call == 0 || call->restart == 0 || handler <= 1 /* SIG_DFL, SIG_IGN */) {
        return 0;
    }
    if (call->restart == -FT_ERESTARTNOINTR ||
        (call->restart == -FT_ERESTARTSYS && (BPF_CORE_READ(action, sa.sa_flags) & SA_RESTART))) {
        call->restart = 0;
        return 0;
    }
    struct call ended = *call;
    bpf_map_delete_elem(&interrupted, &tid);
    send_wait(task, &ended, -EINTR);
    return 0;
}

/* A setpgid or setsid returned: the caller's job now, which is news when
 * it moved itself (the builder keeps only changes). A process that a
 * setpgid moved is seen in its new job at its own call, exec or end. */
static void send_job(struct task_struct* task, long result) {
    const __u32 pid = pid_of(task, true);
    if (result < 0 || !is_tracked(pid)) {
        return;
    }
    struct ft_job_event event = {};
    fill(&event.h, FT_JOB, task);
    job_of(task, &event.job);
    send(&event, sizeof event);
}

SEC("raw_tp/sys_exit")
int BPF_PROG(on_call_exit, struct pt_regs* regs, long result) {
    struct task_struct* task = (struct task_struct*)bpf_get_current_task();
#if defined(__TARGET_ARCH_x86)
    __s64 nr = BPF_CORE_READ(regs, orig_ax);
#elif defined(__TARGET_ARCH_arm64)
    __s64 nr = BPF_CORE_READ(regs, syscallno);
#endif
    if (nr >= 0 && (nr == nr_setpgid || nr == nr_setsid)) {
        send_job(task, result);
        return 0;
    }
    const bool file = record_files && is_file_call(nr);
    if (!file && (!record_calls || (destination(nr, regs) < 0 && !is_wait(nr) && !is_copy(nr)))) {
        return 0;
    }
    __u32 tid = pid_of(task, false);
    struct call* call = bpf_map_lookup_elem(&calls, &tid);
    if (call == 0 || call->nr != nr) {
        return 0;
    }
    if (file) {
        struct call done = *call;
        bpf_map_delete_elem(&calls, &tid);
        send_file(task, &done, result);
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

#endif
