/* SPDX-License-Identifier: MIT */
/* Whether a call's result, as a tracer sees it at the call's return, means
 * that the kernel will enter the call again: in C, for every back end,
 * those whose programs run in the kernel included. */
#ifndef FORKTREE_SESSION_RESTARTS_H
#define FORKTREE_SESSION_RESTARTS_H

/* The kernel's own codes for a call that a signal interrupted and that it
 * enters again once the handler has run (ERESTARTSYS, ERESTARTNOINTR,
 * ERESTARTNOHAND, ERESTART_RESTARTBLOCK): a call's result as a tracer sees
 * it at its return, never as the program does. ENOIOCTLCMD (515) lies among
 * them, but no call returns it. Every back end decides by this one test. */
enum ft_restart {
    FT_ERESTARTSYS = 512,
    FT_ERESTARTNOINTR = 513,
    FT_ERESTARTNOHAND = 514,
    FT_ERESTART_RESTARTBLOCK = 516,
};

static inline int ft_restarts(long long result) {
    return result == -FT_ERESTARTSYS || result == -FT_ERESTARTNOINTR ||
           result == -FT_ERESTARTNOHAND || result == -FT_ERESTART_RESTARTBLOCK;
}

#endif
