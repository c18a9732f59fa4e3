// SPDX-License-Identifier: MIT
// An argument vector as execve and execv want it: pointers into the given
// strings, ending with a null pointer. The strings must outlive it.
#pragma once

#include <string>
#include <vector>

namespace forkkit {

inline std::vector<char*> exec_argv(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

}  // namespace forkkit
