// SPDX-License-Identifier: MIT
// Which of forktree's options go together: the rules that the command line
// checks once every option is read, each refusal in one line.
#pragma once

#include <optional>
#include <string>

#include "cli/arguments.hpp"

namespace forkkit::cli {

// Why the options of a run, a watch or --runs do not go together, if they
// do not: what each mode excludes, and what the back end cannot do.
std::optional<std::string> run_misuse(const Arguments& arguments);

// Why the views asked for cannot be written in one place, if they cannot.
std::optional<std::string> views_clash(const Arguments& arguments);

// Which two outputs name one file, if two do.
std::optional<std::string> same_file_twice(const Arguments& arguments);

}  // namespace forkkit::cli
