// SPDX-License-Identifier: MIT
// The paths of cgroups by their ids, as the kernel's helpers and its
// structures give them: the id of a cgroup v2 is its folder's handle in
// the hierarchy, which opens it (CAP_DAC_READ_SEARCH) for its path to be
// read back.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "fd.hpp"

namespace forkkit::session {

class CgroupPaths {
public:
    // Of the hierarchy mounted at `root`.
    explicit CgroupPaths(std::string root);

    // The path of cgroup `id` under the hierarchy's root ("/" for the root
    // itself, "/system.slice/cron.service"); empty when it cannot be found:
    // it has been removed, or this process may not open handles.
    std::string operator()(std::uint64_t id);

private:
    std::string root_;
    Fd root_fd_;
    // Those found; forgotten all at once when there are many, for a watch
    // of hours meets cgroups without end.
    std::unordered_map<std::uint64_t, std::string> known_;
};

}  // namespace forkkit::session
