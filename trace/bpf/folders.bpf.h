/* SPDX-License-Identifier: MIT */
/* Part of forktree's BPF programs (forktree.bpf.c): a working folder's
 * path, walked up to the task's root, and whether it was removed. */
#ifndef FORKTREE_FOLDERS_BPF_H
#define FORKTREE_FOLDERS_BPF_H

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
    bool rooted; /* done at the task's root, not at the top of another tree */
};

static long walk_up(__u32 index, struct walk* w) {
    /* Locals, so that the CO-RE reads below relocate the kernel's types
     * only, not this one. */
    struct dentry* dentry = w->dentry;
    struct vfsmount* vfsmount = w->vfsmount;
    struct mount* mount = w->mount;
    if (dentry == w->root && vfsmount == w->root_mount) {
        w->done = true;
        w->rooted = true;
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
 * when they cannot all be read, or with `rooted`, when the walk ends
 * elsewhere than at the task's root (a pipe's, a socket's, a memfd's tree).
 * Mounts are crossed up to the task's root. */
static __u32 walk_path(struct task_struct* task, struct dentry* dentry, struct vfsmount* vfsmount,
                       char* out, bool rooted) {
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
    return w.done && (w.rooted || !rooted) ? w.size : 0;
}

static __u32 read_path(struct task_struct* task, struct dentry* dentry, struct vfsmount* vfsmount,
                       char* out) {
    return walk_path(task, dentry, vfsmount, out, false);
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
/* Whether a file or folder was removed: its dentry is out of the hash, and
 * it is not a file in no folder (a memfd), which the kernel never hashes. */
static __u32 removed(struct dentry* dentry) {
    return BPF_CORE_READ(dentry, d_hash.pprev) == 0 && BPF_CORE_READ(dentry, d_parent) != dentry;
}

static __u32 cwd_removed(struct task_struct* task) {
    return removed(BPF_CORE_READ(task, fs, pwd.dentry));
}

#endif
