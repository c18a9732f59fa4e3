// SPDX-License-Identifier: MIT
#include "cli/misuse.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <vector>

namespace forkkit::cli {
namespace {

// How many single-character edits (insert, delete, replace, or swap two
// neighbours) turn `a` into `b`.
std::size_t edits_between(std::string_view a, std::string_view b) {
    // d[i][j] holds the edits that turn the first i characters of a into the first j of b, the
    // optimal string alignment form of Damerau–Levenshtein distance.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        // Turning a prefix into the empty string takes one deletion per character, and building a
        // prefix from the empty string takes one insertion each.
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The minimum of a deletion, an insertion, or a replacement, where the replacement
            // costs nothing when the two characters match.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // A swap of two neighbours counts as one edit, so "josn" is one edit from "json"
            // rather than two.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The one long option that a mistyped name is closest to, two edits away
// at most; none when none is, or when two are equally close.
std::optional<std::string> nearest_option(std::string_view name,
                                          const struct option* long_options) {
    std::optional<std::string> nearest;
    // Starting at 3 means only an option at most two edits away can become the nearest.
    std::size_t best = 3;
    bool tie = false;
    for (const struct option* known = long_options; known->name != nullptr; ++known) {
        const std::size_t edits = edits_between(name, known->name);
        if (edits < best) {
            best = edits;
            nearest = known->name;
            tie = false;
        } else if (edits == best) {
            // An equal count marks a tie even against an earlier best; an option that is strictly
            // closer later clears the tie again.
            tie = true;
        }
    }
    // A name shorter than two characters gets no suggestion, even when it has a single closest
    // option.
    return tie || name.size() < 2 ? std::nullopt : nearest;
}

}  // namespace

int usage_error(const std::string& message) {
    std::fprintf(stderr, "forktree: %s\nTry 'forktree --help' for more information.\n",
                 message.c_str());
    return 2;
}

std::string bad_rule(std::string_view text) {
    const auto colon = text.find(':');
    const std::string_view call = text.substr(0, colon);
    // With no colon, the whole text is taken as the call and the position is empty.
    const std::string_view position = colon == std::string_view::npos ? "" : text.substr(colon + 1);
    // The digit check followed by the only-zeros check matches just an all-zero count, so "fork:0"
    // or "exec:00" gets the counts-from-1 message, while "fork:x" or "spawn:1" gets the general
    // one.
    if ((call == "fork" || call == "exec") && !position.empty() &&
        position.find_first_not_of("0123456789") == std::string_view::npos &&
        position.find_first_not_of('0') == std::string_view::npos) {
        return "bad rule '" + std::string{text} + "': N counts calls from 1";
    }
    return "bad rule '" + std::string{text} + "': expected fork:N, exec:N, fork:all or exec:all";
}

std::string bad_option(const std::string& given, int option, const struct option* long_options) {
    if (!given.starts_with("--")) {
        return std::string{"invalid option -- '"} + static_cast<char>(option) + "'";
    }
    // The name runs from after "--" up to any "=", so "--json=1" gives "json"; with no "=", find
    // returns npos, and substr takes the rest of the word.
    const std::string name = given.substr(2, given.find('=') - 2);
    for (const struct option* known = long_options; known->name != nullptr; ++known) {
        // When a no-argument option is given a value, getopt_long puts that option's value in
        // optopt, while an unknown option leaves it 0; the prefix match covers an abbreviated name
        // such as "--jso=x".
        if (known->val == option && option != 0 && known->has_arg == no_argument &&
            std::string_view{known->name}.starts_with(name)) {
            return "option '--" + std::string{known->name} + "' doesn't allow an argument";
        }
    }
    std::string said = "unrecognized option '" + given + "'";
    if (const auto near = nearest_option(name, long_options)) {
        said += " (did you mean --" + *near + "?)";
    }
    return said;
}

}  // namespace forkkit::cli
