// SPDX-License-Identifier: MIT
#include "runs/run.hpp"

#include "backends/backends.hpp"

namespace forkkit::runs {

std::unique_ptr<session::Session> open_session(const session::Options& options) {
    // A null Options::backend picks the default back end; opening either one may throw StartError
    // when it cannot be used here.
    const session::Backend& backend =
        options.backend != nullptr ? *options.backend : backends::default_backend();
    return backend.open(options);
}

session::Result run(const std::vector<std::string>& argv, const session::Options& options) {
    // An empty argv is refused before any back end is opened.
    if (argv.empty()) {
        throw session::StartError{session::StartFailure::not_found, "no command given"};
    }
    // The session lives only for this call and is destroyed once its result is returned.
    return open_session(options)->run(argv, options);
}

session::Result attach(const std::vector<pid_t>& pids, bool tree, const session::Options& options,
                       const std::function<void(pid_t, int)>& refused) {
    return open_session(options)->attach(pids, tree, options, refused);
}

session::Result watch_machine(const session::Options& options) {
    return open_session(options)->watch_machine(options);
}

}  // namespace forkkit::runs
