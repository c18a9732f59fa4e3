// Runs a program under the tracer, through the same stream set-up as run():
// returns what it wrote, how it ended, and the record of every process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "faults.hpp"
#include "record.hpp"
#include "run.hpp"

namespace forkkit::testing {

struct Traced {
    Outcome outcome;
    trace::Record record;
};

Traced run_traced(const std::vector<std::string>& argv, Sink sink,
                  const std::vector<trace::FaultRule>& faults = {},
                  const std::filesystem::path& cwd = {});

}  // namespace forkkit::testing
