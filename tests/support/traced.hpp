// SPDX-License-Identifier: MIT
// Runs a program under the tracer, through the same stream set-up as run():
// returns what it wrote, how it ended, and the record of every process.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "backends/backends.hpp"
#include "record/record.hpp"
#include "run.hpp"
#include "runs/run.hpp"
#include "session/faults.hpp"
#include "workloads.hpp"

namespace forkkit::testing {

// The back ends under test, from their registry.
namespace tested {
inline const session::Backend* const ptrace = backends::find_backend("ptrace");
inline const session::Backend* const bpf = backends::find_backend("bpf");
}  // namespace tested

struct Traced {
    Outcome outcome;
    record::Record record;
};

struct TraceSetup {
    std::vector<session::FaultRule> faults{};
    bool calls = false;        // record waits and writes
    bool environment = false;  // record each exec's environment changes
    bool files = false;        // record what each process did to files
    std::filesystem::path cwd{};
    // Runs in the child after its streams are attached, before exec; it may
    // make only async-signal-safe calls.
    std::function<void()> before_exec{};
    const session::Backend* backend = tested::ptrace;
};

Traced run_traced(const std::vector<std::string>& argv, Sink sink, const TraceSetup& setup = {});

// Why the BPF back end cannot be used here, as forktree says it; none when
// it can. Found once, by a run of /bin/true.
std::optional<std::string> bpf_unusable();

#define SKIP_WITHOUT_BPF()                                  \
    do {                                                    \
        if (auto why = bpf_unusable()) {                    \
            GTEST_SKIP() << "BPF cannot be used: " << *why; \
        }                                                   \
    } while (false)

// A suite run under each back end: its tests are TEST_P, GetParam() the back
// end; under bpf each skips, and says why, where BPF cannot be used.
class EachBackend : public ::testing::TestWithParam<const session::Backend*> {
protected:
    void SetUp() override {
        if (GetParam() == tested::bpf) {
            SKIP_WITHOUT_BPF();
        }
    }
};

// The back ends, and their names in a parametrised test's name.
inline const session::Backend* const each_backend[] = {tested::ptrace, tested::bpf};
std::string backend_name(const ::testing::TestParamInfo<const session::Backend*>& info);

// A workload under a back end, and its name in a parametrised test's name:
// the workload's label, then the back end's.
using WorkloadUnder = std::tuple<Workload, const session::Backend*>;
std::string workload_under_name(const ::testing::TestParamInfo<WorkloadUnder>& info);

}  // namespace forkkit::testing
