// SPDX-License-Identifier: MIT
// Every test in this program needs ptrace. Where it is refused (a seccomp
// profile, Yama, a debugger already attached), the whole program skips
// with the reason instead of failing test by test.
#include <gtest/gtest.h>

#include "runs/run.hpp"

namespace forkkit::testing {
namespace {

class PtraceAvailable : public ::testing::Environment {
public:
    void SetUp() override {
        try {
            runs::run({"/bin/true"});
        } catch (const session::StartError& error) {
            GTEST_SKIP() << "ptrace cannot be used here: " << error.what();
        }
    }
};

[[maybe_unused]] ::testing::Environment* const ptrace_available =
    ::testing::AddGlobalTestEnvironment(new PtraceAvailable);

}  // namespace
}  // namespace forkkit::testing
