// SPDX-License-Identifier: MIT
// The ptrace back end: follows a command, or processes already running, by
// stopping each of their tasks at the events and calls the record needs. It
// needs no privilege beyond being allowed to trace them, and loads nothing,
// so a session costs nothing to open.
#pragma once

#include <memory>

#include "session/session.hpp"

namespace forkkit::trace::ptrace {

std::unique_ptr<Session> open();

}  // namespace forkkit::trace::ptrace
