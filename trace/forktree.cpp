// forktree: runs a command, follows every process that it and its
// descendants create, and when the last has ended draws their tree: who
// created whom, what each ran, and how each ended.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "faults.hpp"
#include "render.hpp"
#include "tracer.hpp"

namespace {

constexpr const char* usage_line =
    "Usage: forktree [--json | --dot] [-o FILE] [--fail RULE]... [--] COMMAND [ARG...]\n";

constexpr const char* help_text =
    "Runs COMMAND, follows every process that it and its descendants create,\n"
    "and when the last of them has ended writes their tree to standard error:\n"
    "one line per process with its program, its pid and how it ended.\n"
    "COMMAND runs as it would untraced: it keeps forktree's standard input,\n"
    "output and error (and no other descriptor of forktree's), and the signal\n"
    "dispositions and mask that forktree was started with.\n"
    "\n"
    "  --json       write the tree as one JSON object\n"
    "  --dot        write the tree as a Graphviz digraph\n"
    "  -o FILE      write the tree to FILE instead of standard error\n"
    "  --fail RULE  make calls fail as if the kernel had refused them; may be repeated\n"
    "                 fork:N    the Nth process creation in each process fails (EAGAIN)\n"
    "                 exec:N    the Nth exec in each process fails (ENOENT);\n"
    "                           the exec that starts COMMAND does not count\n"
    "                 fork:all  every process creation fails\n"
    "                 exec:all  every exec fails\n"
    "  --help       show this help and exit\n"
    "\n"
    "Each process is drawn under the process that created it; \"outlived its\n"
    "parent\" marks one whose parent had ended before it did. In JSON, \"creator\"\n"
    "is the order of that creating process (null for the first) and \"ppid\" the\n"
    "real parent, which differs after CLONE_PARENT.\n"
    "\n"
    "Interrupts: a terminal's ^C or ^\\ reaches COMMAND as it would untraced,\n"
    "and forktree goes on recording until its processes end. SIGINT, SIGQUIT,\n"
    "SIGTERM or SIGHUP sent to forktree alone is passed on to COMMAND's first\n"
    "process. A second interrupt of either kind kills every traced process\n"
    "(marked \"killed by forktree\", \"killed_by_forktree\" in JSON), writes the\n"
    "tree, and ends forktree by that signal.\n"
    "\n"
    "Exit status: COMMAND's own, or 128+N when signal N killed it;\n"
    "2 for a usage error, 127 when COMMAND is not found, 126 when it cannot be\n"
    "executed, 1 when ptrace is not permitted or the tree cannot be written.\n";

enum class Format { text, json, dot };

struct Arguments {
    Format format = Format::text;
    std::optional<std::string> output;
    std::vector<forkkit::trace::FaultRule> faults;
    std::vector<std::string> command;
};

int usage_error(const std::string& message) {
    std::fprintf(stderr, "forktree: %s\n%s", message.c_str(), usage_line);
    return 2;
}

// Returns the exit status to end with when the arguments do not describe a run.
std::optional<int> parse(int argc, char** argv, Arguments& arguments) {
    bool format_given = false;
    int i = 1;
    for (; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg.empty() || arg[0] != '-') {
            break;
        }
        if (arg == "--help") {
            std::printf("%s\n%s", usage_line, help_text);
            return 0;
        }
        if (arg == "--json" || arg == "--dot") {
            if (format_given) {
                return usage_error("--json and --dot exclude each other");
            }
            format_given = true;
            arguments.format = arg == "--json" ? Format::json : Format::dot;
        } else if (arg == "-o") {
            if (++i == argc) {
                return usage_error("-o needs a file name");
            }
            arguments.output = argv[i];
        } else if (arg == "--fail" || arg.starts_with("--fail=")) {
            std::string_view text;
            if (arg == "--fail") {
                if (++i == argc) {
                    return usage_error("--fail needs a rule");
                }
                text = argv[i];
            } else {
                text = arg.substr(std::strlen("--fail="));
            }
            auto rule = forkkit::trace::parse_rule(text);
            if (!rule) {
                return usage_error("bad rule '" + std::string{text} +
                                   "': expected fork:N, exec:N, fork:all or exec:all");
            }
            arguments.faults.push_back(*rule);
        } else {
            return usage_error("unknown option '" + std::string{arg} + "'");
        }
    }
    for (; i < argc; ++i) {
        arguments.command.emplace_back(argv[i]);
    }
    if (arguments.command.empty()) {
        return usage_error("no command given");
    }
    return std::nullopt;
}

int exit_status_for(forkkit::trace::StartFailure reason) {
    switch (reason) {
        case forkkit::trace::StartFailure::not_found:
            return 127;  // as a shell says of a command it cannot find
        case forkkit::trace::StartFailure::not_executable:
            return 126;
        case forkkit::trace::StartFailure::ptrace_refused:
        case forkkit::trace::StartFailure::system:
            break;
    }
    return 1;
}

// Ends this process by `signal`, as the signal itself would have, so that
// the caller sees why; without leaving a core file behind.
[[noreturn]] void end_by(int signal) {
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(signal);
    std::_Exit(128 + signal);
}

std::string render(Format format, const forkkit::trace::Record& record) {
    switch (format) {
        case Format::json:
            return forkkit::trace::render_json(record);
        case Format::dot:
            return forkkit::trace::render_dot(record);
        case Format::text:
            break;
    }
    return forkkit::trace::render_text(record);
}

}  // namespace

int main(int argc, char** argv) {
    Arguments arguments;
    if (auto status = parse(argc, argv, arguments)) {
        return *status;
    }

    // The tree's destination is opened first, so that a bad name is
    // reported before the command runs; close-on-exec, so that the command
    // does not inherit it.
    std::FILE* out = stderr;
    if (arguments.output) {
        out = std::fopen(arguments.output->c_str(), "we");
        if (out == nullptr) {
            std::fprintf(stderr, "forktree: %s: %s\n", arguments.output->c_str(),
                         std::strerror(errno));
            return 1;
        }
    }

    forkkit::trace::Options options;
    options.faults = arguments.faults;
    options.take_interrupts = true;

    forkkit::trace::Result result;
    try {
        result = forkkit::trace::run(arguments.command, options);
    } catch (const forkkit::trace::StartError& error) {
        std::fprintf(stderr, "forktree: %s\n", error.what());
        if (out != stderr) {
            std::fclose(out);
        }
        return exit_status_for(error.reason());
    }

    std::string tree = render(arguments.format, result.record);
    bool written = std::fputs(tree.c_str(), out) >= 0;
    written = (out == stderr ? std::fflush(out) : std::fclose(out)) == 0 && written;
    if (!written) {
        std::fprintf(stderr, "forktree: cannot write the tree: %s\n", std::strerror(errno));
        return 1;
    }

    if (result.interrupted_by) {
        end_by(*result.interrupted_by);
    }
    return forkkit::trace::shell_status(result.status);
}
