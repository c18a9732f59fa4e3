// SPDX-License-Identifier: MIT
#include "record/files.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

namespace forkkit::record {
namespace {

// Both lookups below walk this table in order; a FileCall value missing from it is named "open" by
// file_call_name.
constexpr std::array<std::pair<FileCall, std::string_view>, 10> call_names{{
    {FileCall::open, "open"},
    {FileCall::openat, "openat"},
    {FileCall::openat2, "openat2"},
    {FileCall::creat, "creat"},
    {FileCall::rename, "rename"},
    {FileCall::renameat, "renameat"},
    {FileCall::renameat2, "renameat2"},
    {FileCall::unlink, "unlink"},
    {FileCall::unlinkat, "unlinkat"},
    {FileCall::rmdir, "rmdir"},
}};

// Access::none has no entry, so access_name gives none for it and no name reads back as it.
constexpr std::array<std::pair<Access, std::string_view>, 3> access_names{{
    {Access::read, "read"},
    {Access::write, "write"},
    {Access::read_write, "read-write"},
}};

// errno values run below this on every Linux ABI.
constexpr int errno_limit = 4096;

}  // namespace

// places_ holds views into paths_, so a copied map would point into `other`'s strings; it is
// rebuilt from this object's own copies instead, each path keeping its index.
FilePaths::FilePaths(const FilePaths& other) : paths_{other.paths_} {
    places_.reserve(paths_.size());
    for (std::size_t i = 0; i < paths_.size(); ++i) {
        places_.emplace(paths_[i], static_cast<PathIndex>(i));
    }
}

// Copying first and then moving in leaves this table as it was if the copy throws.
FilePaths& FilePaths::operator=(const FilePaths& other) {
    if (this != &other) {
        FilePaths copy{other};
        *this = std::move(copy);
    }
    return *this;
}

// A known path gives back its existing index, so each path is stored once; adding "/a", "/b" and
// then "/a" again gives 0, 1 and 0.
PathIndex FilePaths::add(std::string_view path) {
    if (const auto found = places_.find(path); found != places_.end()) {
        return found->second;
    }
    const auto index = static_cast<PathIndex>(paths_.size());
    // The key is a view of the string now held in the deque, not of `path`, which may not outlive
    // the call; a deque's emplace_back does not move its earlier strings, so older keys stay
    // valid.
    places_.emplace(paths_.emplace_back(path), index);
    return index;
}

std::optional<PathIndex> FilePaths::find(std::string_view path) const {
    if (const auto found = places_.find(path); found != places_.end()) {
        return found->second;
    }
    return std::nullopt;
}

std::string_view file_call_name(FileCall call) {
    for (const auto& [each, name] : call_names) {
        if (each == call) {
            return name;
        }
    }
    return "open";
}

std::optional<FileCall> file_call_named(std::string_view name) {
    for (const auto& [call, each] : call_names) {
        if (each == name) {
            return call;
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> access_name(Access access) {
    for (const auto& [each, name] : access_names) {
        if (each == access) {
            return name;
        }
    }
    return std::nullopt;
}

std::optional<Access> access_named(std::string_view name) {
    for (const auto& [access, each] : access_names) {
        if (each == name) {
            return access;
        }
    }
    return std::nullopt;
}

// Only numbers from 1 to errno_limit − 1 are passed to strerrorname_np; zero, negatives, larger
// numbers and unnamed ones become "E" and the decimal, so 1234 gives "E1234".
std::string error_name(int error) {
    const char* name = error > 0 && error < errno_limit ? strerrorname_np(error) : nullptr;
    return name != nullptr ? std::string{name} : "E" + std::to_string(error);
}

std::optional<int> error_named(std::string_view name) {
    if (!name.starts_with('E')) {
        return std::nullopt;
    }
    // Built on the first call, from every number below errno_limit that has a name, so later name
    // lookups are hashed.
    static const std::unordered_map<std::string_view, int> numbers = [] {
        std::unordered_map<std::string_view, int> all;
        for (int error = 1; error < errno_limit; ++error) {
            if (const char* each = strerrorname_np(error); each != nullptr) {
                all.emplace(each, error);
            }
        }
        return all;
    }();
    if (const auto found = numbers.find(name); found != numbers.end()) {
        return found->second;
    }
    // A name not in the table is read as "E" followed only by decimal digits, the form error_name
    // writes: "E1234" gives 1234, while "E12x", "E+1" and "E0" give none.
    int number = 0;
    const std::string_view digits = name.substr(1);
    const auto [end, problem] =
        std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (problem == std::errc{} && end == digits.data() + digits.size() && number > 0) {
        return number;
    }
    return std::nullopt;
}

std::string absolute_path(std::string_view folder, std::string_view path) {
    std::vector<std::string_view> parts;
    auto take = [&parts](std::string_view text) {
        while (!text.empty()) {
            const std::size_t slash = text.find('/');
            const std::string_view part = text.substr(0, slash);
            text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1);
            // A ".." with nothing before it is dropped, so the path never climbs above the root:
            // "/../a" gives "/a".
            if (part == "..") {
                if (!parts.empty()) {
                    parts.pop_back();
                }
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
        }
    };
    // An absolute `path` ignores `folder`; folder "/home/u" with path "../x/./y" pushes home and
    // u, pops u, then pushes x and y, giving "/home/x/y".
    if (!path.starts_with('/')) {
        take(folder);
    }
    take(path);
    std::string absolute;
    for (const std::string_view part : parts) {
        absolute += '/';
        absolute += part;
    }
    return absolute.empty() ? "/" : absolute;
}

}  // namespace forkkit::record
