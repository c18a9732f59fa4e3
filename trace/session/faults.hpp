// SPDX-License-Identifier: MIT
// Fault rules: which process-creation or exec calls the tracer makes fail.
// "fork:2" fails the second process-creation call of every process,
// "exec:all" every exec call; each process counts its own calls from 1.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace forkkit::session {

enum class Call { fork, exec };

struct FaultRule {
    Call call = Call::fork;
    int nth = 0;  // 0 means every call

    bool operator==(const FaultRule&) const = default;
};

// Parses "fork:N", "exec:N", "fork:all" or "exec:all", N >= 1.
std::optional<FaultRule> parse_rule(std::string_view text);
std::string to_string(const FaultRule& rule);

// The first rule that makes the `count`th call of kind `call` in a process
// fail; none when it is to run.
std::optional<FaultRule> failing_rule(std::span<const FaultRule> rules, Call call, int count);

// Whether the `count`th call of kind `call` in a process is to fail.
bool fails(std::span<const FaultRule> rules, Call call, int count);

// The error that a failed call returns: EAGAIN for fork, as when the kernel
// is out of processes; ENOENT for exec, as when the program is missing.
int injected_errno(Call call);

}  // namespace forkkit::session
