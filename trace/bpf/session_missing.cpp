// SPDX-License-Identifier: MIT
// The BPF back end of a build without clang, bpftool or libbpf.
#include "bpf/session.hpp"

#include "session/launch.hpp"

namespace forkkit::bpf {
namespace {

[[noreturn]] void missing() {
    throw StartError{StartFailure::backend_unavailable,
                     "--backend bpf: this forktree was built without its BPF back end (clang, "
                     "bpftool or libbpf was missing)"};
}

}  // namespace

std::unique_ptr<Session> open(const Options& /*options*/) {
    missing();
}

}  // namespace forkkit::bpf
