// SPDX-License-Identifier: MIT
// A watch of the whole machine begins with the processes running: which of
// them it follows, by the filters of its scope, and which it leaves out.
#pragma once

#include <span>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

#include "session/procfs.hpp"
#include "session/session.hpp"

namespace forkkit::session {

enum class Seeded {
    followed,   // recorded, with whatever it creates
    left_out,   // not recorded, nor whatever it creates
    unwatched,  // not recorded; what it execs or creates may pass the filters later
};

// Whether a process, as it runs now, passes the scope's filters itself.
bool passes(const procfs::Running& process, const MachineScope& scope);

// Decides each process of `running` not in `decided` yet (which holds the
// decisions of earlier looks, the parents of those met now among them),
// parents before their children, and returns those decided now in that
// order. A process is followed when its parent is or when it passes the
// filters itself; left out when its parent is, when it runs a program left
// out, or when it is `self`, the watcher; a kernel thread is unwatched.
std::vector<pid_t> seed_machine(std::span<const procfs::Running> running, const MachineScope& scope,
                                pid_t self, std::unordered_map<pid_t, Seeded>& decided);

}  // namespace forkkit::session
