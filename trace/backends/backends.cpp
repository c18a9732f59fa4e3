// SPDX-License-Identifier: MIT
#include "backends/backends.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <utility>

#include "bpf/session.hpp"
#include "ptrace/session.hpp"

namespace forkkit::backends {
namespace {

// Builds, at compile time, a table of reasons indexed by capability. A capability not listed keeps
// an empty string_view, and one listed twice keeps the last reason given.
constexpr std::array<std::string_view, session::capability_count> cannot(
    std::initializer_list<std::pair<session::Capability, std::string_view>> reasons) {
    std::array<std::string_view, session::capability_count> table{};
    for (const auto& [capability, why] : reasons) {
        table[static_cast<std::size_t>(capability)] = why;
    }
    return table;
}

constexpr session::Backend ptrace_entry{
    .name = "ptrace",
    .title = "ptrace",
    .described = "the default, which needs no privilege",
    .unusable = "ptrace is not permitted",
    .cannot = cannot(
        {{session::Capability::machine, "ptrace follows only what it starts or attaches to"}}),
    .open = ptrace::open,
    .why_refused = ptrace::why_refused,
};

// why_refused is left null here, so callers must check it before calling.
constexpr session::Backend bpf_entry{
    .name = "bpf",
    .title = "BPF",
    .described =
        "programs in the kernel that cost COMMAND almost nothing and stop nothing, "
        "which need root (or CAP_BPF and CAP_PERFMON) and cannot --fail",
    .unusable = "BPF cannot be used",
    .cannot =
        cannot({{session::Capability::step, "BPF programs see processes but cannot hold them"},
                {session::Capability::faults, "BPF programs see calls but cannot make them fail"}}),
    .open = bpf::open,
    .why_refused = nullptr,
};

// The order here is what callers see: default_backend takes the front entry, and first_able,
// joined and all_names report back ends in this order.
constexpr std::array<const session::Backend*, 2> registry{&ptrace_entry, &bpf_entry};

// Applies part to each back end that can do the capability and joins the results with " or ". If
// two back ends can, the result is "ptrace or bpf"; if none can, it is an empty string.
template <typename Part>
std::string joined(session::Capability capability, Part part) {
    std::string text;
    for (const session::Backend* backend : registry) {
        if (backend->can(capability)) {
            text += (text.empty() ? "" : " or ") + std::string{part(*backend)};
        }
    }
    return text;
}

}  // namespace

std::span<const session::Backend* const> backends() {
    return registry;
}

const session::Backend& default_backend() {
    return *registry.front();
}

// Matches the name exactly and returns null when no entry has it.
const session::Backend* find_backend(std::string_view name) {
    for (const session::Backend* backend : registry) {
        if (backend->name == name) {
            return backend;
        }
    }
    return nullptr;
}

// Returns null when no back end can do the capability, so callers must handle null.
const session::Backend* first_able(session::Capability capability) {
    for (const session::Backend* backend : registry) {
        if (backend->can(capability)) {
            return backend;
        }
    }
    return nullptr;
}

std::string able_names(session::Capability capability) {
    return joined(capability, [](const session::Backend& backend) { return backend.name; });
}

std::string able_titles(session::Capability capability) {
    return joined(capability, [](const session::Backend& backend) { return backend.title; });
}

// With between ", ", the result is "ptrace, bpf".
std::string all_names(std::string_view between) {
    std::string text;
    for (const session::Backend* backend : registry) {
        text += (text.empty() ? "" : std::string{between}) + std::string{backend->name};
    }
    return text;
}

// Checks needs in their given order and reports only the first one the back end cannot meet; later
// needs are not examined.
std::optional<std::string> refusal(const session::Backend& backend, std::span<const Need> needs) {
    for (const Need& need : needs) {
        if (!backend.can(need.capability)) {
            const std::string able = able_names(need.capability);
            // When no back end at all can do the capability, the " needs --backend" part is left
            // out, giving "option: reason".
            return std::string{need.option} + (able.empty() ? "" : " needs --backend " + able) +
                   ": " + std::string{backend.cannot[static_cast<std::size_t>(need.capability)]};
        }
    }
    return std::nullopt;
}

}  // namespace forkkit::backends
