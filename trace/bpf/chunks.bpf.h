/* SPDX-License-Identifier: MIT */
/* Part of forktree's BPF programs (forktree.bpf.c): bytes of user memory
 * (argv, environ, a write's data) sent in chunks. */
#ifndef FORKTREE_CHUNKS_BPF_H
#define FORKTREE_CHUNKS_BPF_H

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
    struct task_struct* task = (struct task_struct*)bpf_get_current_task();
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

#endif
