// SPDX-License-Identifier: MIT
// forktree: runs a command, follows every process that it and its
// descendants create, and when the last has ended draws their tree: who
// created whom, what each ran, and how each ended.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <malloc.h>
#include <optional>
#include <pthread.h>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "cli/arguments.hpp"
#include "cli/ending.hpp"
#include "cli/outputs.hpp"
#include "cli/report_file.hpp"
#include "cli/watching.hpp"
#include "live/live.hpp"
#include "record/event_stream.hpp"
#include "runs/run.hpp"
#include "runs/series.hpp"
#include "runs/tally.hpp"
#include "session/launch.hpp"
#include "session/shared.hpp"
#include "views/critical_report.hpp"
#include "views/dot.hpp"
#include "views/files.hpp"
#include "views/json.hpp"
#include "views/summary.hpp"
#include "views/timeline.hpp"
#include "views/tree.hpp"

namespace forkkit::cli {
namespace {

// forktree's own folder, against which a relative --file PATH is taken.
std::string current_folder() {
    std::error_code error;
    return std::filesystem::current_path(error).string();
}

// What -o or standard error receives. A terminal is `width` columns wide;
// a file has no width.
std::string render(const Arguments& arguments, const record::Record& record,
                   std::optional<int> width) {
    if (arguments.summary) {
        return arguments.format == Format::json ? views::render_summary_json(record)
                                                : views::render_summary(record);
    }
    if (arguments.critical_path) {
        return arguments.format == Format::json ? views::render_critical_path_json(record)
                                                : views::render_critical_path(record, width);
    }
    if (arguments.file) {
        std::string problem;
        const std::string path =
            views::story_path(record, *arguments.file, current_folder(), problem);
        if (path.empty()) {
            return problem + "\n";
        }
        return arguments.format == Format::json ? views::render_file_story_json(record, path)
                                                : views::render_file_story(record, path);
    }
    switch (arguments.format) {
        case Format::timeline:
            return views::render_timeline(record, width.value_or(80));
        case Format::json:
            return views::render_json(record);
        case Format::dot:
            return views::render_dot(record);
        case Format::text:
            break;
    }
    return views::render_text(record, width, arguments.times);
}

// The options of a run, a watch or --runs, from the command line: the one
// place they are made.
session::Options run_options(const Arguments& arguments) {
    session::Options options;
    options.backend = arguments.backend;
    options.interventions.faults = arguments.faults;
    options.calls = arguments.calls || arguments.format == Format::timeline ||
                    arguments.trace_events || arguments.html || arguments.critical_path ||
                    (arguments.summary && !arguments.system);
    options.environment = arguments.env;
    options.files = arguments.files || arguments.file.has_value();
    options.take_interrupts = true;
    if (arguments.system) {
        options.machine = arguments.scope;
    }
    options.watching = !arguments.attach.empty();
    return options;
}

// A later run of --runs could not start: the runs made are summed up, and
// the status says why the rest were not made.
int stopped_status(const std::exception_ptr& stopped_by) {
    try {
        std::rethrow_exception(stopped_by);
    } catch (const session::StartError& error) {
        std::fprintf(stderr, "forktree: %s\n", error.what());
        return exit_status_for(error.reason());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "forktree: %s\n", error.what());
        return 1;
    }
}

// --runs: the command N times, then the summary of what the runs did.
int run_many(const Arguments& arguments, std::optional<TreeFile>& file) {
    // Large outputs are read in blocks and then joined: with a fixed
    // threshold, each block is a mapping of its own that goes back to the
    // system when freed, so a large output is not held twice. (glibc
    // otherwise raises the threshold as blocks are freed, and keeps them.)
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    const session::Options options = run_options(arguments);
    const runs::StdoutKind kind =
        arguments.stdout_kind.value_or(runs::stdout_kind_of(STDOUT_FILENO));
    // No summary to write: say why, and leave no file behind.
    auto give_up = [&](const std::exception& error, int status) {
        std::fprintf(stderr, "forktree: %s\n", error.what());
        if (file) {
            file->discard();
        }
        return status;
    };
    runs::Series series;
    try {
        ProgressBar bar{*arguments.runs};
        series = runs::run_series(
            arguments.command, options, kind, *arguments.runs,
            [&bar](int done, std::int64_t elapsed_ns) { bar.update(done, elapsed_ns); });
    } catch (const session::StartError& error) {
        return give_up(error, exit_status_for(error.reason()));
    } catch (const std::system_error& error) {
        return give_up(error, 1);
    }

    const runs::SeriesFacts facts{
        .command = record::file_name(arguments.command.front()),
        .stdout_kind = std::string{runs::name_of(kind)},
        .asked = *arguments.runs,
        .wall_ns = series.wall_ns,
        .stopped = static_cast<bool>(series.stopped_by),
        .width = width_of(file ? nullptr : stderr),
    };
    const std::string summary = arguments.format == Format::json
                                    ? runs::render_tally_json(series.tally, facts)
                                    : runs::render_tally_text(series.tally, facts);
    if (!write_report(file, summary)) {
        std::fprintf(stderr, "forktree: cannot write the summary to %s: %s\n",
                     file ? file->path().c_str() : "standard error", std::strerror(errno));
        return 1;
    }
    if (series.interrupted_by) {
        end_by(*series.interrupted_by);
    }
    return series.stopped_by ? stopped_status(series.stopped_by) : 0;
}

// A watch of the machine records other users' command lines: the files it
// makes are its user's alone.
mode_t file_mode(const Arguments& arguments) {
    return arguments.system ? 0600 : 0666;
}

// Takes the terminal for --live, and gives the command a terminal of its
// own, in the view's pane, as a terminal window runs a job: in a session
// of its own, whose controlling terminal is the pane, in the pane's
// foreground. So a shell there has job control, /dev/tty is the pane, ^C
// and ^Z typed there reach the command's group, each resize sends it
// SIGWINCH, and when forktree goes, by whatever means, the pane's last
// master closes and hangs the session up. The command's own end hangs
// nothing up: the session is led by a holder, as a window's shell leads
// it, and a process the command leaves running runs on. The command keeps
// the signal mask that forktree was started with.
void live_options(const Arguments& arguments, session::Options& options,
                  std::optional<live::Watch>& live) {
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    const live::Steps steps = !arguments.step      ? live::Steps::none
                              : arguments.step_all ? live::Steps::all
                                                   : live::Steps::involved;
    const bool watch = !arguments.attach.empty() || arguments.system;
    live.emplace(session::builder_settings(options), !watch, watch, steps);
    options.command_mask = mask;
    options.interventions.stepping = live->stepping();
    const int terminal = live->command_terminal();
    if (terminal < 0) {
        return;
    }
    options.stdout_fd = terminal;
    options.stderr_fd = terminal;
    options.session_terminal = terminal;
    options.before_exec = [terminal] {
        session::give_standard_streams(terminal, terminal, terminal);
    };
}

// Writes the tree of a run (or the view that replaces it) to -o's file or
// standard error, and its other views; false, having said why, when one
// could not be written.
bool write_run(const Arguments& arguments, std::optional<TreeFile>& file,
               const record::Record& record, ViewFiles& views) {
    const bool on_terminal = !file && ::isatty(STDERR_FILENO) != 0;
    bool written = true;
    // What a watch's processes wrote went to their own streams, not ours.
    const bool after_open_line =
        !file && arguments.attach.empty() && !arguments.system && left_a_line_open(record);
    if (!write_report(
            file,
            render(arguments, record, on_terminal ? std::optional{width_of(stderr)} : std::nullopt),
            after_open_line)) {
        std::fprintf(stderr, "forktree: cannot write the tree to %s: %s\n",
                     file ? file->path().c_str() : "standard error", std::strerror(errno));
        written = false;
    }
    return views.write(record) && written;
}

// What a run writes besides its tree: the views' files and the saved
// events, each opened before the run starts, so that nothing runs for
// output that cannot be written, and none left behind without a run.
struct RunFiles {
    std::optional<TreeFile>& tree;
    ViewFiles views;
    std::optional<TreeFile> events_file;
    EventLog events;

    void discard() {
        if (tree) {
            tree->discard();
        }
        views.discard();
        if (events_file) {
            events_file->discard();
        }
    }
};

// Opens the views' files and the saved events' stream, its file opened
// already; false, having said why and left none behind, when one cannot be.
bool open_run_files(const Arguments& arguments, const session::Options& options, RunFiles& files) {
    if (arguments.events && !files.events_file) {
        std::fprintf(stderr, "forktree: %s: %s\n", arguments.events->c_str(), std::strerror(errno));
        files.discard();
        return false;
    }
    if (!files.views.open(arguments) ||
        (files.events_file &&
         !files.events.open(files.events_file, session::builder_settings(options)))) {
        files.discard();
        return false;
    }
    return true;
}

// Hands each event, as the back end sees it, to the saved events and the
// live view, where there are.
void feed_events(session::Options& options, RunFiles& files, std::optional<live::Watch>& live) {
    if (!files.events_file && !live) {
        return;
    }
    options.on_event = [&events = files.events, &live,
                        saved = files.events_file.has_value()](const record::event::Event& event) {
        if (saved) {
            events.take(event);
        }
        if (live) {
            live->take(event);
        }
    };
}

// How forktree ends after a run whose tree and views are written.
int run_status(const Arguments& arguments, const session::Result& result, bool named_refused) {
    if (arguments.system) {
        return 0;  // it ends when the user ends it, or on time
    }
    if (!arguments.attach.empty()) {
        // A watch that the user ended is a success; one that ended by
        // itself ends as its first process did.
        const bool let_go = result.record.processes.front().running || result.first_interrupt;
        return named_refused ? 1 : let_go ? 0 : session::shell_status(result.status);
    }
    if (result.interrupted_by) {
        end_by(*result.interrupted_by);
    }
    return session::shell_status(result.status);
}

// One traced run, or with -p one watch, its tree and its views.
int run_once(const Arguments& arguments, std::optional<TreeFile>& file) {
    session::Options options = run_options(arguments);
    RunFiles files{.tree = file,
                   .views = {},
                   .events_file = arguments.events
                                      ? TreeFile::open(*arguments.events, file_mode(arguments))
                                      : std::nullopt,
                   .events = {}};
    if (!open_run_files(arguments, options, files)) {
        return 1;
    }
    std::optional<live::Watch> live;
    if (arguments.live) {
        try {
            live_options(arguments, options, live);
        } catch (const live::LiveError& error) {
            live.reset();
            std::fprintf(stderr, "forktree: %s\n", error.what());
            files.discard();
            return 1;
        }
    }
    feed_events(options, files, live);

    session::Result result;
    bool named_refused = false;  // a process named by -p could not be watched
    try {
        result = arguments.system           ? watch_machine(arguments, options)
                 : arguments.attach.empty() ? runs::run(arguments.command, options)
                                            : watch(arguments, options, named_refused);
    } catch (const session::StartError& error) {
        live.reset();  // the terminal back first, for the message
        std::fprintf(stderr, "forktree: %s\n", error.what());
        files.discard();
        return exit_status_for(error.reason());
    }
    std::optional<int> view_ended_by;  // an interrupt after the run, as the view stayed
    if (live) {
        view_ended_by =
            live->ended(result.first_interrupt.has_value() || result.interrupted_by.has_value());
        live.reset();
    }
    if (!arguments.attach.empty() && result.record.processes.empty()) {
        files.discard();
        return 1;
    }
    bool written = write_run(arguments, file, result.record, files.views);
    if (files.events_file) {
        written = files.events.close(files.events_file->path()) && written;
    }
    if (!written) {
        return 1;
    }
    if (view_ended_by) {
        end_by(*view_ended_by);
    }
    return run_status(arguments, result, named_refused);
}

// The record built again from the saved events in `in`; with --live, the
// run played again first, full screen, and `view_ended_by` set to an
// interrupt that ended the view. A view that cannot start leaves no record,
// and says why.
record::Replayed replay_and_play(const Arguments& arguments, std::FILE* in,
                                 std::optional<int>& view_ended_by) {
    record::Replayed replayed = record::replay(in);
    if (!replayed.record || !arguments.live) {
        return replayed;
    }
    std::rewind(in);
    record::SavedEvents saved = record::read_events(in);
    if (saved.settings) {
        try {
            view_ended_by = live::play(*saved.settings, std::move(saved.events));
        } catch (const live::LiveError& error) {
            replayed.record.reset();
            replayed.error = error.what();
        }
    }
    return replayed;
}

// forktree show FILE: the record built again from saved events, and the
// views asked for, the tree (or the view that replaces it) on standard
// output, or -o's file.
int show(const Arguments& arguments, std::optional<TreeFile>& file) {
    ViewFiles views;
    auto give_up = [&] {
        if (file) {
            file->discard();
        }
        views.discard();
        return 1;
    };
    std::FILE* in = std::fopen(arguments.show->c_str(), "re");
    if (in == nullptr || !views.open(arguments)) {
        if (in == nullptr) {
            std::fprintf(stderr, "forktree: %s: %s\n", arguments.show->c_str(),
                         std::strerror(errno));
        } else {
            std::fclose(in);
        }
        return give_up();
    }
    std::optional<int> view_ended_by;
    record::Replayed replayed = replay_and_play(arguments, in, view_ended_by);
    std::fclose(in);
    if (!replayed.record) {
        const std::string line =
            replayed.error_line != 0 ? ":" + std::to_string(replayed.error_line) : "";
        std::fprintf(stderr, "forktree: %s%s: %s\n", arguments.show->c_str(), line.c_str(),
                     replayed.error.c_str());
        return give_up();
    }
    if (replayed.cut) {
        std::fprintf(stderr, "forktree: %s: the last event was cut short, and is left out\n",
                     arguments.show->c_str());
    }
    const record::Record& record = *replayed.record;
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
    if (written && view_ended_by) {
        end_by(*view_ended_by);
    }
    return written ? 0 : 1;
}

}  // namespace
}  // namespace forkkit::cli

int main(int argc, char** argv) {
    using namespace forkkit::cli;
    take_interrupts_as_init();
    Arguments arguments;
    if (auto status = parse(argc, argv, arguments)) {
        return *status;
    }
    std::optional<TreeFile> file =
        arguments.output ? TreeFile::open(*arguments.output, file_mode(arguments)) : std::nullopt;
    if (arguments.output && !file) {
        std::fprintf(stderr, "forktree: %s: %s\n", arguments.output->c_str(), std::strerror(errno));
        return 1;
    }
    if (arguments.show) {
        return show(arguments, file);
    }
    return arguments.runs ? run_many(arguments, file) : run_once(arguments, file);
}
