// SPDX-License-Identifier: MIT
// forktree: runs a command, follows every process that it and its
// descendants create, and when the last has ended draws their tree: who
// created whom, what each ran, and how each ended.
#include <algorithm>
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

#include "cli/arguments.hpp"
#include "cli/report_file.hpp"
#include "record/event_stream.hpp"
#include "runs/run.hpp"
#include "runs/runs.hpp"
#include "runs/tally.hpp"
#include "session/procfs.hpp"
#include "session/shared.hpp"
#include "views/dot.hpp"
#include "views/json.hpp"
#include "views/page.hpp"
#include "views/summary.hpp"
#include "views/timeline.hpp"
#include "views/trace_events.hpp"
#include "views/tree.hpp"

namespace forkkit::forktree {
namespace {

int exit_status_for(trace::StartFailure reason) {
    switch (reason) {
        case trace::StartFailure::not_found:
            return 127;  // as a shell says of a command it cannot find
        case trace::StartFailure::not_executable:
            return 126;
        case trace::StartFailure::ptrace_refused:
        case trace::StartFailure::backend_unavailable:
        case trace::StartFailure::system:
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

// The init of a pid namespace (forktree run by `unshare -fp`, or as a
// container's first process) never receives a signal it has no handler for.
// Its interrupts get one that ends it as the signal would end any other
// process; where forktree waits for the command, they are blocked and read
// as usual.
void take_interrupts_as_init() {
    if (::getpid() != 1) {
        return;
    }
    for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) {
            continue;
        }
        struct sigaction ending {};
        ending.sa_handler = [](int taken) { ::_exit(128 + taken); };
        sigemptyset(&ending.sa_mask);
        ::sigaction(signal, &ending, nullptr);
    }
}

// What -o or standard error receives. A terminal is `width` columns wide;
// a file has no width.
std::string render(const Arguments& arguments, const trace::Record& record,
                   std::optional<int> width) {
    if (arguments.summary) {
        return arguments.format == Format::json ? trace::render_summary_json(record)
                                                : trace::render_summary(record);
    }
    switch (arguments.format) {
        case Format::timeline:
            return trace::render_timeline(record, width.value_or(80));
        case Format::json:
            return trace::render_json(record);
        case Format::dot:
            return trace::render_dot(record);
        case Format::text:
            break;
    }
    return trace::render_text(record, width);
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
        std::fprintf(stderr, "\r\x1b[K%s",
                     trace::progress_line(done, total_, elapsed_ns, width_of(stderr)).c_str());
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
    trace::Options options;
    options.backend = arguments.backend;
    options.faults = arguments.faults;
    const trace::StdoutKind kind =
        arguments.stdout_kind.value_or(trace::stdout_kind_of(STDOUT_FILENO));
    // No summary to write: say why, and leave no file behind.
    auto give_up = [&](const std::exception& error, int status) {
        std::fprintf(stderr, "forktree: %s\n", error.what());
        if (file) {
            file->discard();
        }
        return status;
    };
    trace::Series series;
    try {
        ProgressBar bar{*arguments.runs};
        series = trace::run_series(
            arguments.command, options, kind, *arguments.runs,
            [&bar](int done, std::int64_t elapsed_ns) { bar.update(done, elapsed_ns); });
    } catch (const trace::StartError& error) {
        return give_up(error, exit_status_for(error.reason()));
    } catch (const std::system_error& error) {
        return give_up(error, 1);
    }

    const trace::SeriesFacts facts{
        .command = trace::file_name(arguments.command.front()),
        .stdout_kind = std::string{trace::name_of(kind)},
        .asked = *arguments.runs,
        .wall_ns = series.wall_ns,
        .stopped = static_cast<bool>(series.stopped_by),
        .width = width_of(file ? nullptr : stderr),
    };
    const std::string summary = arguments.format == Format::json
                                    ? trace::render_tally_json(series.tally, facts)
                                    : trace::render_tally_text(series.tally, facts);
    if (!write_report(file, summary)) {
        std::fprintf(stderr, "forktree: cannot write the summary to %s: %s\n",
                     file ? file->path().c_str() : "standard error", std::strerror(errno));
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
        } catch (const trace::StartError& error) {
            std::fprintf(stderr, "forktree: %s\n", error.what());
            return exit_status_for(error.reason());
        } catch (const std::exception& error) {
            std::fprintf(stderr, "forktree: %s\n", error.what());
            return 1;
        }
    }
    return 0;
}

// Why the back end could not watch `pid`, and for ptrace, which refused to
// seize it, how to get past that, in one line. The BPF programs need no
// leave of the process: only its end keeps them from it.
std::string why_refused(pid_t pid, int error, trace::Backend backend) {
    const std::string who = "cannot attach to " + std::to_string(pid) + ": ";
    if (error == ESRCH) {
        return who + "it has ended";
    }
    if (backend != trace::Backend::ptrace) {
        return who + std::strerror(error);
    }
    const std::string status = trace::procfs::read_file("/proc/" + std::to_string(pid) + "/status");
    if (const auto tracer = trace::procfs::status_field(status, "TracerPid");
        tracer && *tracer > 0) {
        return who + "it is traced already, by " +
               trace::procfs::comm(static_cast<pid_t>(*tracer)) + " " + std::to_string(*tracer) +
               "; a process has one tracer: end that one first";
    }
    struct stat owner {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &owner) == 0 && ::geteuid() != 0 &&
        owner.st_uid != ::geteuid()) {
        return who + "it belongs to another user; run forktree as that user, or as root";
    }
    const std::string scope = trace::procfs::read_file("/proc/sys/kernel/yama/ptrace_scope");
    if (!scope.empty() && scope[0] >= '1' && scope[0] <= '3') {
        return who + "Yama's ptrace_scope is " + scope.substr(0, 1) +
               (scope[0] == '1'   ? ", which lets a process trace only its own descendants; run "
                                    "forktree as root, or set kernel.yama.ptrace_scope=0 with sysctl"
                : scope[0] == '2' ? ", which lets only root attach; run forktree as root"
                                  : ", which lets no process attach, until the next boot");
    }
    return who + std::strerror(error);
}

// Why process `pid` may not be watched whatever the back end, if it may
// not: forktree itself, or one of its ancestors, whose watch would take in
// forktree and what it does.
std::optional<std::string> why_not_watched(pid_t pid) {
    const std::string who = "cannot attach to " + std::to_string(pid) + ": ";
    if (pid == ::getpid()) {
        return who + "it is forktree itself";
    }
    for (pid_t ancestor = ::getppid(); ancestor > 0;) {
        if (ancestor == pid) {
            return who + (pid == 1 ? "it is init, the ancestor of every process, forktree "
                                     "included, which would watch itself"
                                   : "it is an ancestor of forktree, which would watch itself");
        }
        const auto status = trace::procfs::task_status(ancestor);
        ancestor = status ? status->ppid : 0;
    }
    return std::nullopt;
}

// Whether the command's last output to forktree's standard error (a pipe
// or a file) left a line unfinished, as "Fork Failed" does, where that can
// be known: from the last write the record holds (with --calls) to that
// stream, or to standard output when both are one object; else, on a
// regular file, from its byte before the offset the command left. On a pipe
// without the writes it cannot be known, and is taken as finished.
bool left_a_line_open(const trace::Record& record) {
    struct stat err {};
    if (::fstat(STDERR_FILENO, &err) != 0) {
        return false;
    }
    if (record.calls) {
        struct stat out {};
        const bool one_object = ::fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == err.st_dev &&
                                out.st_ino == err.st_ino;
        const trace::Write* last = nullptr;
        for (const trace::WriteAt& at : trace::output_order(record)) {
            const trace::Write& write = record.processes[at.process].writes[at.write];
            if (write.stream == trace::Stream::stderr_stream ||
                (one_object && write.stream == trace::Stream::stdout_stream)) {
                last = &write;
            }
        }
        if (last == nullptr) {
            return false;
        }
        if (last->data) {
            return !last->data->empty() && !last->data->ends_with('\n');
        }
    }
    if (!S_ISREG(err.st_mode)) {
        return false;
    }
    const off_t end = ::lseek(STDERR_FILENO, 0, SEEK_CUR);
    const int file = ::open("/proc/self/fd/2", O_RDONLY | O_CLOEXEC);
    char last = '\n';
    if (file >= 0 && end > 0) {
        [[maybe_unused]] const ssize_t read = ::pread(file, &last, 1, end - 1);
    }
    if (file >= 0) {
        ::close(file);
    }
    return last != '\n';
}

// The files that views of a run go to, beside the tree: --trace-events and
// --html.
class ViewFiles {
public:
    // Opens them; false, having said why, when one cannot be opened.
    bool open(const Arguments& arguments) {
        for (const auto& [path, view] :
             {std::pair{arguments.trace_events, &trace::render_trace_events},
              std::pair{arguments.html, &trace::render_html}}) {
            if (!path) {
                continue;
            }
            std::optional<TreeFile> opened = TreeFile::open(*path);
            if (!opened) {
                std::fprintf(stderr, "forktree: %s: %s\n", path->c_str(), std::strerror(errno));
                return false;
            }
            views_.emplace_back(std::move(*opened), view);
        }
        return true;
    }

    // Leaves none of them behind, when there is no run to write.
    void discard() {
        for (auto& [file, unused] : views_) {
            file.discard();
        }
    }

    // Writes each; false, having said why, when one cannot be written.
    bool write(const trace::Record& record) {
        bool written = true;
        for (auto& [file, view] : views_) {
            if (!file.write(view(record))) {
                std::fprintf(stderr, "forktree: cannot write %s: %s\n", file.path().c_str(),
                             std::strerror(errno));
                written = false;
            }
        }
        return written;
    }

private:
    std::vector<std::pair<TreeFile, std::string (*)(const trace::Record&)>> views_;
};

// --events: each event saved as it happens, flushed at once, so that a run
// killed halfway leaves every event before it.
class EventLog {
public:
    EventLog() = default;
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;
    ~EventLog() {
        if (out_ != nullptr) {
            std::fclose(out_);
        }
    }

    // Takes `file` over, emptied, and writes the stream's header; false,
    // having said why, when it cannot.
    bool open(std::optional<TreeFile>& file, const trace::BuilderSettings& settings) {
        out_ = file->stream();
        if (out_ == nullptr || std::fputs(trace::stream_header(settings).c_str(), out_) < 0 ||
            std::fflush(out_) != 0) {
            std::fprintf(stderr, "forktree: %s: %s\n", file->path().c_str(), std::strerror(errno));
            return false;
        }
        return true;
    }

    void take(const trace::event::Event& event) {
        if (out_ != nullptr && error_ == 0) {
            const std::string line = trace::event_line(event);
            if (std::fwrite(line.data(), 1, line.size(), out_) != line.size() ||
                std::fflush(out_) != 0) {
                error_ = errno;
            }
        }
    }

    // Closes it; false, having said why, when an event could not be saved.
    bool close(const std::string& path) {
        if (out_ != nullptr && std::fclose(std::exchange(out_, nullptr)) != 0 && error_ == 0) {
            error_ = errno;
        }
        if (error_ != 0) {
            std::fprintf(stderr, "forktree: cannot write %s: %s\n", path.c_str(),
                         std::strerror(error_));
            return false;
        }
        return true;
    }

private:
    std::FILE* out_ = nullptr;
    int error_ = 0;
};

// One traced run, or with -p one watch, its tree and its views.
int run_once(const Arguments& arguments, std::optional<TreeFile>& file) {
    ViewFiles views;
    std::optional<TreeFile> events_file =
        arguments.events ? TreeFile::open(*arguments.events) : std::nullopt;
    // Nothing made here is left behind when there is no run to write.
    auto discard_all = [&] {
        if (file) {
            file->discard();
        }
        views.discard();
        if (events_file) {
            events_file->discard();
        }
    };
    if (arguments.events && !events_file) {
        std::fprintf(stderr, "forktree: %s: %s\n", arguments.events->c_str(), std::strerror(errno));
        discard_all();
        return 1;
    }
    if (!views.open(arguments)) {
        discard_all();
        return 1;
    }

    trace::Options options;
    options.backend = arguments.backend;
    options.faults = arguments.faults;
    options.calls = arguments.calls || arguments.format == Format::timeline ||
                    arguments.trace_events || arguments.html;
    options.environment = arguments.env;
    options.take_interrupts = true;
    EventLog events;
    if (events_file) {
        if (!events.open(events_file, trace::builder_settings(options))) {
            discard_all();
            return 1;
        }
        options.on_event = [&events](const trace::event::Event& event) { events.take(event); };
    }

    trace::Result result;
    bool named_refused = false;  // a process named by -p could not be watched
    try {
        if (!arguments.attach.empty()) {
            std::vector<pid_t> to_watch;
            for (pid_t pid : arguments.attach) {
                if (auto why = why_not_watched(pid)) {
                    std::fprintf(stderr, "forktree: %s\n", why->c_str());
                    named_refused = true;
                } else {
                    to_watch.push_back(pid);
                }
            }
            if (arguments.ready_fd) {
                options.ready = [fd = *arguments.ready_fd] {
                    static constexpr char ready[] = "ready\n";
                    [[maybe_unused]] const ssize_t written = ::write(fd, ready, sizeof ready - 1);
                    ::close(fd);
                };
            }
            if (!to_watch.empty()) {
                result = trace::attach(
                    to_watch, arguments.attach_tree, options, [&](pid_t pid, int error) {
                        std::fprintf(stderr, "forktree: %s\n",
                                     why_refused(pid, error, arguments.backend).c_str());
                        named_refused = named_refused || std::find(to_watch.begin(), to_watch.end(),
                                                                   pid) != to_watch.end();
                    });
            }
            if (result.record.processes.empty()) {
                discard_all();
                return 1;
            }
        } else {
            result = trace::run(arguments.command, options);
        }
    } catch (const trace::StartError& error) {
        std::fprintf(stderr, "forktree: %s\n", error.what());
        discard_all();
        return exit_status_for(error.reason());
    }

    const bool on_terminal = !file && ::isatty(STDERR_FILENO) != 0;
    bool written = true;
    // What a watch's processes wrote went to their own streams, not ours.
    const bool after_open_line =
        !file && arguments.attach.empty() && left_a_line_open(result.record);
    if (!write_report(file,
                      render(arguments, result.record,
                             on_terminal ? std::optional{width_of(stderr)} : std::nullopt),
                      after_open_line)) {
        std::fprintf(stderr, "forktree: cannot write the tree to %s: %s\n",
                     file ? file->path().c_str() : "standard error", std::strerror(errno));
        written = false;
    }
    written = views.write(result.record) && written;
    if (events_file) {
        written = events.close(events_file->path()) && written;
    }
    if (!written) {
        return 1;
    }

    if (!arguments.attach.empty()) {
        // A watch that the user ended is a success; one that ended by
        // itself ends as its first process did.
        const bool let_go = result.record.processes.front().running || result.first_interrupt;
        return named_refused ? 1 : let_go ? 0 : trace::shell_status(result.status);
    }
    if (result.interrupted_by) {
        end_by(*result.interrupted_by);
    }
    return trace::shell_status(result.status);
}

// forktree show FILE: the record built again from saved events, and the
// views asked for, the tree (or the view that replaces it) on standard
// output, or -o's file.
int show(const Arguments& arguments, std::optional<TreeFile>& file) {
    ViewFiles views;
    std::FILE* in = std::fopen(arguments.show->c_str(), "re");
    if (in == nullptr || !views.open(arguments)) {
        if (in == nullptr) {
            std::fprintf(stderr, "forktree: %s: %s\n", arguments.show->c_str(),
                         std::strerror(errno));
        } else {
            std::fclose(in);
        }
        if (file) {
            file->discard();
        }
        views.discard();
        return 1;
    }
    trace::Replayed replayed = trace::replay(in);
    std::fclose(in);
    if (!replayed.record) {
        std::fprintf(stderr, "forktree: %s: %s\n", arguments.show->c_str(), replayed.error.c_str());
        if (file) {
            file->discard();
        }
        views.discard();
        return 1;
    }
    if (replayed.cut) {
        std::fprintf(stderr, "forktree: %s: the last event was cut short, and is left out\n",
                     arguments.show->c_str());
    }
    const trace::Record& record = *replayed.record;
    const bool on_terminal = !file && ::isatty(STDOUT_FILENO) != 0;
    const std::string text =
        render(arguments, record, on_terminal ? std::optional{width_of(stdout)} : std::nullopt);
    bool written = file ? file->write(text)
                        : std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
    if (!written) {
        std::fprintf(stderr, "forktree: cannot write the tree to %s: %s\n",
                     file ? file->path().c_str() : "standard output", std::strerror(errno));
    }
    written = views.write(record) && written;
    return written ? 0 : 1;
}

}  // namespace
}  // namespace forkkit::forktree

int main(int argc, char** argv) {
    using namespace forkkit::forktree;
    take_interrupts_as_init();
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
    if (arguments.show) {
        return show(arguments, file);
    }
    return arguments.runs ? run_many(arguments, file) : run_once(arguments, file);
}
