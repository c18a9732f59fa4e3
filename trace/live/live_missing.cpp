// SPDX-License-Identifier: MIT
// The live view of a build without ncursesw or libvterm.
#include "live/live.hpp"

namespace forkkit::live {
namespace {

[[noreturn]] void missing() {
    throw LiveError{
        "--live: this forktree was built without its live view (ncursesw or libvterm was "
        "missing)"};
}

}  // namespace

struct Watch::State {};

bool built() {
    return false;
}

Watch::Watch(BuilderSettings /*settings*/, bool /*command*/, bool /*watching*/, Steps /*steps*/) {
    missing();
}

Watch::~Watch() = default;

int Watch::command_terminal() const {
    return -1;
}

std::optional<Stepping> Watch::stepping() {
    return std::nullopt;
}

void Watch::take(const event::Event& /*event*/) {}

std::optional<int> Watch::ended(bool /*interrupted*/) {
    return std::nullopt;
}

std::optional<int> play(BuilderSettings /*settings*/, std::vector<event::Event>&& /*events*/) {
    missing();
}

}  // namespace forkkit::live
