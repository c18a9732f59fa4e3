#include "record.hpp"

namespace forkkit::trace {

std::vector<std::vector<int>> created_by(const Record& record) {
    std::vector<std::vector<int>> children(record.processes.size());
    for (std::size_t i = 0; i < record.processes.size(); ++i) {
        const auto& creator = record.processes[i].creator;
        if (creator && *creator >= 0 && static_cast<std::size_t>(*creator) < children.size()) {
            children[static_cast<std::size_t>(*creator)].push_back(static_cast<int>(i));
        }
    }
    return children;
}

std::string program_name(const Process& process) {
    const std::string& path =
        process.execs.empty() ? process.inherited_path : process.execs.back().path;
    if (path.empty()) {
        return "?";
    }
    std::string name = path.substr(path.find_last_of('/') + 1);
    return name.empty() ? path : name;
}

}  // namespace forkkit::trace
