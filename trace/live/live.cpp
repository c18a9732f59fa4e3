// SPDX-License-Identifier: MIT
#include "live/live.hpp"
#include "live/watch_model.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <malloc.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <span>
#include <string>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include <ncursesw/curses.h>

#include "fd.hpp"
#include "live/pane.hpp"
#include "live/screen.hpp"
#include "live/terminal.hpp"
#include "record/player.hpp"
#include "views/live_layout.hpp"
#include "views/live_model.hpp"
#include "views/live_screen.hpp"
#include "views/replay.hpp"

namespace forkkit::live {
namespace {

// Frames that the run's events call for come no closer than this many
// times what the last one took to draw: a frame of a large run costs more,
// and the view takes no more than a small share of a processor from the
// command. A key or a resize is drawn at once.
constexpr std::int64_t frame_cost_share = 50;
// The drawing thread's nice value.
constexpr int drawing_nice = 10;
}  // namespace

bool built() {
    return true;
}

// What the tracer's thread hands over, and the thread that draws.
struct Watch::State {
    State(record::BuilderSettings builder_settings, bool command, bool is_watch, Steps step_mode)
        : settings{builder_settings}, watching{is_watch}, steps{step_mode}, screen{command} {
        builder.on_drop([this](std::span<const int> moved) { screen.renumber(moved); });
    }

    [[nodiscard]] std::string status() const {
        return model.status(builder.record(), screen.has_pane(), screen.pane_focused());
    }

    record::BuilderSettings settings;
    bool watching;
    Steps steps;
    Screen screen;
    Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    Fd release{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::int64_t start_ns = clock_ns();
    sigset_t caller_mask{};

    std::mutex mutex;  // guards what follows
    std::vector<record::event::Event> pending;
    std::optional<session::Step> step_pending;  // the tracer's latest step shown
    bool step_changed = false;
    bool asleep = false;  // the drawing thread waits for an event to wake it
    bool over = false;
    bool interrupted = false;

    // The drawing thread's own: its loop, and its steps. Each returns false
    // when the view ends.
    void loop();
    bool take_updates();  // the events and the step that came, and the run's end
    bool wait(std::int64_t now);
    // What the wait found ready: false when it ends the view.
    bool take_ready(const pollfd (&watched)[5], int ready, bool for_clock, bool settling);
    bool take_key(const Key& key);

    record::RecordBuilder builder{settings};
    WatchModel model{watching};
    Fd resizes;        // SIGWINCH
    Fd interrupts;     // once the run is over, they end the view
    int ended_by = 0;  // the interrupt that ended the view after the run
    std::int64_t end_ns = 0;
    std::int64_t drawn_ns = 0;
    std::int64_t frame_gap_ns = frame_ns;  // from one frame of the run to the next
    bool dirty = true;
    bool prompt = false;  // what changed was asked for: draw it now
    bool terminal_gone = false;
    std::thread thread;
};

namespace {

// Each frame lays the tree out anew, in arrays as large as the record. Left
// to itself, glibc's malloc maps each such array afresh (its threshold
// follows the largest block freed, and the record keeps growing) and unmaps
// it after the frame: page faults in the drawing thread and, for each
// unmapping, a flush of the address space on the processor that runs the
// tracer. Large blocks come from the heap instead, and the heap is kept.
void keep_frames_memory() {
#ifdef M_MMAP_THRESHOLD
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

}  // namespace

Watch::Watch(record::BuilderSettings settings, bool command, bool watching, Steps steps)
    : state_{std::make_unique<State>(settings, command, watching, steps)} {
    keep_frames_memory();
    // The drawing thread takes no signal but SIGWINCH, which it reads; the
    // interrupts are the tracer's until the run is over.
    sigset_t all;
    sigset_t original;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &original);
    state_->thread = std::thread{[state = state_.get()] { state->loop(); }};
    state_->caller_mask = original;
    // Blocked in this thread too, so that SIGWINCH reaches the drawing
    // thread, and an interrupt after the run is read there, to end the view
    // with the terminal given back.
    sigset_t held;
    sigemptyset(&held);
    for (int signal : {SIGWINCH, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&held, signal);
    }
    ::pthread_sigmask(SIG_SETMASK, &original, nullptr);
    ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

Watch::~Watch() {
    if (state_->thread.joinable()) {
        ended(true);
    }
    const sigset_t mask = state_->caller_mask;
    state_.reset();  // the terminal back as it was
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

int Watch::command_terminal() const {
    CommandPane* pane = state_->screen.pane();
    return pane != nullptr ? pane->command_side() : -1;
}

std::optional<session::Stepping> Watch::stepping() {
    if (state_->steps == Steps::none) {
        return std::nullopt;
    }
    State* state = state_.get();
    return session::Stepping{state->release.get(), state->steps == Steps::all,
                             [state](std::optional<session::Step> step) {
                                 {
                                     const std::lock_guard lock{state->mutex};
                                     state->step_pending = step;
                                     state->step_changed = true;
                                 }
                                 const std::uint64_t one = 1;
                                 (void)!::write(state->wake.get(), &one, sizeof one);
                             }};
}

void Watch::take(const record::event::Event& event) {
    bool wake = false;
    {
        const std::lock_guard lock{state_->mutex};
        state_->pending.push_back(event);
        wake = std::exchange(state_->asleep, false);
    }
    // Only a drawing thread asleep with nothing to draw is woken: one
    // that waits for its next frame takes what came then.
    if (wake) {
        const std::uint64_t one = 1;
        (void)!::write(state_->wake.get(), &one, sizeof one);
    }
}

std::optional<int> Watch::ended(bool interrupted) {
    {
        const std::lock_guard lock{state_->mutex};
        state_->over = true;
        state_->interrupted = interrupted;
    }
    const std::uint64_t one = 1;
    (void)!::write(state_->wake.get(), &one, sizeof one);
    if (state_->thread.joinable()) {
        state_->thread.join();
    }
    if (state_->ended_by != 0) {
        return state_->ended_by;
    }
    return std::nullopt;
}

void Watch::State::loop() {
    // Where processors are short, the tracer and the command go first: the
    // view takes what they leave (a thread's nice value is its own). As a
    // batch thread, its waking for a frame never preempts them either; it
    // waits for the scheduler's next turn, a few milliseconds at most.
    const sched_param batch{};
    ::sched_setscheduler(0, SCHED_BATCH, &batch);
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), drawing_nice);
    resizes = signal_reader({SIGWINCH});
    while (take_updates()) {
        const std::int64_t now = clock_ns();
        if (dirty && (prompt || now - drawn_ns >= frame_gap_ns)) {
            const bool run_over = model.run_over();
            screen.draw(builder.record(), (run_over ? end_ns : now) - start_ns, run_over, status());
            frame_gap_ns = std::max(frame_ns, frame_cost_share * (clock_ns() - now));
            drawn_ns = now;
            dirty = false;
            prompt = false;
        }
        if (!wait(now)) {
            return;
        }
        while (const std::optional<Key> key = screen.read_key()) {
            if (!take_key(*key)) {
                return;
            }
            prompt = prompt || dirty;
        }
    }
}

bool Watch::State::take_updates() {
    std::vector<record::event::Event> taken;
    bool over_now = false;
    bool was_interrupted = false;
    bool new_step = false;
    {
        const std::lock_guard lock{mutex};
        taken.swap(pending);
        over_now = over;
        was_interrupted = interrupted;
        new_step = std::exchange(step_changed, false);
        if (new_step) {
            model.show(step_pending);
        }
    }
    for (record::event::Event& event : taken) {
        builder.take(std::move(event));
    }
    if (new_step) {
        // A step waits for Space: shown at once, as a key's answer is.
        if (const std::optional<int> selected = model.selected(builder.record())) {
            screen.select(*selected);
        }
        prompt = true;
    }
    dirty = dirty || new_step || !taken.empty();
    if (over_now && !model.run_over()) {
        const bool ends_view = model.run_ended(was_interrupted);
        screen.focus_view();
        end_ns = clock_ns();
        // The end is drawn at once, whatever the gap the last frame's cost
        // set: nothing comes after it to be drawn.
        dirty = true;
        prompt = true;
        if (ends_view) {
            return false;
        }
        interrupts = signal_reader({SIGINT, SIGTERM, SIGHUP, SIGQUIT});
    }
    return true;
}

bool Watch::State::wait(std::int64_t now) {
    // Asleep until something happens: until the frame owed is due, taking
    // what comes meanwhile then; or, with nothing to draw, until an event
    // wakes it, or the clock in the header moves on while the run lasts.
    // Just after a frame of the run, it rests until the gap to the next
    // one is over, unwoken: a busy run's next event would only wake it to
    // wait for that gap.
    const bool run_over = model.run_over();
    const bool resting = !dirty && !run_over && now - drawn_ns < frame_gap_ns;
    if (!dirty && !resting) {
        const std::lock_guard lock{mutex};
        dirty = !pending.empty() || step_changed || over != run_over;
        asleep = !dirty;
    }
    int timeout = -1;
    const bool for_clock = !dirty && !resting && !run_over;
    if (dirty || resting) {
        // What came while the gap was already over is drawn at once: a
        // negative timeout would wait for ever, for a wake-up that take()
        // gives only to a thread asleep.
        timeout = static_cast<int>(
            std::max<std::int64_t>((frame_gap_ns - (now - drawn_ns)) / 1'000'000 + 1, 0));
    } else if (for_clock) {
        timeout = 1000 - static_cast<int>(((now - start_ns) / 1'000'000) % 1000);
    }
    CommandPane* pane = screen.pane();
    // What the command wrote is taken by its terminal within a few
    // milliseconds, once it has stopped writing, or at the next frame.
    constexpr int settle_ms = 5;
    const bool settling =
        pane != nullptr && pane->holding() && (timeout < 0 || timeout > settle_ms);
    if (settling) {
        timeout = settle_ms;
    }
    pollfd watched[5] = {{terminal_gone ? -1 : STDIN_FILENO, POLLIN, 0},
                         {wake.get(), POLLIN, 0},
                         {resizes.get(), POLLIN, 0},
                         // What the command writes is taken as it comes, as a
                         // terminal does, so that it never waits for room; it
                         // shows at the next frame.
                         {pane != nullptr ? pane->reader() : -1, POLLIN, 0},
                         {interrupts.get(), POLLIN, 0}};
    const int ready = ::poll(watched, 5, timeout);
    if (ready < 0 && errno != EINTR) {
        return false;
    }
    {
        const std::lock_guard lock{mutex};
        asleep = false;
    }
    return take_ready(watched, ready, for_clock, settling);
}

bool Watch::State::take_ready(const pollfd (&watched)[5], int ready, bool for_clock,
                              bool settling) {
    CommandPane* pane = screen.pane();
    // A terminal hung up reads as ever ready: it is looked at no more, and
    // its hangup's SIGHUP ends the run.
    if ((watched[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        terminal_gone = true;
    }
    if (ready == 0 && for_clock && !settling) {
        dirty = true;  // the clock
    }
    if ((watched[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake.get(), &count, sizeof count);
    }
    bool resized = false;
    if ((watched[2].revents & POLLIN) != 0) {
        read_signals(resizes.get(), resized);
    }
    if (interrupts.valid() && (watched[4].revents & POLLIN) != 0) {
        ended_by = read_signals(interrupts.get(), resized);
        if (ended_by != 0) {
            return false;
        }
    }
    if (resized) {
        screen.resize();
        dirty = true;
        prompt = true;
    }
    if (pane != nullptr) {
        const bool wrote = pane->read();
        dirty = wrote || dirty;
        if (!wrote) {
            pane->settle();
        }
    }
    return true;
}

bool Watch::State::take_key(const Key& key) {
    Effect effect = model.take(action_of(key.code, key.value), screen.pane_focused());
    if (effect == Effect::to_screen) {
        switch (screen.press(key, builder.record())) {
            case Screen::Taken::nothing:
                return true;
            case Screen::Taken::changed:
                effect = Effect::redraw;
                break;
            case Screen::Taken::quit:
                effect = model.quit();
                break;
        }
    }
    switch (effect) {
        case Effect::release_step: {
            // One step on; the tracer shows the next.
            const std::uint64_t one = 1;
            (void)!::write(release.get(), &one, sizeof one);
            break;
        }
        case Effect::let_go:
            // As a watch's first interrupt: every process goes on untraced.
            ::kill(::getpid(), SIGINT);
            break;
        case Effect::end_run:
            // As two interrupts: the second ends every process.
            ::kill(::getpid(), SIGINT);
            ::kill(::getpid(), SIGTERM);
            break;
        case Effect::end_view:
            return false;
        case Effect::none:
        case Effect::redraw:
        case Effect::to_screen:
            break;
    }
    dirty = true;
    return true;
}

}  // namespace forkkit::live
