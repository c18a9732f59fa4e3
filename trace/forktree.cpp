// SPDX-License-Identifier: MIT
// forktree: runs a command, follows every process that it and its
// descendants create, and when the last has ended draws their tree: who
// created whom, what each ran, and how each ended.
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <getopt.h>
#include <malloc.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include "faults.hpp"
#include "html.hpp"
#include "render.hpp"
#include "runs.hpp"
#include "tracer.hpp"

namespace {

constexpr const char* usage_line =
    "Usage: forktree [--json | --dot | --timeline] [--calls] [--trace-events FILE]\n"
    "                [--html FILE] [-o FILE] [--fail RULE]... [--] COMMAND [ARG...]\n"
    "       forktree --runs N [--stdout pipe|file|tty] [--json] [-o FILE]\n"
    "                [--fail RULE]... [--] COMMAND [ARG...]\n";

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
    "ptrace is not permitted or the tree cannot be written.\n"
    "\n"
    "The manual, forktree(1), explains every field, rule and limit.\n";

enum class Format { text, json, dot, timeline };

struct Arguments {
    Format format = Format::text;
    std::optional<std::string> output;
    std::optional<std::string> trace_events;
    std::optional<std::string> html;
    std::vector<forkkit::trace::FaultRule> faults;
    bool calls = false;
    std::optional<int> runs;
    std::optional<forkkit::trace::StdoutKind> stdout_kind;
    std::vector<std::string> command;
};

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
    return "unrecognized option '" + given + "'";
}

enum LongOnly : int {
    json_option = 256,
    dot_option,
    timeline_option,
    trace_events_option,
    html_option,
    fail_option,
    calls_option,
    runs_option,
    stdout_option,
    version_option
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
    if (arguments.html) {
        return "--html";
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

// Returns the exit status to end with when the arguments do not describe a
// run. Options end at the first word that is not one: what follows belongs
// to the command ("forktree ls -l" leaves -l to ls).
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
        {"runs", required_argument, nullptr, runs_option},
        {"stdout", required_argument, nullptr, stdout_option},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, version_option},
        {nullptr, 0, nullptr, 0},
    };
    const char* format_option = nullptr;
    opterr = 0;  // the messages below say more
    int c;
    while ((c = ::getopt_long(argc, argv, "+:ho:", long_options, nullptr)) != -1) {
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
            case 'o':
                if (arguments.output) {
                    return usage_error("the tree's file (-o, --output) given twice");
                }
                arguments.output = optarg;
                break;
            case fail_option: {
                auto rule = forkkit::trace::parse_rule(optarg);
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
                arguments.stdout_kind = forkkit::trace::stdout_kind_named(optarg);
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
    if (arguments.command.empty()) {
        return usage_error("no command given");
    }
    if (arguments.stdout_kind && !arguments.runs) {
        return usage_error("--stdout is for --runs");
    }
    if (auto excluded = excluded_by_runs(arguments); excluded && arguments.runs) {
        return usage_error("--runs and " + *excluded + " exclude each other");
    }
    if (auto clash = same_file_twice(arguments)) {
        return usage_error(*clash);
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

// The file that -o names. It is opened before the command runs, so that a
// bad name is reported first, and close-on-exec, so that the command does
// not inherit it. It is emptied only when there is a tree to write: a
// command that cannot be started leaves no empty file behind (one made here
// is removed; one that was there is left as it was).
class TreeFile {
public:
    static std::optional<TreeFile> open(const std::string& path) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        const bool created = fd >= 0;
        if (fd < 0 && errno == EEXIST) {
            fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        }
        if (fd < 0) {
            return std::nullopt;
        }
        return TreeFile{path, fd, created};
    }
    TreeFile(TreeFile&& other) noexcept
        : path_{std::move(other.path_)},
          fd_{std::exchange(other.fd_, -1)},
          created_{other.created_} {}
    TreeFile(const TreeFile&) = delete;
    TreeFile& operator=(const TreeFile&) = delete;
    TreeFile& operator=(TreeFile&&) = delete;
    ~TreeFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    void discard() {
        if (created_) {
            ::unlink(path_.c_str());
        }
    }

    // Replaces what the file held with `text`.
    bool write(const std::string& text) {
        struct stat info {};
        if (::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode) && ::ftruncate(fd_, 0) != 0) {
            return false;
        }
        std::FILE* out = ::fdopen(std::exchange(fd_, -1), "w");
        if (out == nullptr) {
            return false;
        }
        const bool written = std::fputs(text.c_str(), out) >= 0;
        return std::fclose(out) == 0 && written;
    }

private:
    TreeFile(std::string path, int fd, bool created)
        : path_{std::move(path)}, fd_{fd}, created_{created} {}

    std::string path_;
    int fd_;
    bool created_;
};

// On a terminal, the tree starts on a line of its own, even after a last
// line that the command left unfinished ("Child Complete"), and with no
// blank line after a finished one. A line of spaces one short of the width
// moves the cursor to the next line only when it was not at the start of
// one; the carriage return then goes back to the start, and the rest of the
// line is cleared.
void start_own_line(std::FILE* terminal) {
    winsize size{};
    if (::ioctl(::fileno(terminal), TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
        std::fputs("\n", terminal);  // width unknown: a new line, to be sure
        return;
    }
    std::fprintf(terminal, "%*s\r\x1b[K", size.ws_col - 1, "");
}

// The width to draw a timeline in: the terminal's, or 80.
int width_of(std::FILE* out) {
    winsize size{};
    if (out != nullptr && ::isatty(::fileno(out)) != 0 &&
        ::ioctl(::fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

std::string render(Format format, const forkkit::trace::Record& record, int width) {
    switch (format) {
        case Format::timeline:
            return forkkit::trace::render_timeline(record, width);
        case Format::json:
            return forkkit::trace::render_json(record);
        case Format::dot:
            return forkkit::trace::render_dot(record);
        case Format::text:
            break;
    }
    return forkkit::trace::render_text(record);
}

// Writes the tree or summary to -o's file, or else to standard error.
bool write_report(std::optional<TreeFile>& file, const std::string& text) {
    if (file) {
        return file->write(text);
    }
    if (::isatty(STDERR_FILENO) != 0) {
        start_own_line(stderr);
    }
    return std::fputs(text.c_str(), stderr) >= 0 && std::fflush(stderr) == 0;
}

// A bar on standard error, when it is a terminal, redrawn at most ten
// times a second and cleared when the runs are over.
class ProgressBar {
public:
    explicit ProgressBar(int total) : total_{total}, shown_{::isatty(STDERR_FILENO) != 0} {}
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;
    ~ProgressBar() {
        if (drawn_) {
            std::fputs("\r\x1b[K", stderr);
            std::fflush(stderr);
        }
    }

    void update(int done, std::int64_t elapsed_ns) {
        if (!shown_ || (drawn_ && elapsed_ns - drawn_ns_ < 100'000'000 && done < total_)) {
            return;
        }
        std::fprintf(
            stderr, "\r\x1b[K%s",
            forkkit::trace::progress_line(done, total_, elapsed_ns, width_of(stderr)).c_str());
        std::fflush(stderr);
        drawn_ = true;
        drawn_ns_ = elapsed_ns;
    }

private:
    int total_;
    bool shown_;
    bool drawn_ = false;
    std::int64_t drawn_ns_ = 0;
};

// --runs: the command N times, then the summary of what the runs did.
int run_many(const Arguments& arguments, std::optional<TreeFile>& file) {
    // Large outputs are read in blocks and then joined: with a fixed
    // threshold, each block is a mapping of its own that goes back to the
    // system when freed, so a large output is not held twice. (glibc
    // otherwise raises the threshold as blocks are freed, and keeps them.)
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    forkkit::trace::Options options;
    options.faults = arguments.faults;
    const forkkit::trace::StdoutKind kind =
        arguments.stdout_kind.value_or(forkkit::trace::stdout_kind_of(STDOUT_FILENO));
    // No summary to write: say why, and leave no file behind.
    auto give_up = [&](const std::exception& error, int status) {
        std::fprintf(stderr, "forktree: %s\n", error.what());
        if (file) {
            file->discard();
        }
        return status;
    };
    forkkit::trace::Series series;
    try {
        ProgressBar bar{*arguments.runs};
        series = forkkit::trace::run_series(
            arguments.command, options, kind, *arguments.runs,
            [&bar](int done, std::int64_t elapsed_ns) { bar.update(done, elapsed_ns); });
    } catch (const forkkit::trace::StartError& error) {
        return give_up(error, exit_status_for(error.reason()));
    } catch (const std::system_error& error) {
        return give_up(error, 1);
    }

    const forkkit::trace::SeriesFacts facts{
        .command = forkkit::trace::file_name(arguments.command.front()),
        .stdout_kind = std::string{forkkit::trace::name_of(kind)},
        .asked = *arguments.runs,
        .wall_ns = series.wall_ns,
        .stopped = static_cast<bool>(series.stopped_by),
        .width = width_of(file ? nullptr : stderr),
    };
    const std::string summary = arguments.format == Format::json
                                    ? forkkit::trace::render_tally_json(series.tally, facts)
                                    : forkkit::trace::render_tally_text(series.tally, facts);
    if (!write_report(file, summary)) {
        std::fprintf(stderr, "forktree: cannot write the summary: %s\n", std::strerror(errno));
        return 1;
    }
    if (series.interrupted_by) {
        end_by(*series.interrupted_by);
    }
    if (series.stopped_by) {
        // A later run could not start: the runs made are summed up above,
        // and the status says why the rest were not made.
        try {
            std::rethrow_exception(series.stopped_by);
        } catch (const forkkit::trace::StartError& error) {
            std::fprintf(stderr, "forktree: %s\n", error.what());
            return exit_status_for(error.reason());
        } catch (const std::exception& error) {
            std::fprintf(stderr, "forktree: %s\n", error.what());
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments arguments;
    if (auto status = parse(argc, argv, arguments)) {
        return *status;
    }

    std::optional<TreeFile> file =
        arguments.output ? TreeFile::open(*arguments.output) : std::nullopt;
    if (arguments.output && !file) {
        std::fprintf(stderr, "forktree: %s: %s\n", arguments.output->c_str(), std::strerror(errno));
        return 1;
    }
    if (arguments.runs) {
        return run_many(arguments, file);
    }
    // The files that views of the run go to, beside the tree.
    std::vector<std::pair<TreeFile, std::string (*)(const forkkit::trace::Record&)>> views;
    // Nothing made here is left behind when there is no run to write.
    auto discard_all = [&] {
        if (file) {
            file->discard();
        }
        for (auto& [view_file, unused] : views) {
            view_file.discard();
        }
    };
    for (const auto& [path, view] :
         {std::pair{arguments.trace_events, &forkkit::trace::render_trace_events},
          std::pair{arguments.html, &forkkit::trace::render_html}}) {
        if (!path) {
            continue;
        }
        std::optional<TreeFile> opened = TreeFile::open(*path);
        if (!opened) {
            std::fprintf(stderr, "forktree: %s: %s\n", path->c_str(), std::strerror(errno));
            discard_all();
            return 1;
        }
        views.emplace_back(std::move(*opened), view);
    }

    forkkit::trace::Options options;
    options.faults = arguments.faults;
    options.calls = arguments.calls || arguments.format == Format::timeline ||
                    arguments.trace_events || arguments.html;
    options.take_interrupts = true;

    forkkit::trace::Result result;
    try {
        result = forkkit::trace::run(arguments.command, options);
    } catch (const forkkit::trace::StartError& error) {
        std::fprintf(stderr, "forktree: %s\n", error.what());
        discard_all();
        return exit_status_for(error.reason());
    }

    bool written = write_report(
        file, render(arguments.format, result.record, width_of(file ? nullptr : stderr)));
    for (auto& [view_file, view] : views) {
        written = view_file.write(view(result.record)) && written;
    }
    if (!written) {
        std::fprintf(stderr, "forktree: cannot write the tree: %s\n", std::strerror(errno));
        return 1;
    }

    if (result.interrupted_by) {
        end_by(*result.interrupted_by);
    }
    return forkkit::trace::shell_status(result.status);
}
