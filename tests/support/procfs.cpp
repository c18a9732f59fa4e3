// SPDX-License-Identifier: MIT
#include "procfs.hpp"

#include <filesystem>
#include <fstream>
#include <string>

namespace forkkit::testing {
namespace {

// /proc/PID/stat reads "PID (COMM) STATE PPID ..."; COMM may hold spaces
// and parentheses, so the fields start after the last ')'.
bool read_stat(pid_t pid, char& state, pid_t& parent) {
    std::ifstream file{"/proc/" + std::to_string(pid) + "/stat"};
    std::string stat;
    if (!std::getline(file, stat)) {
        return false;
    }
    // The fields after COMM are laid out as ") S PPID ...", so the state letter sits two bytes
    // past the last ')' and the parent's pid starts four bytes past it; for "7 (a) b) S 1 ..." the
    // last ')' is the one before " S".
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) {
        return false;
    }
    state = stat[close + 2];
    // std::stol reads the leading digits of the parent's pid and stops at the space that follows
    // them.
    parent = static_cast<pid_t>(std::stol(stat.substr(close + 4)));
    return true;
}

}  // namespace

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    std::error_code error;
    // With the error_code form, a /proc that cannot be opened gives an iterator with no entries,
    // so the result is then empty rather than an exception.
    for (const auto& entry : std::filesystem::directory_iterator{"/proc", error}) {
        const std::string name = entry.path().filename().string();
        // Only entries whose names are all digits are processes; names such as "self" are skipped.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const auto pid = static_cast<pid_t>(std::stol(name));
        char state = 0;
        pid_t ppid = 0;
        // A process can end between listing /proc and reading its stat file; read_stat then fails
        // and the pid is skipped.
        if (read_stat(pid, state, ppid) && ppid == parent) {
            children.push_back(pid);
        }
    }
    return children;
}

char state_of(pid_t pid) {
    char state = 0;
    pid_t parent = 0;
    return read_stat(pid, state, parent) ? state : '\0';
}

bool alive(pid_t pid) {
    char state = state_of(pid);
    // Zombies ('Z') and dead processes ('X') count as ended, and so does a missing stat file
    // ('\0').
    return state != '\0' && state != 'Z' && state != 'X';
}

}  // namespace forkkit::testing
