// SPDX-License-Identifier: MIT
// Environments as --env compares them: by name, each with the value that
// getenv would find.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "record/record.hpp"

namespace forkkit::record {

using Environment = std::map<std::string, std::string, std::less<>>;

// The environment that a list of "NAME=value" entries gives, as getenv
// sees it: a name given twice keeps its first value; an entry with no "="
// is no variable, and is left out.
Environment environment_of(const std::vector<std::string>& entries);

// The names that `after` adds to `before`, those whose value it changes,
// and those it removes.
EnvironmentChange environment_change(const Environment& before, const Environment& after);

// This process's own environment, which a command it starts begins with.
Environment own_environment();

}  // namespace forkkit::record
