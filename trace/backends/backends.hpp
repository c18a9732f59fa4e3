// SPDX-License-Identifier: MIT
// The registry of back ends, the one place that names them: what each can
// do, why it cannot do the rest, and how it is opened. The command line,
// its help and its completion take the back ends from here, and check a
// request against them with refusal().
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "session/backend.hpp"

namespace forkkit::backends {

// Every back end, the default first.
std::span<const session::Backend* const> backends();
const session::Backend& default_backend();

// The back end called `name`, if there is one.
const session::Backend* find_backend(std::string_view name);

// The first back end that can, for a request that names none.
const session::Backend* first_able(session::Capability capability);

// The back ends that can, as a sentence lists them: by `name` (for
// "--backend X") or by `title`, joined with " or ".
std::string able_names(session::Capability capability);
std::string able_titles(session::Capability capability);

// Every back end's name, joined with `between`: "ptrace or bpf".
std::string all_names(std::string_view between);

// What a request asks for, and the option that asks it.
struct Need {
    session::Capability capability;
    std::string_view option;
};

// Why `backend` cannot do what the request needs, for the first need it
// cannot meet, in one line: "--step needs --backend ptrace: BPF programs
// see processes but cannot hold them"; none when it can do them all.
std::optional<std::string> refusal(const session::Backend& backend, std::span<const Need> needs);

}  // namespace forkkit::backends
