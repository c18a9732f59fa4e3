// SPDX-License-Identifier: MIT
#include "record.hpp"

namespace forkkit::trace {

// Lists each process's children by index, in creation order; a creator index outside the record,
// negative or absent attaches the process nowhere.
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

std::pair<std::int64_t, std::int64_t> split_cpu_time(std::uint64_t total_ns, std::uint64_t user,
                                                     std::uint64_t system) {
    const auto total = static_cast<std::int64_t>(total_ns);
    // With no system time, all goes to user, which also keeps the divide from running on zero.
    if (system == 0) {
        return {total, 0};
    }
    // Splits in the ratio user to system: 1000 ns with user 3 and system 1 gives 750 and 250.
    const auto user_part =
        static_cast<std::int64_t>(static_cast<double>(total_ns) * static_cast<double>(user) /
                                  static_cast<double>(user + system));
    return {user_part, total - user_part};
}

const std::string& program_path(const Process& process) {
    // A process that never exec'd reports the path inherited from its creator.
    return process.execs.empty() ? process.inherited_path : process.execs.back().path;
}

std::string file_name(const std::string& path) {
    // With no slash, npos + 1 wraps to 0 and keeps the whole path; a trailing slash leaves it
    // empty, so the full path is returned.
    std::string name = path.substr(path.find_last_of('/') + 1);
    return name.empty() ? path : name;
}

std::string program_name(const Process& process) {
    const std::string& path = program_path(process);
    return path.empty() ? "?" : file_name(path);
}

bool is_output(const Write& write) {
    return write.stream != Stream::elsewhere;
}

// Only stdout and stderr have names; elsewhere yields nullopt.
std::optional<std::string> stream_name(Stream stream) {
    switch (stream) {
        case Stream::stdout_stream:
            return "stdout";
        case Stream::stderr_stream:
            return "stderr";
        case Stream::elsewhere:
            break;
    }
    return std::nullopt;
}

}  // namespace forkkit::trace
