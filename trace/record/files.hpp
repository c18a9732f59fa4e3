// SPDX-License-Identifier: MIT
// What a process did to files, as --files records it: each open, creation,
// rename and removal, by absolute path. Paths are kept once each in the
// record's table, and a use names its path by its place there, so that a
// build's hundreds of thousands of uses stay small.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace forkkit::record {

// The system call that used a file.
enum class FileCall : std::uint8_t {
    open,
    openat,
    openat2,
    creat,
    rename,
    renameat,
    renameat2,
    unlink,
    unlinkat,
    rmdir,
};

// How an open asked to use its file; `none` for a rename or a removal.
enum class Access : std::uint8_t { none, read, write, read_write };

// A place in the record's table of paths.
using PathIndex = std::uint32_t;
inline constexpr PathIndex no_path = UINT32_MAX;

// One use of a file by a process, at its call's entry.
struct FileUse {
    std::int64_t ns = 0;
    PathIndex path = no_path;
    PathIndex to = no_path;  // a rename's new path
    FileCall call = FileCall::open;
    Access access = Access::none;
    bool created = false;    // the open made the file
    bool truncated = false;  // the open emptied a file that was there
    // An O_TMPFILE open: `path` is the folder, and the file has no name.
    bool unnamed = false;
    int error = 0;  // the errno it failed with; 0 when it worked

    bool operator==(const FileUse&) const = default;
};

// Every path that the record's uses name, each once. References to the
// paths stay valid as it grows.
class FilePaths {
public:
    FilePaths() = default;
    FilePaths(const FilePaths& other);
    FilePaths& operator=(const FilePaths& other);
    FilePaths(FilePaths&&) noexcept = default;
    FilePaths& operator=(FilePaths&&) noexcept = default;
    ~FilePaths() = default;

    // The place of `path`, which is added when it is new.
    PathIndex add(std::string_view path);
    // The place of `path`, if the table holds it.
    [[nodiscard]] std::optional<PathIndex> find(std::string_view path) const;
    [[nodiscard]] const std::string& operator[](PathIndex index) const { return paths_[index]; }
    [[nodiscard]] std::size_t size() const { return paths_.size(); }

    bool operator==(const FilePaths& other) const { return paths_ == other.paths_; }

private:
    std::deque<std::string> paths_;
    std::unordered_map<std::string_view, PathIndex> places_;
};

// The names the record's JSON and the event stream give.
std::string_view file_call_name(FileCall call);
std::optional<FileCall> file_call_named(std::string_view name);
// "read", "write", "read-write"; none for `none`.
std::optional<std::string_view> access_name(Access access);
std::optional<Access> access_named(std::string_view name);

// An errno's name ("ENOENT"), and back; an unknown number is written as
// itself ("E1234").
std::string error_name(int error);
std::optional<int> error_named(std::string_view name);

// `path` made absolute against `folder` (itself absolute), with "." and
// empty parts taken out and ".." taking the part before it: as a name is
// looked up, but for symbolic links, which only the kernel can follow.
std::string absolute_path(std::string_view folder, std::string_view path);

}  // namespace forkkit::record
