// SPDX-License-Identifier: MIT
#include "session/faults.hpp"

#include <cerrno>
#include <charconv>

namespace forkkit::session {

// Splits at the first colon only, so "fork:1:2" reaches from_chars with "1:2" and is refused;
// "all" gives nth 0, which failing_rule takes as every call.
std::optional<FaultRule> parse_rule(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    FaultRule rule;
    std::string_view call = text.substr(0, colon);
    if (call == "fork") {
        rule.call = Call::fork;
    } else if (call == "exec") {
        rule.call = Call::exec;
    } else {
        return std::nullopt;
    }
    std::string_view position = text.substr(colon + 1);
    if (position == "all") {
        rule.nth = 0;
        return rule;
    }
    const char* end = position.data() + position.size();
    auto [ptr, ec] = std::from_chars(position.data(), end, rule.nth);
    // The number must fill the whole position and be at least 1, so "fork:", "fork:2x", "fork:0"
    // and "fork:-1" are all refused, as is one too large for an int.
    if (ec != std::errc{} || ptr != end || rule.nth < 1) {
        return std::nullopt;
    }
    return rule;
}

std::string to_string(const FaultRule& rule) {
    std::string text = rule.call == Call::fork ? "fork:" : "exec:";
    return text + (rule.nth == 0 ? std::string{"all"} : std::to_string(rule.nth));
}

// Rules are tried in their order and the first match wins: for count 3 with fork:2 then fork:all,
// fork:all is returned.
std::optional<FaultRule> failing_rule(std::span<const FaultRule> rules, Call call, int count) {
    for (const FaultRule& rule : rules) {
        if (rule.call == call && (rule.nth == 0 || rule.nth == count)) {
            return rule;
        }
    }
    return std::nullopt;
}

bool fails(std::span<const FaultRule> rules, Call call, int count) {
    return failing_rule(rules, call, count).has_value();
}

int injected_errno(Call call) {
    return call == Call::fork ? EAGAIN : ENOENT;
}

}  // namespace forkkit::session
