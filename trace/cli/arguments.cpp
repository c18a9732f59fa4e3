// SPDX-License-Identifier: MIT
#include "arguments.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <getopt.h>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace forkkit::forktree {
namespace {

constexpr const char* usage_line =
    "Usage: forktree [--json | --dot | --timeline] [--summary] [--calls] [--env]\n"
    "                [--trace-events FILE] [--html FILE] [-o FILE] [--fail RULE]...\n"
    "                [--backend ptrace|bpf] [--] COMMAND [ARG...]\n"
    "       forktree -p PID [-p PID]... [--attach-tree] [--json | --dot | --timeline]\n"
    "                [--summary] [--calls] [--env] [--trace-events FILE]\n"
    "                [--html FILE] [-o FILE] [--backend ptrace|bpf] [--ready-fd FD]\n"
    "       forktree --runs N [--stdout pipe|file|tty] [--json] [-o FILE]\n"
    "                [--fail RULE]... [--backend ptrace|bpf] [--] COMMAND [ARG...]\n";

constexpr const char* help_text =
    "Runs COMMAND, follows every process that it and its descendants create,\n"
    "and when the last of them has ended writes their tree to standard error:\n"
    "each process under the one that created it, with its program, its pid and\n"
    "how it ended. COMMAND runs as it would untraced, with forktree's standard\n"
    "streams (and no other descriptor of forktree's), signal dispositions and mask.\n"
    "\n"
    "  --json             write the tree as one JSON object (its \"creator\" is the\n"
    "                     order of the creating process; \"ppid\" the real parent)\n"
    "  --dot              write the tree as a Graphviz digraph\n"
    "  --timeline         draw a timeline instead: one row per process, marks for\n"
    "                     its creation, execs, writes, waits and end, then the\n"
    "                     lines written, in order; implies --calls\n"
    "  --trace-events=FILE\n"
    "                     also write the run to FILE in Chrome's trace-event\n"
    "                     format, for ui.perfetto.dev or chrome://tracing;\n"
    "                     implies --calls\n"
    "  --html=FILE        also write the run to FILE as a page that opens offline\n"
    "                     in a browser: tree, timeline, output and a replay;\n"
    "                     implies --calls\n"
    "  --summary          write a table instead of the tree: one row per program,\n"
    "                     with its processes, how many failed, their lifetimes,\n"
    "                     CPU time and peak memory, most CPU first; with --json,\n"
    "                     as one object\n"
    "  --env              also record how each exec's environment differs from\n"
    "                     the one its process was created with (JSON: \"env\")\n"
    "  --calls            also record each process's waits and its writes on\n"
    "                     descriptors 1 and 2, with where their bytes went, and\n"
    "                     who collected whom (JSON: \"waits\", \"writes\",\n"
    "                     \"reaped_by\"); through a seccomp filter, as --fail\n"
    "  -o, --output=FILE  write the tree to FILE instead of standard error\n"
    "  --fail RULE        make calls fail as if the kernel had refused them; may\n"
    "                     be repeated; calls are counted in each process from 1\n"
    "                       fork:N    the Nth process creation fails (EAGAIN)\n"
    "                       exec:N    the Nth exec fails (ENOENT); the exec that\n"
    "                                 starts COMMAND does not count\n"
    "                       fork:all  every process creation fails\n"
    "                       exec:all  every exec fails\n"
    "                     a seccomp filter stops COMMAND only at these calls;\n"
    "                     unless forktree may use CAP_SYS_ADMIN, setuid programs\n"
    "                     then run without their privilege\n"
    "  -p, --attach=PID   watch the running process PID instead of starting a\n"
    "                     command, and everything it creates, until it ends or\n"
    "                     the first interrupt, which lets every process go on\n"
    "                     untouched; may be repeated\n"
    "  --attach-tree      with -p, also watch its descendants already running\n"
    "  --ready-fd=FD      with -p, write \"ready\\n\" to descriptor FD and close it\n"
    "                     once every process is watched, for a script that must\n"
    "                     not act before\n"
    "  --backend=NAME     how processes are followed: ptrace, the default, which\n"
    "                     needs no privilege; or bpf, programs in the kernel\n"
    "                     that cost COMMAND almost nothing and stop nothing,\n"
    "                     which need root (or CAP_BPF and CAP_PERFMON) and\n"
    "                     cannot --fail\n"
    "  --runs=N           run COMMAND N times (1 to 100000), each time with a\n"
    "                     fresh standard output, and write a summary instead of\n"
    "                     a tree: the distinct outputs (pids written <pK>, K the\n"
    "                     process's order), tree shapes, who wrote first, who\n"
    "                     outlived its parent, and exit statuses, with counts\n"
    "                     and shares; --json writes it as one object\n"
    "  --stdout=KIND      with --runs, each run's standard output: pipe, file or\n"
    "                     tty (a new pseudo-terminal); forktree's own kind when\n"
    "                     not given\n"
    "  -h, --help         show this help and exit\n"
    "      --version      show the version and exit\n"
    "\n"
    "A terminal's ^C reaches COMMAND as it would untraced; SIGINT, SIGQUIT,\n"
    "SIGTERM or SIGHUP sent to forktree alone is passed on to COMMAND. A second\n"
    "interrupt kills every traced process (\"killed by forktree\", in JSON\n"
    "\"killed_by_forktree\"), writes the tree and ends forktree by that signal;\n"
    "a second SIGHUP does not, since a terminal's hangup sends two.\n"
    "\n"
    "Exit status: COMMAND's own, or 128+N when signal N killed it; 2 for a usage\n"
    "error, 127 when COMMAND is not found, 126 when it cannot be executed, 1 when\n"
    "ptrace is not permitted, BPF cannot be used, or the tree cannot be written.\n"
    "\n"
    "The manual, forktree(1), explains every field, rule and limit.\n";

// As GNU tools do: what is wrong, then where to read more; no usage block.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "forktree: %s\nTry 'forktree --help' for more information.\n",
                 message.c_str());
    return 2;
}

// Why a rule does not parse, in words.
std::string bad_rule(std::string_view text) {
    const auto colon = text.find(':');
    const std::string_view call = text.substr(0, colon);
    const std::string_view position = colon == std::string_view::npos ? "" : text.substr(colon + 1);
    if ((call == "fork" || call == "exec") && !position.empty() &&
        position.find_first_not_of("0123456789") == std::string_view::npos &&
        position.find_first_not_of('0') == std::string_view::npos) {
        return "bad rule '" + std::string{text} + "': N counts calls from 1";
    }
    return "bad rule '" + std::string{text} + "': expected fork:N, exec:N, fork:all or exec:all";
}

// How many single-character edits (insert, delete, replace, or swap two
// neighbours) turn `a` into `b`.
std::size_t edits_between(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The one long option that a mistyped name is closest to, two edits away
// at most; none when none is, or when two are equally close.
std::optional<std::string> nearest_option(std::string_view name,
                                          const struct option* long_options) {
    std::optional<std::string> nearest;
    std::size_t best = 3;
    bool tie = false;
    for (const struct option* known = long_options; known->name != nullptr; ++known) {
        const std::size_t edits = edits_between(name, known->name);
        if (edits < best) {
            best = edits;
            nearest = known->name;
            tie = false;
        } else if (edits == best) {
            tie = true;
        }
    }
    return tie || name.size() < 2 ? std::nullopt : nearest;
}

// GNU's words for an option that getopt_long refused: `given` is the word
// as written, `option` what getopt_long set optopt to.
std::string bad_option(const std::string& given, int option, const struct option* long_options) {
    if (!given.starts_with("--")) {
        return std::string{"invalid option -- '"} + static_cast<char>(option) + "'";
    }
    const std::string name = given.substr(2, given.find('=') - 2);
    for (const struct option* known = long_options; known->name != nullptr; ++known) {
        if (known->val == option && option != 0 && known->has_arg == no_argument &&
            std::string_view{known->name}.starts_with(name)) {
            return "option '--" + std::string{known->name} + "' doesn't allow an argument";
        }
    }
    std::string said = "unrecognized option '" + given + "'";
    if (const auto near = nearest_option(name, long_options)) {
        said += " (did you mean --" + *near + "?)";
    }
    return said;
}

enum LongOnly : int {
    json_option = 256,
    dot_option,
    timeline_option,
    trace_events_option,
    html_option,
    fail_option,
    calls_option,
    summary_option,
    env_option,
    runs_option,
    stdout_option,
    version_option,
    attach_tree_option,
    backend_option,
    ready_fd_option
};

// N for --runs: a plain decimal number from 1 to 100000.
std::optional<int> run_count(std::string_view text) {
    int count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (error != std::errc{} || end != text.data() + text.size() || count < 1 || count > 100000) {
        return std::nullopt;
    }
    return count;
}

// What --runs cannot be combined with, as the option was written.
std::optional<std::string> excluded_by_runs(const Arguments& arguments) {
    if (arguments.format == Format::dot) {
        return "--dot";
    }
    if (arguments.format == Format::timeline) {
        return "--timeline";
    }
    if (arguments.trace_events) {
        return "--trace-events";
    }
    if (arguments.summary) {
        return "--summary";
    }
    if (arguments.env) {
        return "--env";
    }
    if (arguments.html) {
        return "--html";
    }
    return std::nullopt;
}

// PID for -p: a decimal number that names a process running now.
std::optional<pid_t> running_pid(std::string_view text) {
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc{} || end != text.data() + text.size() || pid <= 0 ||
        !std::filesystem::exists("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid))) {
        return std::nullopt;
    }
    return pid;
}

// FD for --ready-fd: a descriptor of forktree's, open for writing, other
// than its standard streams.
std::optional<int> open_descriptor(std::string_view text) {
    int fd = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
    if (error != std::errc{} || end != text.data() + text.size() || fd <= STDERR_FILENO) {
        return std::nullopt;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
        return std::nullopt;
    }
    return fd;
}

// Why the options cannot watch running processes, if they cannot: a command
// too, or what needs a seccomp filter, which a running process cannot be
// given.
std::optional<std::string> excluded_by_attach(const Arguments& arguments) {
    if (!arguments.command.empty()) {
        return "-p watches running processes: no command with it";
    }
    if (arguments.runs) {
        return "--runs and -p exclude each other";
    }
    if (!arguments.faults.empty()) {
        return "--fail needs a command: a running process cannot be given a seccomp filter";
    }
    return std::nullopt;
}

// Two outputs named to one file would overwrite each other: which two, when
// they do. A device (/dev/null, a terminal) may take both.
std::optional<std::string> same_file_twice(const Arguments& arguments) {
    const std::pair<const char*, const std::optional<std::string>*> outputs[] = {
        {"-o", &arguments.output},
        {"--html", &arguments.html},
        {"--trace-events", &arguments.trace_events},
    };
    auto identity = [](const std::string& path) {
        struct stat info {};
        std::error_code error;
        if (::stat(path.c_str(), &info) == 0) {
            return S_ISREG(info.st_mode)
                       ? std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino)
                       : std::string{};
        }
        return std::filesystem::weakly_canonical(path, error).string();
    };
    for (std::size_t i = 0; i < std::size(outputs); ++i) {
        for (std::size_t j = i + 1; j < std::size(outputs); ++j) {
            const auto& [first_name, first] = outputs[i];
            const auto& [second_name, second] = outputs[j];
            if (*first && *second && !identity(**first).empty() &&
                identity(**first) == identity(**second)) {
                return std::string{first_name} + " and " + second_name + " name one file, '" +
                       **second + "'";
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<int> parse(int argc, char** argv, Arguments& arguments) {
    static const option long_options[] = {
        {"json", no_argument, nullptr, json_option},
        {"dot", no_argument, nullptr, dot_option},
        {"timeline", no_argument, nullptr, timeline_option},
        {"trace-events", required_argument, nullptr, trace_events_option},
        {"html", required_argument, nullptr, html_option},
        {"output", required_argument, nullptr, 'o'},
        {"fail", required_argument, nullptr, fail_option},
        {"calls", no_argument, nullptr, calls_option},
        {"summary", no_argument, nullptr, summary_option},
        {"env", no_argument, nullptr, env_option},
        {"runs", required_argument, nullptr, runs_option},
        {"stdout", required_argument, nullptr, stdout_option},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, version_option},
        {"attach", required_argument, nullptr, 'p'},
        {"attach-tree", no_argument, nullptr, attach_tree_option},
        {"backend", required_argument, nullptr, backend_option},
        {"ready-fd", required_argument, nullptr, ready_fd_option},
        {nullptr, 0, nullptr, 0},
    };
    const char* format_option = nullptr;
    opterr = 0;  // the messages below say more
    int c;
    while ((c = ::getopt_long(argc, argv, "+:ho:p:", long_options, nullptr)) != -1) {
        const std::string given = argv[optind - 1];
        switch (c) {
            case 'h':
                std::printf("%s\n%s", usage_line, help_text);
                return 0;
            case version_option:
                std::printf("forktree (forkkit) %s\n", FORKKIT_VERSION);
                return 0;
            case json_option:
            case dot_option:
            case timeline_option: {
                const char* name = c == json_option  ? "--json"
                                   : c == dot_option ? "--dot"
                                                     : "--timeline";
                if (format_option != nullptr) {
                    return usage_error(std::strcmp(format_option, name) == 0
                                           ? std::string{name} + " given twice"
                                           : std::string{format_option} + " and " + name +
                                                 " exclude each other");
                }
                format_option = name;
                arguments.format = c == json_option  ? Format::json
                                   : c == dot_option ? Format::dot
                                                     : Format::timeline;
                break;
            }
            case 'p': {
                auto pid = running_pid(optarg);
                if (!pid) {
                    const std::string_view text = optarg;
                    const bool number = !text.empty() && text.find_first_not_of("0123456789") ==
                                                             std::string_view::npos;
                    return usage_error(number ? "no running process '" + std::string{text} + "'"
                                              : "'" + std::string{text} + "' is not a process id");
                }
                arguments.attach.push_back(*pid);
                break;
            }
            case attach_tree_option:
                arguments.attach_tree = true;
                break;
            case ready_fd_option: {
                arguments.ready_fd = open_descriptor(optarg);
                if (!arguments.ready_fd) {
                    return usage_error("bad descriptor '" + std::string{optarg} +
                                       "': expected the number of one open for writing");
                }
                break;
            }
            case backend_option: {
                const std::string_view name = optarg;
                if (name != "ptrace" && name != "bpf") {
                    return usage_error("bad back end '" + std::string{name} +
                                       "': expected ptrace or bpf");
                }
                arguments.backend = name == "bpf" ? trace::Backend::bpf : trace::Backend::ptrace;
                break;
            }
            case 'o':
                if (arguments.output) {
                    return usage_error("the tree's file (-o, --output) given twice");
                }
                arguments.output = optarg;
                break;
            case fail_option: {
                auto rule = trace::parse_rule(optarg);
                if (!rule) {
                    return usage_error(bad_rule(optarg));
                }
                arguments.faults.push_back(*rule);
                break;
            }
            case trace_events_option:
                if (arguments.trace_events) {
                    return usage_error("--trace-events given twice");
                }
                arguments.trace_events = optarg;
                break;
            case html_option:
                if (arguments.html) {
                    return usage_error("--html given twice");
                }
                arguments.html = optarg;
                break;
            case calls_option:
                arguments.calls = true;
                break;
            case summary_option:
                arguments.summary = true;
                break;
            case env_option:
                arguments.env = true;
                break;
            case runs_option:
                if (arguments.runs) {
                    return usage_error("--runs given twice");
                }
                arguments.runs = run_count(optarg);
                if (!arguments.runs) {
                    return usage_error("bad run count '" + std::string{optarg} +
                                       "': expected a number from 1 to 100000");
                }
                break;
            case stdout_option:
                if (arguments.stdout_kind) {
                    return usage_error("--stdout given twice");
                }
                arguments.stdout_kind = trace::stdout_kind_named(optarg);
                if (!arguments.stdout_kind) {
                    return usage_error("bad output kind '" + std::string{optarg} +
                                       "': expected pipe, file or tty");
                }
                break;
            case ':':
                return usage_error(given.starts_with("--")
                                       ? "option '" + given + "' requires an argument"
                                       : std::string{"option requires an argument -- '"} +
                                             static_cast<char>(optopt) + "'");
            default:
                return usage_error(bad_option(given, optopt, long_options));
        }
    }
    for (int i = optind; i < argc; ++i) {
        arguments.command.emplace_back(argv[i]);
    }
    if (!arguments.attach.empty()) {
        if (auto refused = excluded_by_attach(arguments)) {
            return usage_error(*refused);
        }
    } else if (arguments.attach_tree) {
        return usage_error("--attach-tree is for -p");
    } else if (arguments.ready_fd) {
        return usage_error("--ready-fd is for -p");
    } else if (arguments.command.empty()) {
        return usage_error("no command given");
    }
    if (arguments.stdout_kind && !arguments.runs) {
        return usage_error("--stdout is for --runs");
    }
    if (auto excluded = excluded_by_runs(arguments); excluded && arguments.runs) {
        return usage_error("--runs and " + *excluded + " exclude each other");
    }
    if (arguments.summary &&
        (arguments.format == Format::dot || arguments.format == Format::timeline)) {
        return usage_error(std::string{"--summary and "} +
                           (arguments.format == Format::dot ? "--dot" : "--timeline") +
                           " exclude each other");
    }
    if (arguments.backend == trace::Backend::bpf && !arguments.faults.empty()) {
        return usage_error(
            "--fail needs --backend ptrace: BPF programs see calls but cannot make them fail");
    }
    if (auto clash = same_file_twice(arguments)) {
        return usage_error(*clash);
    }
    return std::nullopt;
}

}  // namespace forkkit::forktree
