#include "record.hpp"

#include <unordered_map>

namespace forkkit::trace {

std::vector<int> parent_indices(const Record& record) {
    // A pid can be reused within a long run, so a parent is the latest
    // process with that pid created before the child.
    std::unordered_map<pid_t, int> latest;
    std::vector<int> parents(record.processes.size(), -1);
    for (std::size_t i = 0; i < record.processes.size(); ++i) {
        const Process& process = record.processes[i];
        if (auto found = latest.find(process.ppid); found != latest.end()) {
            parents[i] = found->second;
        }
        latest[process.pid] = static_cast<int>(i);
    }
    return parents;
}

std::string program_name(const Record& record, const std::vector<int>& parents, int index) {
    for (int i = index; i >= 0; i = parents[static_cast<std::size_t>(i)]) {
        const auto& execs = record.processes[static_cast<std::size_t>(i)].execs;
        if (!execs.empty()) {
            const std::string& path = execs.back().path;
            return path.substr(path.find_last_of('/') + 1);
        }
    }
    return "?";
}

}  // namespace forkkit::trace
