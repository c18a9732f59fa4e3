// SPDX-License-Identifier: MIT
#include "record/environment.hpp"

#include <unistd.h>

namespace forkkit::record {

Environment environment_of(const std::vector<std::string>& entries) {
    Environment environment;
    for (const std::string& entry : entries) {
        // An entry with no "=" names no variable that getenv could find.
        if (const auto equals = entry.find('='); equals != std::string::npos) {
            // try_emplace leaves a name already present untouched, so "A=1" then "A=2" gives A=1.
            // Splitting at the first "=" keeps any later one in the value: "A=b=c" gives A with
            // value "b=c".
            environment.try_emplace(entry.substr(0, equals), entry.substr(equals + 1));
        }
    }
    return environment;
}

EnvironmentChange environment_change(const Environment& before, const Environment& after) {
    EnvironmentChange change;
    // Both in the order of names: one walk through the two together.
    auto old_entry = before.begin();
    auto new_entry = after.begin();
    // The loop runs until both maps are used up. A name only in `before` is removed, one only in
    // `after` is added, and one in both with differing values is changed. For example, before
    // {A=1, B=2} and after {B=3, C=4} give A removed, B changed to 3 and C added.
    while (old_entry != before.end() || new_entry != after.end()) {
        if (new_entry == after.end() ||
            (old_entry != before.end() && old_entry->first < new_entry->first)) {
            change.removed.push_back(old_entry->first);
            ++old_entry;
        } else if (old_entry == before.end() || new_entry->first < old_entry->first) {
            change.added.emplace_back(new_entry->first, new_entry->second);
            ++new_entry;
        } else {
            if (old_entry->second != new_entry->second) {
                change.changed.emplace_back(new_entry->first, new_entry->second);
            }
            ++old_entry;
            ++new_entry;
        }
    }
    return change;
}

Environment own_environment() {
    std::vector<std::string> entries;
    // The walk stops at the null entry that ends `environ`, and takes nothing when `environ`
    // itself is null.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    return environment_of(entries);
}

}  // namespace forkkit::record
