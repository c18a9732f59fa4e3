// SPDX-License-Identifier: MIT
#include "runs/run.hpp"

#include "backends/backends.hpp"

namespace forkkit::trace {

std::unique_ptr<Session> open_session(const Options& options) {
    const Backend& backend = options.backend != nullptr ? *options.backend : default_backend();
    return backend.open(options);
}

Result run(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty()) {
        throw StartError{StartFailure::not_found, "no command given"};
    }
    return open_session(options)->run(argv, options);
}

Result attach(const std::vector<pid_t>& pids, bool tree, const Options& options,
              const std::function<void(pid_t, int)>& refused) {
    return open_session(options)->attach(pids, tree, options, refused);
}

Result watch_machine(const Options& options) {
    return open_session(options)->watch_machine(options);
}

}  // namespace forkkit::trace
