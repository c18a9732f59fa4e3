// SPDX-License-Identifier: MIT
// The kernel's types that forktree's BPF programs read, kept apart. libbpf
// relocates the programs' reads of the kernel's structures by the kernel's
// BTF, 5 MB whose parsing took most of a load. bpftool makes a copy that
// holds only the types and fields the programs read, a few KB, once for
// each kernel and build of the programs; it is kept in a cache folder and
// handed to libbpf instead. A copy that is damaged or made for something
// else is never used: libbpf then reads the kernel's own, slower, as it does
// until a copy is made.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace forkkit::bpf {

class KernelTypes {
public:
    // The copy for the programs whose object file holds `object`, on the
    // running kernel, kept in `folder`.
    KernelTypes(std::filesystem::path folder, std::string_view object);

    // $XDG_CACHE_HOME/forkkit, or ~/.cache/forkkit; none without a home.
    static std::optional<std::filesystem::path> default_folder();

    // The copy, checked whole; none when there is none, or the folder is
    // not this user's alone. A damaged copy is removed.
    [[nodiscard]] std::optional<std::filesystem::path> find() const;

    // Makes the copy where bpftool is installed, in place of any other:
    // a run of bpftool, which takes a tenth of a second or two.
    [[nodiscard]] std::optional<std::filesystem::path> make() const;

    // Removes a copy that libbpf could not use.
    static void forget(const std::filesystem::path& copy);

    // The name under which a copy holding `content` is kept: the kernel,
    // the programs and the content, each by its mark.
    [[nodiscard]] std::string file_name(std::string_view content) const;

    // A mark of some bytes, in hexadecimal: the same bytes, the same mark,
    // in one build of forktree. Another build that marks them otherwise only
    // makes its copy again.
    static std::string mark(std::string_view bytes);

private:
    std::filesystem::path folder_;
    std::string_view object_;
    std::string key_;  // the kernel's and the programs' marks
};

}  // namespace forkkit::bpf
