// SPDX-License-Identifier: MIT
// What a program starts with, read at its exec stop from the stack the
// kernel has just laid out for it: at the stack pointer its argument count,
// then the addresses of its arguments and of its environment's entries,
// each list ended by a null, then its auxiliary vector; above them, the
// strings themselves, with last of all the path the program was run by
// (AT_EXECFN). One read of the stack gives all of it, where /proc would
// take a file for each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace forkkit::ptrace {

struct StartingStack {
    std::vector<std::string> argv;
    std::vector<std::string> environment;
    std::string execfn;
};

// The starting stack of `bytes`, read from `base` (the stack pointer), in a
// machine of `word`-byte words: none where the bytes end before its layout
// does, or where a string it points to does not lie whole within them.
std::optional<StartingStack> parse_starting_stack(std::string_view bytes, std::uint64_t base,
                                                  std::size_t word);

// The starting stack of task `tid`, stopped at its exec, whose stack
// pointer is `stack_pointer` in ABI `arch`: one read of its memory where its
// strings lie near its pointers, as they do unless its environment is
// large, else two. The environment is left empty unless `environment`
// asks for it. None where the stack cannot be read so.
std::optional<StartingStack> read_starting_stack(pid_t tid, std::uint32_t arch,
                                                 std::uint64_t stack_pointer, bool environment);

}  // namespace forkkit::ptrace
