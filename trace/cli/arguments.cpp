// SPDX-License-Identifier: MIT
#include "cli/arguments.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <getopt.h>
#include <pwd.h>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include "backends/backends.hpp"
#include "cli/misuse.hpp"
#include "cli/options.hpp"
#include "cli/request.hpp"
#include "session/procfs.hpp"

namespace forkkit::cli {
namespace {

// Printed by --help (through with_backends) ahead of the options' lines; each "Usage:" or
// "forktree" line begins one way of calling: a command, attaching with -p, --system, --runs, or
// show.
constexpr const char* usage_line =
    "Usage: forktree [--live [--step [all]]] [--json | --dot | --timeline]\n"
    "                [--summary | --critical-path | --file PATH] [--calls]\n"
    "                [--env] [--files] [--times] [--trace-events FILE] [--html FILE]\n"
    "                [--events FILE] [-o FILE] [--fail RULE]...\n"
    "                [--backend @NAMES@] [--] COMMAND [ARG...]\n"
    "       forktree -p PID [-p PID]... [--attach-tree] [--live [--step [all]]]\n"
    "                [--json | --dot | --timeline]\n"
    "                [--summary | --critical-path | --file PATH] [--calls]\n"
    "                [--env] [--files] [--times] [--trace-events FILE] [--html FILE]\n"
    "                [--events FILE] [-o FILE] [--backend @NAMES@] [--ready-fd FD]\n"
    "       forktree --system [--duration SECONDS] [--user USER] [--cgroup PATH]\n"
    "                [--program NAME]... [--exclude-program NAME]... [--live]\n"
    "                [--calls] [--json | --dot] [--summary] [--env] [--times]\n"
    "                [--events FILE] [-o FILE] [--ready-fd FD]\n"
    "       forktree --runs N [--stdout pipe|file|tty] [--json] [-o FILE]\n"
    "                [--fail RULE]... [--backend @NAMES@] [--] COMMAND [ARG...]\n"
    "       forktree show FILE [--live] [--json | --dot | --timeline]\n"
    "                [--summary | --critical-path | --file PATH] [--times]\n"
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

// Printed last by --help, after options_help(), and likewise passed through with_backends before
// it is written.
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
    "@UNUSABLE@, or the tree cannot be written.\n"
    "\n"
    "The manual, forktree(1), explains every field, rule and limit.\n";

// N for --runs: a plain decimal number from 1 to 100000.
std::optional<int> run_count(std::string_view text) {
    int count = 0;
    // from_chars takes no sign, space or "+"; a number too large for int sets error, so
    // "99999999999" fails before the range check.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    // "12x" stops early and fails the end check; "0" and "100001" parse but fail the range, so all
    // three become nullopt.
    if (error != std::errc{} || end != text.data() + text.size() || count < 1 || count > 100000) {
        return std::nullopt;
    }
    return count;
}

// Whether option `c` asks something of a run, which saved events cannot
// answer.
bool for_runs_only(int c) {
    // Used only for "forktree show": view options such as --json, --summary or --times fall to
    // default and are allowed there; every case listed needs a live run.
    switch (c) {
        case calls_option:
        case env_option:
        case files_option:
        case fail_option:
        case 'p':
        case attach_tree_option:
        case ready_fd_option:
        case backend_option:
        case runs_option:
        case stdout_option:
        case events_option:
        case system_option:
        case duration_option:
        case user_option:
        case cgroup_option:
        case program_option:
        case exclude_program_option:
            return true;
        default:
            return false;
    }
}

// PID for -p: a decimal number that names a process running now.
std::optional<pid_t> running_pid(std::string_view text) {
    pid_t pid = 0;
    // Signed parse, so "-5" reads as -5 and is turned away by pid <= 0 rather than by from_chars.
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
    // Descriptors 0, 1 and 2 are refused outright, whatever they are open on.
    if (error != std::errc{} || end != text.data() + text.size() || fd <= STDERR_FILENO) {
        return std::nullopt;
    }
    // F_GETFL fails on a descriptor that is not open, so "9" with nothing on it gives flags < 0;
    // O_WRONLY and O_RDWR pass, O_RDONLY does not.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
        return std::nullopt;
    }
    return fd;
}

// How option `c` is written in full: "--duration".
std::string long_name(int c) {
    // Linear search of the option table by its letter or code; an option not in the table gives an
    // empty string.
    for (const OptionRow& row : option_table()) {
        if (row.letter == c) {
            return std::string{"--"} + row.name;
        }
    }
    return {};
}

// SECONDS for --duration: a decimal number of seconds, above 0.
std::optional<std::int64_t> duration_ns(std::string_view text) {
    double seconds = 0;
    // from_chars for double takes forms such as "1.5", "2e3" and "nan"; hex needs no prefix only
    // in hex mode, so "0x5" stops at "x" and fails the end check.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The !(seconds > 0) form also turns away NaN, which compares false with everything; the 1e7
    // cap keeps seconds * 1e9 at most 1e16, well inside int64.
    if (error != std::errc{} || end != text.data() + text.size() || !(seconds > 0) ||
        seconds > 1e7) {
        return std::nullopt;
    }
    // Truncates toward zero: "1.5" gives 1500000000 nanoseconds.
    return static_cast<std::int64_t>(seconds * 1e9);
}

// USER for --user: a user's name in /etc/passwd, or a number. The file is
// read as it is, not through the name services, which a statically linked
// forktree cannot load.
std::optional<uid_t> user_id(const char* text) {
    // "e" opens the file close-on-exec; the first entry whose name matches wins, and names are
    // tried before numbers, so a user literally named "1000" is taken by name.
    if (std::FILE* users = std::fopen("/etc/passwd", "re"); users != nullptr) {
        std::optional<uid_t> found;
        while (const passwd* user = ::fgetpwent(users)) {
            if (std::strcmp(user->pw_name, text) == 0) {
                found = user->pw_uid;
                break;
            }
        }
        std::fclose(users);
        if (found) {
            return found;
        }
    }
    // Reached when the file cannot be opened or no name matched; then only a number is accepted.
    uid_t uid = 0;
    const std::string_view number{text};
    // uid_t is unsigned, so from_chars refuses a leading "-" and "-1" is a usage error rather than
    // a wrapped id.
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), uid);
    if (number.empty() || error != std::errc{} || end != number.data() + number.size()) {
        return std::nullopt;
    }
    return uid;
}

// What an option of --system's scope (`c`) asks, into `scope`; a usage
// error, said, when its value is not one it takes.
std::optional<int> take_scope(int c, const char* value, session::MachineScope& scope) {
    const std::string_view text{value};
    // Each case stores straight into `scope`, so a --duration, --user or --cgroup given again
    // replaces the earlier value, while --program and --exclude-program add to lists.
    switch (c) {
        case duration_option:
            scope.duration_ns = duration_ns(text);
            if (!scope.duration_ns) {
                return usage_error("bad duration '" + std::string{text} +
                                   "': expected a number of seconds above 0");
            }
            return std::nullopt;
        case user_option:
            scope.user = user_id(value);
            if (!scope.user) {
                return usage_error("no user '" + std::string{text} + "'");
            }
            return std::nullopt;
        case cgroup_option: {
            const std::string root = session::procfs::cgroup_root();
            std::error_code error;
            // The path must be absolute from the cgroup root and name a directory under it; the
            // error_code overload keeps a permission or I/O failure from throwing and treats it as
            // not a directory.
            if (!text.starts_with('/') ||
                !std::filesystem::is_directory(root + std::string{text}, error)) {
                return usage_error("no cgroup '" + std::string{text} + "' under " + root +
                                   " (a path from its root, such as /system.slice)");
            }
            scope.cgroup = text;
            return std::nullopt;
        }
        default: {  // program_option, exclude_program_option
            // An empty name or one with a "/" is refused, since the name is matched as a bare
            // program name.
            if (text.empty() || text.find('/') != std::string_view::npos) {
                return usage_error("bad program name '" + std::string{text} +
                                   "': expected a name as ps shows it, with no folder");
            }
            (c == program_option ? scope.programs : scope.left_out).emplace_back(text);
            return std::nullopt;
        }
    }
}

// An option that may be given once, set to `value`: a usage error, said,
// when it was given before.
std::optional<int> set_once(std::optional<std::string>& option, const char* name,
                            const char* value) {
    // Any value already present, even an empty string, counts as given.
    if (option) {
        return usage_error(std::string{name} + " given twice");
    }
    option = value;
    return std::nullopt;
}

// --json, --dot or --timeline (`c`), of which one may be given.
std::optional<int> take_format(int c, const char*& format_option, Arguments& arguments) {
    // The name is kept, not the letter, so the message can tell "--json given twice" from "--json
    // and --dot exclude each other".
    const char* name = c == json_option ? "--json" : c == dot_option ? "--dot" : "--timeline";
    if (format_option != nullptr) {
        return usage_error(std::strcmp(format_option, name) == 0
                               ? std::string{name} + " given twice"
                               : std::string{format_option} + " and " + name +
                                     " exclude each other");
    }
    format_option = name;
    // format_option and arguments.format are set together; format_option being null is what marks
    // that no format was chosen yet.
    arguments.format = c == json_option  ? Format::json
                       : c == dot_option ? Format::dot
                                         : Format::timeline;
    return std::nullopt;
}

// -p's process, running.
std::optional<int> take_pid(std::string_view text, Arguments& arguments) {
    // On failure the message is picked by the text: all digits means a number with no running
    // process ("0" or a pid that ended), anything else, including "-5" or "", is not a process id.
    const auto pid = running_pid(text);
    if (!pid) {
        const bool number =
            !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
        return usage_error(number ? "no running process '" + std::string{text} + "'"
                                  : "'" + std::string{text} + "' is not a process id");
    }
    // -p may be given many times; each pid is appended in order, duplicates included.
    arguments.attach.push_back(*pid);
    return std::nullopt;
}

// An option that takes a value (`value`) and checks it.
std::optional<int> take_checked(int c, const char* value, Arguments& arguments) {
    switch (c) {
        case 'p':
            return take_pid(value, arguments);
        case ready_fd_option:
            // A second --ready-fd replaces the first without complaint, unlike --runs and --stdout
            // below.
            arguments.ready_fd = open_descriptor(value);
            if (!arguments.ready_fd) {
                return usage_error("bad descriptor '" + std::string{value} +
                                   "': expected the number of one open for writing");
            }
            return std::nullopt;
        case backend_option:
            arguments.backend = backends::find_backend(value);
            if (arguments.backend == nullptr) {
                return usage_error("bad back end '" + std::string{value} + "': expected " +
                                   backends::all_names(" or "));
            }
            // Marks that the back end was chosen explicitly, so parse() does not replace it with a
            // default afterwards.
            arguments.backend_given = true;
            return std::nullopt;
        case fail_option:
            // --fail may repeat; each rule that parses is appended, and the first bad one ends
            // parsing.
            if (auto rule = session::parse_rule(value)) {
                arguments.faults.push_back(*rule);
                return std::nullopt;
            }
            return usage_error(bad_rule(value));
        case runs_option:
            if (arguments.runs) {
                return usage_error("--runs given twice");
            }
            arguments.runs = run_count(value);
            if (!arguments.runs) {
                return usage_error("bad run count '" + std::string{value} +
                                   "': expected a number from 1 to 100000");
            }
            return std::nullopt;
        default:  // stdout_option
            if (arguments.stdout_kind) {
                return usage_error("--stdout given twice");
            }
            arguments.stdout_kind = runs::stdout_kind_named(value);
            if (!arguments.stdout_kind) {
                return usage_error("bad output kind '" + std::string{value} +
                                   "': expected pipe, file or tty");
            }
            return std::nullopt;
    }
}

// The switch that option `c` turns on, when it is a flag.
bool* flag_of(int c, Arguments& arguments) {
    // Flags are idempotent: giving one twice just sets it true again and is never a usage error.
    switch (c) {
        case system_option:
            return &arguments.system;
        case attach_tree_option:
            return &arguments.attach_tree;
        case calls_option:
            return &arguments.calls;
        case summary_option:
            return &arguments.summary;
        case critical_path_option:
            return &arguments.critical_path;
        case env_option:
            return &arguments.env;
        case files_option:
            return &arguments.files;
        case times_option:
            return &arguments.times;
        case live_option:
            return &arguments.live;
        case step_option:
            return &arguments.step;
        default:
            return nullptr;
    }
}

// Takes option `c`, given as the word `given`: nothing, or the status to
// exit with at once (0 after --help or --version; 2 after a usage error,
// said).
std::optional<int> take_option(int c, const std::string& given, const option* long_options,
                               const char*& format_option, Arguments& arguments) {
    // Flags are handled before the switch, so no flag needs a case there.
    if (bool* flag = flag_of(c, arguments)) {
        *flag = true;
        return std::nullopt;
    }
    switch (c) {
        case 'h':
            // --help and --version print to standard output and return 0, which makes parse() stop
            // and the caller exit with that status before anything runs.
            std::printf("%s\n%s%s%s", with_backends(usage_line).c_str(), help_intro,
                        options_help().c_str(), with_backends(help_end).c_str());
            return 0;
        case version_option:
            std::printf("forktree (forkkit) %s\n", FORKKIT_VERSION);
            return 0;
        case json_option:
        case dot_option:
        case timeline_option:
            return take_format(c, format_option, arguments);
        case 'p':
        case ready_fd_option:
        case backend_option:
        case fail_option:
        case runs_option:
        case stdout_option:
            return take_checked(c, optarg, arguments);
        case duration_option:
        case user_option:
        case cgroup_option:
        case program_option:
        case exclude_program_option:
            // Records only the first scope option seen, by its full name from the table, so
            // "--dur=5" or a later scope option does not change it.
            if (!arguments.scope_option) {
                arguments.scope_option = long_name(c);
            }
            return take_scope(c, optarg, arguments.scope);
        case 'o':
            return set_once(arguments.output, "the tree's file (-o, --output)", optarg);
        case events_option:
            return set_once(arguments.events, "--events", optarg);
        case trace_events_option:
            return set_once(arguments.trace_events, "--trace-events", optarg);
        case html_option:
            return set_once(arguments.html, "--html", optarg);
        case file_option:
            return set_once(arguments.file, "--file", optarg);
        // getopt_long reports a missing argument as ':' (it does so only when its option string
        // begins with ':'); long options are named as given, short ones by the letter in optopt.
        case ':':
            return usage_error(given.starts_with("--")
                                   ? "option '" + given + "' requires an argument"
                                   : std::string{"option requires an argument -- '"} +
                                         static_cast<char>(optopt) + "'");
        default:
            // Anything else, including unknown options, is worded by bad_option from the word
            // given and the long options' table.
            return usage_error(bad_option(given, optopt, long_options));
    }
}

// What forktree show takes after its options: the one file of saved events.
std::optional<int> check_show(int argc, char** argv, const std::optional<std::string>& run_option,
                              Arguments& arguments) {
    // run_option holds the first run-only option given to show, without any "=VALUE", so
    // "--events=x" is named "--events".
    if (run_option) {
        return usage_error(*run_option + " is for a run: show makes views of saved events");
    }
    // Exactly one word must remain after the options: none and two or more get different messages.
    if (argc - optind != 1) {
        return usage_error(argc == optind ? "show needs the file of saved events"
                                          : "show takes one file of saved events");
    }
    arguments.show = argv[optind];
    // Views are checked for clashes, and outputs for naming one file twice, only once the file is
    // known.
    if (auto clash = views_clash(arguments)) {
        return usage_error(*clash);
    }
    if (auto clash = same_file_twice(arguments)) {
        return usage_error(*clash);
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
        // Shifting argv makes "show" sit where the program's name was, so getopt_long starts
        // scanning at the word after it.
        --argc;
        ++argv;
    }
    // Static, so the long options are built once and their storage outlives every call of
    // getopt_long that points into it.
    static const std::vector<option> known = long_options();
    // In show mode the option string loses its first character, so getopt_long is given a
    // different string of letters there.
    const std::string letters = show ? short_options().substr(1) : short_options();
    const char* format_option = nullptr;
    // The first option given that only a run can take.
    std::optional<std::string> run_option;
    opterr = 0;  // the messages below say more
    int c;
    while ((c = ::getopt_long(argc, argv, letters.c_str(), known.data(), nullptr)) != -1) {
        // Taken before any option is handled, so messages and run_option quote the word as it was
        // typed.
        const std::string given = argv[optind - 1];
        if (show && !run_option && for_runs_only(c)) {
            run_option = given.substr(0, given.find('='));
        }
        if (auto status = take_option(c, given, known.data(), format_option, arguments)) {
            return status;
        }
        // "--step all": the word after the option, when it is "all".
        if (c == step_option && optind < argc && std::strcmp(argv[optind], "all") == 0) {
            arguments.step_all = true;
            ++optind;
        }
    }
    if (show) {
        // show returns here, before the command is collected or a back end chosen, since it runs
        // nothing.
        return check_show(argc, argv, run_option, arguments);
    }
    // Every word left after option scanning is the command and its arguments, in order.
    for (int i = optind; i < argc; ++i) {
        arguments.command.emplace_back(argv[i]);
    }
    if (!arguments.backend_given) {
        // Without --backend, --system takes the first back end able to watch the whole machine;
        // every other run takes the default back end.
        arguments.backend = arguments.system ? backends::first_able(session::Capability::machine)
                                             : &backends::default_backend();
    }
    // Checks run only after the whole line is read and the back end is settled, so rules that
    // compare options with one another, or with the back end chosen, see every option whatever
    // order they came in; the clash it names becomes a usage error.
    if (auto misuse = run_misuse(arguments)) {
        return usage_error(*misuse);
    }
    return std::nullopt;
}

}  // namespace forkkit::cli
