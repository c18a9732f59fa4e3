// SPDX-License-Identifier: MIT
// The signals a tracer takes while the command runs, read from a signalfd.
#pragma once

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>

#include "fd.hpp"
#include "session/launch.hpp"
#include "session/session.hpp"

namespace forkkit::session {

// While alive, the interrupts that the caller does not ignore, and SIGCHLD,
// are blocked in the calling thread and read from a signalfd. SIGCHLD comes
// with every stop and end of a tracee, so the loop can sleep in one poll on
// the signalfd: whatever happens wakes it, with no window in between. The
// kernel sends no SIGCHLD for a stop to a tracer that ignores it, so an
// ignored SIGCHLD is set to its default meanwhile (the command gets the
// caller's back).
class SignalWatch {
public:
    explicit SignalWatch(bool enabled) {
        ::pthread_sigmask(SIG_BLOCK, nullptr, &original_);
        if (!enabled) {
            return;
        }
        struct sigaction current {};
        if (::sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
            struct sigaction default_action {};
            default_action.sa_handler = SIG_DFL;
            sigemptyset(&default_action.sa_mask);
            ::sigaction(SIGCHLD, &default_action, nullptr);
            ignored_sigchld_ = current;
        }
        sigset_t watched = interrupts_taken();
        sigaddset(&watched, SIGCHLD);
        ::pthread_sigmask(SIG_BLOCK, &watched, nullptr);
        fd_ = Fd{::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK)};
        if (!fd_.valid()) {
            const int error = errno;
            restore();
            throw StartError{StartFailure::system,
                             std::string{"signalfd: "} + std::strerror(error)};
        }
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;
    ~SignalWatch() {
        if (fd_.valid()) {
            fd_.reset();
            restore();
        }
    }

    [[nodiscard]] int fd() const { return fd_.get(); }
    // The caller's mask and SIGCHLD disposition, for the command.
    [[nodiscard]] const sigset_t& original_mask() const { return original_; }
    [[nodiscard]] const std::optional<struct sigaction>& ignored_sigchld() const {
        return ignored_sigchld_;
    }

private:
    void restore() {
        if (ignored_sigchld_) {
            ::sigaction(SIGCHLD, &*ignored_sigchld_, nullptr);
        }
        ::pthread_sigmask(SIG_SETMASK, &original_, nullptr);
    }

    sigset_t original_{};
    std::optional<struct sigaction> ignored_sigchld_;
    Fd fd_;
};

// Reads every signal pending on a watch's descriptor and hands each
// interrupt (any but SIGCHLD, which only wakes the reader) to `take`, with
// the code that says who sent it. A read takes as many pending signals as
// its buffer holds, so one that comes back short has taken them all: the
// read that would only find none left is spared (one sent since wakes the
// next poll).
template <typename Take>
void read_interrupts(int fd, Take&& take) {
    std::array<signalfd_siginfo, 8> infos{};
    while (fd >= 0) {
        const ssize_t n = ::read(fd, infos.data(), sizeof infos);
        const std::size_t count = n > 0 ? static_cast<std::size_t>(n) / sizeof infos[0] : 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (infos[i].ssi_signo != SIGCHLD) {
                take(static_cast<int>(infos[i].ssi_signo), infos[i].ssi_code);
            }
        }
        if (count < infos.size()) {
            return;
        }
    }
}

// What a tracer does with each interrupt, whichever way it follows the
// command (see Options::take_interrupts):
//  - a watch of running processes ends at the first;
//  - the first, when a terminal sent it to its whole foreground group (the
//    command has it already), is left to the command; sent to the tracer
//    alone, or by a terminal that is not the command's (one that runs on a
//    terminal of its own, in a session of its own), it is passed on to the
//    command's first process;
//  - a second kills every process followed, but a second SIGHUP, which is
//    the second half of a hangup, does nothing.
class Interrupts {
public:
    enum class Action { none, let_go, pass_on, kill_all };

    // `shares_terminal`: the command runs on the tracer's terminal, in its
    // session.
    explicit Interrupts(bool watching, bool shares_terminal = true)
        : watching_{watching}, shares_terminal_{shares_terminal} {}

    Action take(int signal, int code) {
        if (first_ && signal == SIGHUP) {
            return Action::none;
        }
        if (!first_) {
            first_ = signal;
            if (watching_) {
                return Action::let_go;
            }
            return code == SI_KERNEL && shares_terminal_ ? Action::none : Action::pass_on;
        }
        if (watching_ || second_) {
            return Action::none;
        }
        second_ = signal;
        return Action::kill_all;
    }

    // The first interrupt, and the second, which ended the run early.
    [[nodiscard]] std::optional<int> first() const { return first_; }
    [[nodiscard]] std::optional<int> second() const { return second_; }

private:
    bool watching_;
    bool shares_terminal_;
    std::optional<int> first_;
    std::optional<int> second_;
};

// What a back end's loop does at each of the policy's actions.
struct InterruptAnswers {
    std::function<void()> let_go;
    std::function<void(int signal)> pass_on;
    std::function<void()> kill_all;
};

// Reads the interrupts pending on `fd` and answers each as `policy`
// decides: the one way every back end's loop takes them.
inline void answer_interrupts(int fd, Interrupts& policy, const InterruptAnswers& answers) {
    read_interrupts(fd, [&](int signal, int code) {
        switch (policy.take(signal, code)) {
            case Interrupts::Action::none:
                break;
            case Interrupts::Action::let_go:
                answers.let_go();
                break;
            case Interrupts::Action::pass_on:
                answers.pass_on(signal);
                break;
            case Interrupts::Action::kill_all:
                answers.kill_all();
                break;
        }
    });
}

}  // namespace forkkit::session
