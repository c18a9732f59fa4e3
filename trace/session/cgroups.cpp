// SPDX-License-Identifier: MIT
#include "session/cgroups.hpp"

#include <array>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace forkkit::session {
namespace {

// The kernel's type of a handle of a kernfs file, which a cgroup's is; its
// eight bytes are the id.
constexpr int kernfs_handle = 0xfe;  // FILEID_KERNFS

}  // namespace

CgroupPaths::CgroupPaths(std::string root)
    : root_{std::move(root)}, root_fd_{::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)} {}

std::string CgroupPaths::operator()(std::uint64_t id) {
    if (const auto known = known_.find(id); known != known_.end()) {
        return known->second;
    }
    if (!root_fd_.valid()) {
        return {};
    }
    // A handle is its header, then its bytes.
    alignas(file_handle) std::array<unsigned char, sizeof(file_handle) + sizeof id> bytes{};
    auto* handle = reinterpret_cast<file_handle*>(bytes.data());  // NOLINT: the kernel's layout
    handle->handle_bytes = sizeof id;
    handle->handle_type = kernfs_handle;
    std::memcpy(bytes.data() + sizeof(file_handle), &id, sizeof id);
    const Fd folder{
        ::open_by_handle_at(root_fd_.get(), handle, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!folder.valid()) {
        return {};
    }
    std::array<char, 4096> link{};
    const std::string self = "/proc/self/fd/" + std::to_string(folder.get());
    const ssize_t size = ::readlink(self.c_str(), link.data(), link.size());
    if (size <= 0 || static_cast<std::size_t>(size) == link.size()) {
        return {};
    }
    std::string path{link.data(), static_cast<std::size_t>(size)};
    if (path == root_) {
        path = "/";
    } else if (path.starts_with(root_ + "/")) {
        path.erase(0, root_.size());
    } else {
        return {};  // outside the hierarchy this process sees
    }
    constexpr std::size_t most_known = 4096;
    if (known_.size() == most_known) {
        known_.clear();
    }
    known_.emplace(id, path);
    return path;
}

}  // namespace forkkit::session
