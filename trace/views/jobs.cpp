// SPDX-License-Identifier: MIT
#include "views/jobs.hpp"

namespace forkkit::views {

// Walks the groups in stored order and stops at the first seen after ns, so it returns the last
// seen by then, or the first when all came later; groups seen at 10 and 50 give the first for ns 5
// or 30 and the second for 60.
const record::Group* group_at(const record::Process& process, std::int64_t ns) {
    const record::Group* found = process.groups.empty() ? nullptr : &process.groups.front();
    for (const record::Group& group : process.groups) {
        if (group.ns > ns) {
            break;
        }
        found = &group;
    }
    return found;
}

Jobs::Jobs(const record::Record& record) : record_{record}, place_(record.processes.size()) {
    for (const record::Process& process : record.processes) {
        if (const record::Group* group = joined(process)) {
            // Places count from 1 in record order, stored by process.order: three pipeline
            // processes joining group 4242 get places 1, 2 and 3, and members_ for 4242 ends at 3.
            place_[static_cast<std::size_t>(process.order)] = ++members_[group->pgid];
        }
    }
}

const record::Group* Jobs::joined(const record::Process& process) const {
    if (process.groups.empty() || !process.creator) {
        return nullptr;
    }
    // The creator's group at this process's creation, compared with the group the process was last
    // seen in; a different pgid or sid counts as joining.
    const record::Group* around =
        group_at(record_.processes[static_cast<std::size_t>(*process.creator)], process.created_ns);
    const record::Group& group = process.groups.back();
    return around != nullptr && (group.pgid != around->pgid || group.sid != around->sid) ? &group
                                                                                         : nullptr;
}

std::string Jobs::text(const record::Process& process) const {
    const record::Group* group = joined(process);
    if (group == nullptr) {
        return {};
    }
    // A process whose session id is its own pid leads that session, and is reported so instead of
    // as a job.
    if (group->sid == process.pid) {
        return "session " + std::to_string(group->sid) + " of its own";
    }
    std::string text = "job " + std::to_string(group->pgid);
    if (group->terminal == record::Terminal::foreground) {
        text += " in the foreground";
    } else if (group->terminal == record::Terminal::background) {
        text += " in the background";
    }
    const auto members = members_.find(group->pgid);
    // A pipeline place is given only when more than one process joined the group.
    if (members != members_.end() && members->second > 1) {
        text += ", pipeline " + std::to_string(place_[static_cast<std::size_t>(process.order)]) +
                " of " + std::to_string(members->second);
    }
    return text;
}

}  // namespace forkkit::views
