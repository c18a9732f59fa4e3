// SPDX-License-Identifier: MIT
// What forktree says of a command line it cannot take, in GNU's words where
// GNU tools have some.
#pragma once

#include <getopt.h>
#include <string>
#include <string_view>

namespace forkkit::cli {

// As GNU tools do: what is wrong, then where to read more; no usage block.
int usage_error(const std::string& message);

// Why a rule does not parse, in words.
std::string bad_rule(std::string_view text);

// GNU's words for an option that getopt_long refused: `given` is the word
// as written, `option` what getopt_long set optopt to.
std::string bad_option(const std::string& given, int option, const struct option* long_options);

}  // namespace forkkit::cli
