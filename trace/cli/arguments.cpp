// SPDX-License-Identifier: MIT
#include "cli/arguments.hpp"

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

#include "cli/options.hpp"

namespace forkkit::forktree {
namespace {

constexpr const char* usage_line =
    "Usage: forktree [--json | --dot | --timeline] [--summary] [--calls] [--env]\n"
    "                [--trace-events FILE] [--html FILE] [--events FILE] [-o FILE]\n"
    "                [--fail RULE]... [--backend ptrace|bpf] [--] COMMAND [ARG...]\n"
    "       forktree -p PID [-p PID]... [--attach-tree] [--json | --dot | --timeline]\n"
    "                [--summary] [--calls] [--env] [--trace-events FILE]\n"
    "                [--html FILE] [--events FILE] [-o FILE] [--backend ptrace|bpf]\n"
    "                [--ready-fd FD]\n"
    "       forktree --runs N [--stdout pipe|file|tty] [--json] [-o FILE]\n"
    "                [--fail RULE]... [--backend ptrace|bpf] [--] COMMAND [ARG...]\n"
    "       forktree show FILE [--json | --dot | --timeline] [--summary]\n"
    "                [--trace-events FILE] [--html FILE] [-o FILE]\n";

// What --help says before the options and after them; the options' lines
// come from their table.
constexpr const char* help_intro =
    "Runs COMMAND, follows every process that it and its descendants create,\n"
    "and when the last of them has ended writes their tree to standard error:\n"
    "each process under the one that created it, with its program, its pid and\n"
    "how it ended. COMMAND runs as it would untraced, with forktree's standard\n"
    "streams (and no other descriptor of forktree's), signal dispositions and mask.\n"
    "With --events FILE, it also saves what it sees as it happens; 'forktree show\n"
    "FILE' makes any view of that run again, to standard output.\n"
    "\n";

constexpr const char* help_end =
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
    if (arguments.events) {
        return "--events";
    }
    return std::nullopt;
}

// Whether option `c` asks something of a run, which saved events cannot
// answer.
bool for_runs_only(int c) {
    switch (c) {
        case calls_option:
        case env_option:
        case fail_option:
        case 'p':
        case attach_tree_option:
        case ready_fd_option:
        case backend_option:
        case runs_option:
        case stdout_option:
        case events_option:
            return true;
        default:
            return false;
    }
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
        {"--events", &arguments.events},
        {"show", &arguments.show},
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
    // "forktree show FILE": the word "show" stands for the program's name
    // from here, and options may come after FILE too. A command named show
    // is traced by "forktree -- show".
    const bool show = argc > 1 && std::strcmp(argv[1], "show") == 0;
    if (show) {
        --argc;
        ++argv;
    }
    static const std::vector<option> known = long_options();
    const std::string letters = show ? short_options().substr(1) : short_options();
    const option* const long_options = known.data();
    const char* format_option = nullptr;
    // The first option given that only a run can take.
    std::optional<std::string> run_option;
    opterr = 0;  // the messages below say more
    int c;
    while ((c = ::getopt_long(argc, argv, letters.c_str(), long_options, nullptr)) != -1) {
        const std::string given = argv[optind - 1];
        if (show && !run_option && for_runs_only(c)) {
            run_option = given.substr(0, given.find('='));
        }
        switch (c) {
            case 'h':
                std::printf("%s\n%s%s%s", usage_line, help_intro, options_help().c_str(), help_end);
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
            case events_option:
                if (arguments.events) {
                    return usage_error("--events given twice");
                }
                arguments.events = optarg;
                break;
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
    if (show) {
        if (run_option) {
            return usage_error(*run_option + " is for a run: show makes views of saved events");
        }
        if (argc - optind != 1) {
            return usage_error(argc == optind ? "show needs the file of saved events"
                                              : "show takes one file of saved events");
        }
        arguments.show = argv[optind];
        if (auto clash = same_file_twice(arguments)) {
            return usage_error(*clash);
        }
        return std::nullopt;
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
