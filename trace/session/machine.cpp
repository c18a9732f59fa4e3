// SPDX-License-Identifier: MIT
#include "session/machine.hpp"

#include <algorithm>
#include <string_view>

namespace forkkit::session {
namespace {

// A name as the kernel keeps it for a process: at most 15 bytes.
std::string_view kernel_name(std::string_view name) {
    return name.substr(0, 15);
}

bool named_among(const std::string& comm, const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(), [&comm](const std::string& name) {
        return kernel_name(name) == kernel_name(comm);
    });
}

// Whether cgroup `path` is `scope` or below it.
bool under(std::string_view path, std::string_view scope) {
    if (scope.ends_with('/')) {
        scope.remove_suffix(1);
    }
    return path.starts_with(scope) && (path.size() == scope.size() || path[scope.size()] == '/');
}

Seeded decide(const procfs::Running& process, const MachineScope& scope, pid_t self,
              const Seeded* parent) {
    if (process.pid == self || (parent != nullptr && *parent == Seeded::left_out) ||
        named_among(process.comm, scope.left_out)) {
        return Seeded::left_out;
    }
    if (process.kernel_thread) {
        return Seeded::unwatched;
    }
    if ((parent != nullptr && *parent == Seeded::followed) || passes(process, scope)) {
        return Seeded::followed;
    }
    return Seeded::unwatched;
}

}  // namespace

bool passes(const procfs::Running& process, const MachineScope& scope) {
    return (!scope.user || process.uid == *scope.user) &&
           (!scope.cgroup || under(process.cgroup, *scope.cgroup)) &&
           (scope.programs.empty() || named_among(process.comm, scope.programs));
}

std::vector<pid_t> seed_machine(std::span<const procfs::Running> running, const MachineScope& scope,
                                pid_t self, std::unordered_map<pid_t, Seeded>& decided) {
    std::unordered_map<pid_t, std::size_t> index_of;
    for (std::size_t i = 0; i < running.size(); ++i) {
        index_of.emplace(running[i].pid, i);
    }
    std::vector<pid_t> order;
    // Each undecided process's undecided ancestors, nearest first, decided
    // from the farthest down. /proc is read a process at a time, so that a
    // pid used again may make a loop: a process met twice ends the climb.
    std::vector<std::size_t> chain;
    std::vector<bool> climbed(running.size(), false);
    for (std::size_t i = 0; i < running.size(); ++i) {
        for (std::size_t at = i; !climbed[at] && !decided.contains(running[at].pid);) {
            climbed[at] = true;
            chain.push_back(at);
            const auto parent = index_of.find(running[at].ppid);
            if (parent == index_of.end()) {
                break;
            }
            at = parent->second;
        }
        for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
            const procfs::Running& process = running[*at];
            const auto parent = decided.find(process.ppid);
            decided[process.pid] =
                decide(process, scope, self, parent == decided.end() ? nullptr : &parent->second);
            order.push_back(process.pid);
        }
        chain.clear();
    }
    return order;
}

}  // namespace forkkit::session
