// SPDX-License-Identifier: MIT
#include "describe.hpp"

#include <cstdio>
#include <cstring>

namespace forkkit::trace {

std::string how_it_ended(const Process& process) {
    if (process.killed_by_forktree) {
        return "killed by forktree";
    }
    if (process.exit_status) {
        return "exited " + std::to_string(*process.exit_status);
    }
    if (process.signal) {
        return "killed by " + signal_name(*process.signal);
    }
    return "did not end";
}

std::string visible(std::string_view line) {
    std::string shown;
    for (char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            shown += "\\\\";
        } else if (byte < 0x20 || byte == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape,
                          c == '\n'   ? "\\n"
                          : c == '\r' ? "\\r"
                          : c == '\t' ? "\\t"
                                      : "\\x%02x",
                          byte);
            shown += escape;
        } else {
            shown += c;
        }
    }
    return shown;
}

std::string signal_name(int signal) {
    if (const char* abbreviation = sigabbrev_np(signal)) {
        return std::string{"SIG"} + abbreviation;
    }
    return "signal " + std::to_string(signal);
}

std::string process_name(const Process& process) {
    return visible(program_name(process)) + " " + std::to_string(process.pid);
}

}  // namespace forkkit::trace
