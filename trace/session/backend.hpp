// SPDX-License-Identifier: MIT
// A back end as the rest of forktree sees it: a name, what it can do (and,
// for what it cannot, why), and how a session of it is opened. The entries
// themselves are the registry's (backends/backends.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "session/session.hpp"

namespace forkkit::session {

// What a request may ask of a back end.
enum class Capability {
    run,          // start a command and follow it
    attach,       // watch processes already running (-p)
    machine,      // watch the whole machine (--system)
    calls,        // record waits and writes (--calls)
    faults,       // make calls fail (--fail)
    step,         // hold each process at each step (--step)
    environment,  // record each exec's environment (--env)
    files,        // record what each process did to files (--files)
};
inline constexpr std::size_t capability_count = 8;

struct Backend {
    std::string_view name;   // as --backend takes it
    std::string_view title;  // as a sentence names it
    // What --help says of it after its name, and what a failure to use it
    // is called in the exit statuses' list.
    std::string_view described;
    std::string_view unusable;
    // For each capability (by its number), why it cannot, in the words that
    // end a refusal; empty where it can.
    std::array<std::string_view, capability_count> cannot{};
    // A session, for runs and watches with options like `options`. Throws
    // StartError (backend_unavailable) when it cannot be used here.
    std::unique_ptr<Session> (*open)(const Options& options) = nullptr;
    // Why it could not watch process `pid`, refused with `error`, and how to
    // get past that, after "cannot attach to PID: "; none where the error's
    // own text says it all.
    std::string (*why_refused)(pid_t pid, int error) = nullptr;

    [[nodiscard]] bool can(Capability capability) const {
        return cannot[static_cast<std::size_t>(capability)].empty();
    }
};

}  // namespace forkkit::session
