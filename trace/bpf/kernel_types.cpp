// SPDX-License-Identifier: MIT
#include "bpf/kernel_types.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fd.hpp"
#include "session/procfs.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX leaves it undeclared

namespace forkkit::bpf {
namespace {

namespace fs = std::filesystem;

constexpr const char* kernel_btf = "/sys/kernel/btf/vmlinux";

std::string hex(std::string_view bytes) {
    std::string text;
    for (const char byte : bytes) {
        constexpr std::string_view digits = "0123456789abcdef";
        text += digits[static_cast<unsigned char>(byte) >> 4];
        text += digits[static_cast<unsigned char>(byte) & 15];
    }
    return text;
}

// The running kernel's build id, from the ELF notes it shows: each is a
// name size, a description size and a type, then the name and the
// description, each padded to four bytes.
std::string build_id() {
    using namespace std::string_view_literals;
    const std::string notes = session::procfs::read_file("/sys/kernel/notes");
    const auto padded = [](std::uint32_t size) {
        return (std::size_t{size} + 3) & ~std::size_t{3};
    };
    std::size_t at = 0;
    while (at + 12 <= notes.size()) {
        std::array<std::uint32_t, 3> header{};
        std::memcpy(header.data(), notes.data() + at, sizeof header);
        const auto [name_size, description_size, type] = header;
        const std::size_t name_at = at + 12;
        const std::size_t description_at = name_at + padded(name_size);
        const std::size_t next = description_at + padded(description_size);
        if (next > notes.size()) {
            break;
        }
        constexpr std::uint32_t gnu_build_id = 3;  // NT_GNU_BUILD_ID
        if (type == gnu_build_id &&
            std::string_view{notes}.substr(name_at, name_size) == "GNU\0"sv) {
            return hex(std::string_view{notes}.substr(description_at, description_size));
        }
        at = next;
    }
    return {};
}

// The running kernel: its build id, or its release and version where it
// has none; and the size of its BTF, which a kernel rebuilt under the same
// name changes.
std::string kernel_mark() {
    std::string id = build_id();
    if (id.empty()) {
        utsname names{};
        ::uname(&names);
        id = KernelTypes::mark(std::string{names.release} + " " + names.version);
    }
    struct stat types {};
    ::stat(kernel_btf, &types);
    return id + "-" + std::to_string(types.st_size);
}

bool owned_by_this_user(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && info.st_uid == ::geteuid();
}

// The folder, made where missing, in a cache folder of this user's (made
// too, where missing, in a folder of this user's): root run with another
// user's environment makes nothing in that user's home. It serves when it
// is a folder of this user's that no one else may write to, so that no one
// else can hand root a copy to use.
bool usable(const fs::path& folder) {
    const fs::path cache = folder.parent_path();
    if (::access(cache.c_str(), F_OK) != 0 && owned_by_this_user(cache.parent_path())) {
        ::mkdir(cache.c_str(), 0700);
    }
    if (!owned_by_this_user(cache)) {
        return false;
    }
    ::mkdir(folder.c_str(), 0700);
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A new file in a folder, removed with the object unless kept.
class TemporaryFile {
public:
    explicit TemporaryFile(const fs::path& pattern) : path_{pattern.string()} {
        fd_ = Fd{::mkstemp(path_.data())};
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd_.valid()) {
            ::unlink(path_.c_str());
        }
    }

    [[nodiscard]] bool valid() const { return fd_.valid(); }
    [[nodiscard]] const std::string& path() const { return path_; }

    [[nodiscard]] bool write(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Moves it to `to`, where it stays.
    [[nodiscard]] bool keep_as(const fs::path& to) {
        if (::rename(path_.c_str(), to.c_str()) != 0) {
            return false;
        }
        fd_.reset();
        return true;
    }

private:
    std::string path_;
    Fd fd_;
};

// Runs a program to its end, with nothing for its input and outputs and
// signals as they are by default; whether it ended with 0.
bool run_quietly(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));  // NOLINT: posix_spawn's signature
    }
    args.push_back(nullptr);
    pid_t child = 0;
    const int error =
        ::posix_spawn(&child, args.front(), &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        return false;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

KernelTypes::KernelTypes(std::filesystem::path folder, std::string_view object)
    : folder_{std::move(folder)},
      object_{object},
      key_{kernel_mark() + "-" + KernelTypes::mark(object)} {}

std::optional<std::filesystem::path> KernelTypes::default_folder() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') {
        return fs::path{cache} / "forktree";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return fs::path{home} / ".cache" / "forktree";
    }
    return std::nullopt;
}

std::string KernelTypes::mark(std::string_view bytes) {
    const std::uint64_t hash = std::hash<std::string_view>{}(bytes);
    std::array<char, sizeof hash> raw{};
    std::memcpy(raw.data(), &hash, sizeof hash);
    return hex({raw.data(), raw.size()});
}

std::string KernelTypes::file_name(std::string_view content) const {
    return key_ + "-" + mark(content) + ".btf";
}

void KernelTypes::forget(const std::filesystem::path& copy) {
    std::error_code ignored;
    fs::remove(copy, ignored);
}

std::optional<std::filesystem::path> KernelTypes::find() const {
    if (!usable(folder_)) {
        return std::nullopt;
    }
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator{folder_, error}) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(key_ + "-")) {
            continue;
        }
        const std::optional<std::string> content = session::procfs::read_whole(entry.path());
        if (content && name == file_name(*content)) {
            return entry.path();
        }
        forget(entry.path());  // damaged: made again
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> KernelTypes::make() const {
    if (!usable(folder_) || ::access(FORKKIT_BPFTOOL_PATH, X_OK) != 0) {
        return std::nullopt;
    }
    // bpftool reads the programs from a file, and writes the copy to
    // another, which is kept once it is whole.
    const TemporaryFile programs{folder_ / ".programs-XXXXXX"};
    TemporaryFile made{folder_ / ".types-XXXXXX"};
    if (!programs.valid() || !made.valid() || !programs.write(object_) ||
        !run_quietly({FORKKIT_BPFTOOL_PATH, "gen", "min_core_btf", kernel_btf, made.path(),
                      programs.path()})) {
        return std::nullopt;
    }
    const std::optional<std::string> content = session::procfs::read_whole(made.path());
    if (!content || content->empty()) {
        return std::nullopt;
    }
    const fs::path kept = folder_ / file_name(*content);
    if (!made.keep_as(kept)) {
        return std::nullopt;
    }
    // Copies for other kernels, or other builds of the programs, go.
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator{folder_, error}) {
        if (entry.path().extension() == ".btf" && entry.path() != kept) {
            forget(entry.path());
        }
    }
    return kept;
}

}  // namespace forkkit::bpf
