// SPDX-License-Identifier: MIT
// The mark that tells a terminal's reader it has read all a program wrote,
// on a real pseudo-terminal: it comes back through the terminal however the
// reader's blocks split it, it is cut from what was read and nothing else
// is, and a reader that ends without it (a hung-up terminal) ends the wait.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "fd.hpp"
#include "terminal_end.hpp"
#include <fcntl.h>
#include <unistd.h>

namespace forkkit::testing {
namespace {

struct Terminal {
    Fd master;
    Fd slave;
};

Terminal open_terminal() {
    Terminal terminal{Fd{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)}, {}};
    char name[128];
    if (!terminal.master.valid() || ::grantpt(terminal.master.get()) != 0 ||
        ::unlockpt(terminal.master.get()) != 0 ||
        ::ptsname_r(terminal.master.get(), name, sizeof name) != 0) {
        ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
        return terminal;
    }
    terminal.slave = Fd{::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)};
    return terminal;
}

// Reads `fd` in blocks of `block` bytes until its end, showing each to `end`.
std::string read_all(int fd, std::size_t block, TerminalEnd& end) {
    std::string text;
    std::string buffer(block, '\0');
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), block);
        if (n > 0) {
            text.append(buffer, 0, static_cast<std::size_t>(n));
            end.read({buffer.data(), static_cast<std::size_t>(n)});
        } else if (n == 0 || errno != EINTR) {
            end.reader_ended();
            return text;
        }
    }
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        ASSERT_GT(n, 0) << std::strerror(errno);
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

TEST(TerminalEnd, ComesBackWhateverTheBlocksAndIsCutAlone) {
    // "<" and ">" and digits, as in the mark, around it; and a block of
    // one byte, so that the mark comes in as many blocks as it has bytes.
    const std::string written = "before <FORKKIT END 12> 345\nafter";
    for (std::size_t block : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{4096}}) {
        SCOPED_TRACE(::testing::Message() << "blocks of " << block << " bytes");
        Terminal terminal = open_terminal();
        ASSERT_TRUE(terminal.slave.valid());
        TerminalEnd end;
        std::string read;
        std::thread reader{[&] { read = read_all(terminal.master.get(), block, end); }};
        write_all(terminal.slave.get(), written);
        end.await(terminal.slave.get());
        terminal.slave.reset();
        reader.join();
        end.cut(read);
        EXPECT_EQ(read, "before <FORKKIT END 12> 345\r\nafter");
    }
}

TEST(TerminalEnd, WhatIsWrittenAfterTheMarkIsReadToo) {
    Terminal terminal = open_terminal();
    ASSERT_TRUE(terminal.slave.valid());
    // A second hold of the terminal, as a process that outlives the program.
    Fd later{::fcntl(terminal.slave.get(), F_DUPFD_CLOEXEC, 0)};
    TerminalEnd end;
    std::string read;
    std::thread reader{[&] { read = read_all(terminal.master.get(), 4096, end); }};
    write_all(terminal.slave.get(), "first\n");
    end.await(terminal.slave.get());
    terminal.slave.reset();
    write_all(later.get(), "second\n");
    later.reset();
    reader.join();
    end.cut(read);
    EXPECT_EQ(read, "first\r\nsecond\r\n");
}

TEST(TerminalEnd, AReaderThatEndsWithoutTheMarkEndsTheWait) {
    Terminal terminal = open_terminal();
    ASSERT_TRUE(terminal.slave.valid());
    TerminalEnd end;
    // The reader has ended before the mark is sent: the terminal is as good
    // as hung up, and the mark never comes back.
    end.reader_ended();
    end.await(terminal.slave.get());
    std::string read = "nothing";
    end.cut(read);
    EXPECT_EQ(read, "nothing");
}

}  // namespace
}  // namespace forkkit::testing
