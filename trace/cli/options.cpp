// SPDX-License-Identifier: MIT
#include "cli/options.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "backends/backends.hpp"

namespace forkkit::cli {
namespace {

// Every form of the options is made from this one table: getopt_long's long and short lists,
// --help and the bash completion. Each row holds the long name, the value getopt_long returns (a
// letter, or a code from json_option up), the kind of value taken, its placeholder, the words
// completion offers for it, and the help lines, split at '\n'. Marks such as @STEP@ are filled by
// with_backends. The row order is the order of --help and of the completion, and the array size
// must equal the number of rows.
constexpr std::array<OptionRow, 31> options{{
    {"json", json_option, ValueKind::none, "", "",
     "write the tree as one JSON object (its \"creator\" is the\n"
     "order of the creating process; \"ppid\" the real parent)"},
    {"dot", dot_option, ValueKind::none, "", "", "write the tree as a Graphviz digraph"},
    {"timeline", timeline_option, ValueKind::none, "", "",
     "draw a timeline instead: one row per process, marks for\n"
     "its creation, execs, writes, waits and end, then the\n"
     "lines written, in order; implies --calls"},
    {"trace-events", trace_events_option, ValueKind::file, "FILE", "",
     "also write the run to FILE in Chrome's trace-event\n"
     "format, for ui.perfetto.dev or chrome://tracing;\n"
     "implies --calls"},
    {"html", html_option, ValueKind::file, "FILE", "",
     "also write the run to FILE as a page that opens offline\n"
     "in a browser: tree, timeline, output and a replay;\n"
     "implies --calls"},
    {"events", events_option, ValueKind::file, "FILE", "",
     "also write each event to FILE as it happens, one JSON\n"
     "object a line, for 'forktree show FILE' to make any\n"
     "view of the run again later"},
    {"summary", summary_option, ValueKind::none, "", "",
     "write a table instead of the tree: one row per program,\n"
     "with its processes, how many failed, their share of the\n"
     "run's time and of its critical path, the longest\n"
     "lifetime, CPU time and peak memory, most CPU first;\n"
     "with --json, as one object; implies --calls, but with\n"
     "--system"},
    {"critical-path", critical_path_option, ValueKind::none, "", "",
     "write the run's critical path instead of the tree: the\n"
     "chain of processes that its end waited on, found from\n"
     "who collected whom, one line a segment, then what the\n"
     "record proves of where the time went; with --json, as\n"
     "one object; implies --calls"},
    {"env", env_option, ValueKind::none, "", "",
     "also record how each exec's environment differs from\n"
     "the one its process was created with (JSON: \"env\")"},
    {"files", files_option, ValueKind::none, "", "",
     "also record what each process did to files: each open,\n"
     "creation, rename and removal, by absolute path, with\n"
     "its access and its error (JSON: \"files\"); descriptors\n"
     "are not followed, so reads and writes are not counted;\n"
     "under ptrace, through a seccomp filter, as --calls"},
    {"file", file_option, ValueKind::file, "PATH", "",
     "write the story of file PATH instead of the tree: each\n"
     "use of it in time order, followed through renames both\n"
     "ways, with the process, the call and what it did; with\n"
     "--json, as one object; implies --files"},
    {"times", times_option, ValueKind::none, "", "",
     "with the text tree, also give each process's lifetime:\n"
     "from its creation to its end, in ms since the start"},
    {"calls", calls_option, ValueKind::none, "", "",
     "also record each process's waits and its writes on\n"
     "descriptors 1 and 2, with where their bytes went, and\n"
     "who collected whom (JSON: \"waits\", \"writes\",\n"
     "\"reaped_by\"); through a seccomp filter, as --fail"},
    {"live", live_option, ValueKind::none, "", "",
     "show the run as it happens, full screen: its tree as\n"
     "it grows, counts, the selected process's details, and\n"
     "COMMAND on a terminal of its own in a pane (Tab moves\n"
     "the keyboard there and back); q quits once it ends,\n"
     "then the tree and views are written; with show FILE,\n"
     "plays the saved run again"},
    {"step", step_option, ValueKind::none, "", "",
     "with --live and the @STEP@ back end, hold each process\n"
     "as it creates a process, execs or ends, with the one it\n"
     "created, until Space; others go on, unless the word\n"
     "'all' follows (--step all), which holds every process"},
    {"output", 'o', ValueKind::file, "FILE", "",
     "write the tree to FILE instead of standard error"},
    {"fail", fail_option, ValueKind::word, "RULE",
     "fork:1 fork:2 fork:3 fork:all exec:1 exec:2 exec:3 exec:all",
     "make calls fail as if the kernel had refused them; may\n"
     "be repeated; calls are counted in each process from 1\n"
     "  fork:N    the Nth process creation fails (EAGAIN)\n"
     "  exec:N    the Nth exec fails (ENOENT); the exec that\n"
     "            starts COMMAND does not count\n"
     "  fork:all  every process creation fails\n"
     "  exec:all  every exec fails\n"
     "a seccomp filter stops COMMAND only at these calls;\n"
     "unless forktree may use CAP_SYS_ADMIN, setuid programs\n"
     "then run without their privilege"},
    {"attach", 'p', ValueKind::process, "PID", "",
     "watch the running process PID instead of starting a\n"
     "command, and everything it creates, until it ends or\n"
     "the first interrupt, which lets every process go on\n"
     "untouched; may be repeated"},
    {"attach-tree", attach_tree_option, ValueKind::none, "", "",
     "with -p, also watch its descendants already running"},
    {"ready-fd", ready_fd_option, ValueKind::word, "FD", "3 4 5 6 7 8 9",
     "with -p or --system, write \"ready\\n\" to descriptor FD\n"
     "and close it once every process is watched, for a\n"
     "script that must not act before"},
    {"system", system_option, ValueKind::none, "", "",
     "watch the whole machine instead of a command (@MACHINE@ back\n"
     "end): the processes running as the roots, then every\n"
     "process created, under its creator, until the first\n"
     "interrupt; files made are for the user alone (0600)"},
    {"duration", duration_option, ValueKind::word, "SECONDS", "10 60 3600",
     "with --system, end the watch after SECONDS"},
    {"user", user_option, ValueKind::word, "USER", "",
     "with --system, follow the processes of USER (a name or\n"
     "a number) and what they create"},
    {"cgroup", cgroup_option, ValueKind::word, "PATH", "",
     "with --system, follow the processes of the cgroup PATH\n"
     "(/system.slice/cron.service) or below, and what they\n"
     "create"},
    {"program", program_option, ValueKind::word, "NAME", "",
     "with --system, follow the processes that exec NAME and\n"
     "what they create; may be repeated"},
    {"exclude-program", exclude_program_option, ValueKind::word, "NAME", "",
     "with --system, leave out what the processes that exec\n"
     "NAME create; may be repeated"},
    {"backend", backend_option, ValueKind::word, "NAME", "@WORDS@", "@BACKENDS@"},
    {"runs", runs_option, ValueKind::word, "N", "100 1000 10000",
     "run COMMAND N times (1 to 100000), each time with a\n"
     "fresh standard output, and write a summary instead of\n"
     "a tree: the distinct outputs (pids written <pK>, K the\n"
     "process's order), tree shapes, who wrote first, who\n"
     "outlived its parent, and exit statuses, with counts\n"
     "and shares; --json writes it as one object"},
    {"stdout", stdout_option, ValueKind::word, "KIND", "pipe file tty",
     "with --runs, each run's standard output: pipe, file or\n"
     "tty (a new pseudo-terminal); forktree's own kind when\n"
     "not given"},
    {"help", 'h', ValueKind::none, "", "", "show this help and exit"},
    {"version", version_option, ValueKind::none, "", "", "show the version and exit"},
}};

// `text` with each mark in it replaced by its words.
std::string filled(std::string_view text,
                   std::span<const std::pair<std::string_view, std::string>> marks) {
    // Each mark is replaced in turn throughout the text, so words put in by one mark are searched
    // for the marks that follow it.
    std::string result{text};
    for (const auto& [mark, words] : marks) {
        // The search resumes after the words just put in, so words that contain their own mark are
        // not replaced again; e.g. "a@X@b" with @X@ as "yy" becomes "ayyb", and the next search
        // starts at 3.
        for (std::size_t at = result.find(mark); at != std::string::npos;
             at = result.find(mark, at + words.size())) {
            result.replace(at, mark.size(), words);
        }
    }
    return result;
}

// Words of `text` on lines of at most `width` columns.
std::string wrapped(std::string_view text, std::size_t width) {
    std::string lines;
    std::size_t line = 0;
    for (std::size_t at = 0; at < text.size();) {
        // Words are split at single spaces, and end is the next space or the end of the text, so
        // the last word is taken whole; two spaces in a row give an empty word.
        const std::size_t end = std::min(text.find(' ', at), text.size());
        const std::string_view word = text.substr(at, end - at);
        // A word stays on the current line only if it fits together with its separating space: at
        // width 54 with 50 columns used, a 4-letter word needs 55 and starts a new line. A word
        // longer than width gets a line of its own, unbroken.
        if (line > 0 && line + 1 + word.size() > width) {
            lines += '\n';
            line = 0;
        } else if (line > 0) {
            lines += ' ';
            ++line;
        }
        lines += word;
        line += word.size();
        // This skips the space; after the last word, at passes the text's end and the loop stops.
        at = end + 1;
    }
    return lines;
}

// --backend's help: each back end, then which watch the machine.
std::string backends_help() {
    // The back ends are listed in the order backends::backends() gives them, joined by "; or ",
    // and then those able to watch the machine are named.
    std::string text = "how processes are followed: ";
    for (const session::Backend* backend : backends::backends()) {
        // Comparing with the front leaves out the separator before the first back end only.
        text += (backend == backends::backends().front() ? "" : "; or ") +
                std::string{backend->name} + ", " + std::string{backend->described};
    }
    text += "; --system takes " + backends::able_names(session::Capability::machine) + " alone";
    // 54 columns, set after the help column of 21, keeps these lines to 75 columns, like the
    // table's own help text.
    return wrapped(text, 54);
}

bool has_letter(const OptionRow& row) {
    // A value below json_option is taken as a short letter ('o', 'p', 'h'). This relies on every
    // long-only code being json_option or above.
    return row.letter < json_option;
}

// How --help and the completion name an option: "-o, --output=FILE",
// "--runs=N", "--json".
std::string label(const OptionRow& row) {
    // This gives "-o, --output=FILE" for a row with a letter and a value, "--runs=N" for one with
    // a value alone, and "--json" for one with neither.
    std::string text =
        has_letter(row) ? std::string{"-"} + static_cast<char>(row.letter) + ", " : std::string{};
    text += std::string{"--"} + row.name;
    if (row.value != ValueKind::none) {
        text += std::string{"="} + row.argument;
    }
    return text;
}

// The names an option is written by: "-o | --output".
std::string patterns(const OptionRow& row) {
    // These become bash case labels, so alternatives are joined by " | ".
    std::string text =
        has_letter(row) ? std::string{"-"} + static_cast<char>(row.letter) + " | " : "";
    return text + "--" + row.name;
}

}  // namespace

std::string with_backends(std::string_view text) {
    // The same for every row: made once.
    static const std::array<std::pair<std::string_view, std::string>, 6> marks = [] {
        std::string unusable;
        for (const session::Backend* backend : backends::backends()) {
            // Each back end's unusable text is joined with ", ", with no separator before the
            // first.
            unusable += (unusable.empty() ? "" : ", ") + std::string{backend->unusable};
        }
        // The array's size of 6 must match the number of marks listed here.
        return std::array<std::pair<std::string_view, std::string>, 6>{{
            {"@NAMES@", backends::all_names("|")},
            {"@WORDS@", backends::all_names(" ")},
            {"@STEP@", backends::able_titles(session::Capability::step)},
            {"@MACHINE@", backends::able_titles(session::Capability::machine)},
            {"@UNUSABLE@", unusable},
            {"@BACKENDS@", backends_help()},
        }};
    }();
    // Help text without marks comes back unchanged.
    return filled(text, marks);
}

std::span<const OptionRow> option_table() {
    // The span views the static table, so it stays valid for the whole run.
    return options;
}

std::vector<option> long_options() {
    std::vector<option> list;
    // One more slot is reserved for the terminating entry.
    list.reserve(options.size() + 1);
    for (const OptionRow& row : options) {
        // A flag of nullptr makes getopt_long return the row's letter or code itself, which parse
        // can switch on.
        list.push_back({row.name, row.value == ValueKind::none ? no_argument : required_argument,
                        nullptr, row.letter});
    }
    // getopt_long stops at an entry whose name is null, so this all-zero entry must come last.
    list.push_back({nullptr, 0, nullptr, 0});
    return list;
}

std::string short_options() {
    // Options end at the first word that is not one ("+"), and a missing
    // value is told apart from an unknown option (":").
    std::string letters = "+:";
    for (const OptionRow& row : options) {
        if (has_letter(row)) {
            // A letter that takes a value is followed by ':', so the current table gives "+:o:p:h"
            // (-o and -p take a value, -h does not).
            letters += static_cast<char>(row.letter);
            letters += row.value == ValueKind::none ? "" : ":";
        }
    }
    return letters;
}

std::string options_help() {
    // The help starts in column 21; a longer label has a line of its own.
    constexpr std::size_t help_column = 21;
    const std::string indent(help_column, ' ');
    std::string text;
    for (const OptionRow& row : options) {
        // For example, "  -o, --output=FILE" is 19 columns, and 19 + 2 is not above 21, so it is
        // padded to column 21 with its help on the same line. "  --trace-events=FILE" is 21
        // columns, so its help starts on the next line.
        std::string line = "  " + label(row);
        if (line.size() + 2 > help_column) {
            text += line + "\n";
            line = indent;
        } else {
            line.resize(help_column, ' ');
        }
        // The marks are filled before the help is split into lines, so any "\n" put in by a mark's
        // words starts a new line too.
        const std::string help = with_backends(row.help);
        for (std::size_t at = 0; at < help.size();) {
            const std::size_t end = std::min(help.find('\n', at), help.size());
            text += line;
            text += help.substr(at, end - at);
            text += "\n";
            // After the first help line, each further line starts at the indent.
            line = indent;
            at = end + 1;
        }
    }
    return text;
}

namespace {

// What the completion script takes from the table: the patterns of the
// options that take a value, the completion of each one's value, and every
// option's spelling.
struct CompletionParts {
    // The case label for options that take a value, e.g. "-o | --output | --runs"; the template's
    // loop uses it to skip the word holding each value.
    std::string with_values;
    // One case arm per option that takes a value, indented to sit under the template's "case $prev
    // in".
    std::string values;
    // This starts with "--", so that "--" itself is offered along with every option's spelling.
    std::string all = "--";
};

CompletionParts completion_parts() {
    CompletionParts parts;
    for (const OptionRow& row : options) {
        parts.all += " --" + std::string{row.name};
        if (has_letter(row)) {
            parts.all += std::string{" -"} + static_cast<char>(row.letter);
        }
        if (row.value == ValueKind::none) {
            continue;
        }
        // The separator is left out before the first pattern.
        parts.with_values += (parts.with_values.empty() ? "" : " | ") + patterns(row);
        parts.values += "        " + patterns(row) + ")\n            ";
        // A file value is completed from file names and a process value from running pids; every
        // other kind offers its row's words, with the marks filled (e.g. @WORDS@ for --backend).
        // An empty list of words offers nothing.
        switch (row.value) {
            case ValueKind::file:
                parts.values += "_filedir\n";
                break;
            case ValueKind::process:
                parts.values += "_pids\n";
                break;
            default:
                parts.values +=
                    "COMPREPLY=($(compgen -W '" + with_backends(row.words) + "' -- \"$cur\"))\n";
                break;
        }
        // Returning ends the completion function, so the option and command completion further
        // down does not also run for a value.
        parts.values += "            return\n            ;;\n";
    }
    return parts;
}

// The completion script, its parts from the table marked: the options
// that take a value (@WITH_VALUES@), the completion of each value
// (@VALUES@) and every option (@ALL@).
constexpr std::string_view completion_template = R"(# SPDX-License-Identifier: MIT
# bash completion for forktree, made from forktree's own table of options:
# its options, their values (a file, a running process, or the words each
# takes), and after the options the command, completed as that command
# would be on its own.

_forktree()
{
    local cur prev words cword
    _init_completion -s || return

    # "forktree show FILE": options and the file of saved events, no command.
    local show=""
    if ((cword > 1)) && [[ ${words[1]} == show ]]; then
        show=1
    fi

    # Where the command starts: the first word that is not an option or an
    # option's value, or the word after "--".
    local i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --)
                _command_offset $((i + 1))
                return
                ;;
            @WITH_VALUES@)
                ((i++))
                ;;
            -*) ;;
            *)
                if [[ -z $show ]]; then
                    _command_offset $i
                    return
                fi
                ;;
        esac
    done

    case $prev in
@VALUES@    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '@ALL@' -- "$cur"))
        return
    fi
    if [[ -n $show ]]; then
        _filedir
        return
    fi
    COMPREPLY=($(compgen -c -- "$cur"))
    if ((cword == 1)); then
        COMPREPLY+=($(compgen -W show -- "$cur"))
    fi
} &&
    complete -F _forktree forktree
)";

}  // namespace

std::string completion_script() {
    // Each template mark is replaced by the part built from the table, so the script always
    // follows the current rows.
    const CompletionParts parts = completion_parts();
    const std::array<std::pair<std::string_view, std::string>, 3> marks{{
        {"@WITH_VALUES@", parts.with_values},
        {"@VALUES@", parts.values},
        {"@ALL@", parts.all},
    }};
    return filled(completion_template, marks);
}

}  // namespace forkkit::cli
