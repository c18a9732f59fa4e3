// SPDX-License-Identifier: MIT
// The BPF back end of a build without clang, bpftool or libbpf.
#include "bpf_backend.hpp"

namespace forkkit::trace::bpf {
namespace {

[[noreturn]] void missing() {
    throw StartError{StartFailure::backend_unavailable,
                     "--backend bpf: this forktree was built without its BPF back end (clang, "
                     "bpftool or libbpf was missing)"};
}

}  // namespace

Result run(const std::vector<std::string>& /*argv*/, const Options& /*options*/) {
    missing();
}

class Session::Loaded {};

Session::Session(const Options& /*options*/) {
    missing();
}

Session::~Session() = default;

Result Session::run(const std::vector<std::string>& /*argv*/, const Options& /*options*/) {
    missing();
}

Result attach(const std::vector<pid_t>& /*pids*/, bool /*tree*/, const Options& /*options*/,
              const std::function<void(pid_t, int)>& /*refused*/) {
    missing();
}

}  // namespace forkkit::trace::bpf
