// SPDX-License-Identifier: MIT
#include "traced.hpp"

#include <unistd.h>

#include "runs/run.hpp"

namespace forkkit::testing {

Traced run_traced(const std::vector<std::string>& argv, Sink sink, const TraceSetup& setup) {
    Traced traced;
    const std::string dir = setup.cwd.string();
    // capture() builds the streams and hands them to this launcher, which runs the program under
    // the tracer with options taken from `setup`; the tracer writes the program's output and
    // errors to the descriptors capture() reads.
    traced.outcome = capture(sink, [&](const ChildStreams& streams) {
        session::Options options;
        options.backend = setup.backend;
        options.interventions.faults = setup.faults;
        options.calls = setup.calls;
        options.environment = setup.environment;
        options.files = setup.files;
        options.stdout_fd = streams.out();
        options.stderr_fd = streams.err();
        // Runs in the forked child before exec: it attaches the streams, moves into `dir` or exits
        // with 126, then runs the test's own hook. It captures `streams`, `dir` and `setup` by
        // reference, which all outlive runs::run.
        options.before_exec = [&] {
            streams.attach();
            if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
                ::_exit(126);
            }
            if (setup.before_exec) {
                setup.before_exec();
            }
        };
        session::Result result = runs::run(argv, options);
        traced.record = std::move(result.record);
        // The first recorded process is reported as the one started; at(0) throws if the record
        // holds none.
        return Started{traced.record.processes.at(0).pid, result.status};
    });
    return traced;
}

std::optional<std::string> bpf_unusable() {
    // The static local is set up once, on the first call, and later calls return the same answer.
    // Only StartError counts as "unusable"; any other exception propagates, and the next call
    // tries again.
    static const std::optional<std::string> why = []() -> std::optional<std::string> {
        session::Options options;
        options.backend = tested::bpf;
        try {
            runs::run({"/bin/true"}, options);
        } catch (const session::StartError& error) {
            return error.what();
        }
        return std::nullopt;
    }();
    return why;
}

std::string backend_name(const ::testing::TestParamInfo<const session::Backend*>& info) {
    return std::string{info.param->name};
}

std::string workload_under_name(const ::testing::TestParamInfo<WorkloadUnder>& info) {
    // The name is "<label>_<back end's name>"; the parameter's index is passed on unchanged.
    return std::string{std::get<0>(info.param).label} + "_" +
           backend_name({std::get<1>(info.param), info.index});
}

}  // namespace forkkit::testing
