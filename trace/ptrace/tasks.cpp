// SPDX-License-Identifier: MIT
#include "ptrace/tasks.hpp"

#include <utility>

namespace forkkit::ptrace {

// The pointer stays valid until that entry is erased.
Task* Tasks::find(pid_t tid) {
    auto found = tasks_.find(tid);
    return found == tasks_.end() ? nullptr : &found->second;
}

Task& Tasks::add(pid_t tid, Task task) {
    // A tid already present gets its entry replaced.
    return tasks_.insert_or_assign(tid, std::move(task)).first->second;
}

void Tasks::take_over(pid_t leader, pid_t former) {
    if (leader == former) {
        return;
    }
    // Extracting moves the thread's Task node whole, rekeyed below without copying.
    auto thread = tasks_.extract(former);
    if (thread.empty()) {
        return;
    }
    thread.key() = leader;
    // Dropping the leader's entry first keeps the insert from failing on a duplicate key.
    tasks_.erase(leader);
    tasks_.insert(std::move(thread));
}

}  // namespace forkkit::ptrace
