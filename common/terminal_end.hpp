// SPDX-License-Identifier: MIT
// The end of what a pseudo-terminal carried, with nothing lost. A master
// side reports its end (EIO) once no one holds the other side; but bytes
// written there just before the last holder closed it may not have been
// passed on to the master yet, and on a busy machine a reader that closes
// its own hold as soon as the program has ended can see EIO before them.
// So the reader first writes a mark of its own through the terminal, after
// everything the program wrote, and closes its hold only once the mark has
// come back: all that came before it has been read by then. What was still
// holding the terminal (a process that outlived the program) is read as
// before, up to EIO. The mark is cut from what was read.
#pragma once

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include "fd.hpp"
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace forkkit {

class TerminalEnd {
public:
    // Upper-case letters, digits and spaces, which no output setting of a
    // terminal changes; random, so that no program prints it by chance.
    TerminalEnd() {
        std::random_device random;
        mark_ = "<FORKKIT END";
        for (int part = 0; part < 4; ++part) {
            mark_ += ' ' + std::to_string(random());
        }
        mark_ += '>';
    }

    // The reading thread: called with each block read, in order.
    // A mark split between blocks is found where they meet: the end of
    // what came before, kept one byte short of a mark, and the block's start.
    void read(std::string_view block) {
        if (seen_) {
            return;
        }
        const std::size_t keep = mark_.size() - 1;
        std::string seam = tail_;
        seam.append(block.substr(0, keep));
        if (seam.find(mark_) != std::string::npos || block.find(mark_) != std::string_view::npos) {
            set([this] { seen_ = true; });
            return;
        }
        tail_ += block.substr(block.size() > keep ? block.size() - keep : 0);
        if (tail_.size() > keep) {
            tail_.erase(0, tail_.size() - keep);
        }
    }

    // The reading thread, once it has read all it will.
    void reader_ended() {
        set([this] { ended_ = true; });
    }

    // Once the program has ended, before `terminal` (the reader's own hold
    // of the program's side) is closed: sends the mark and waits for it to
    // come back, or for the reader to end without it (a hung-up terminal).
    // A terminal the mark cannot be written to (its output stopped) is left
    // to be closed at once, as it would be without this.
    void await(int terminal) {
        if (!send(terminal)) {
            return;
        }
        std::unique_lock lock{mutex_};
        changed_.wait(lock, [this] { return seen_ || ended_; });
    }

    // What was read, without the mark.
    void cut(std::string& text) const {
        if (const std::size_t at = text.find(mark_); at != std::string::npos) {
            text.erase(at, mark_.size());
        }
    }

private:
    template <class Change>
    void set(Change change) {
        {
            const std::lock_guard lock{mutex_};
            change();
        }
        changed_.notify_all();
    }

    // Through a description of its own, not blocking, so that the program's
    // descriptors keep their flags and a stopped terminal cannot hold the
    // reader: the wait for room is bounded, a failure's bound, not a pace.
    [[nodiscard]] bool send(int terminal) const {
        char path[PATH_MAX];
        if (::ttyname_r(terminal, path, sizeof path) != 0) {
            return false;
        }
        const Fd writer{::open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
        if (!writer.valid()) {
            return false;
        }
        constexpr int room_wait_ms = 10'000;
        std::string_view rest = mark_;
        while (!rest.empty()) {
            const ssize_t n = ::write(writer.get(), rest.data(), rest.size());
            if (n > 0) {
                rest.remove_prefix(static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EAGAIN) {
                pollfd room{writer.get(), POLLOUT, 0};
                if (::poll(&room, 1, room_wait_ms) != 1) {
                    return false;
                }
            } else if (n < 0 && errno != EINTR) {
                return false;
            }
        }
        return true;
    }

    std::string mark_;
    std::string tail_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool seen_ = false;
    bool ended_ = false;
};

}  // namespace forkkit
