// SPDX-License-Identifier: MIT
// forktree --live on a real terminal: tmux runs it, keys are sent to it as
// a user types them, and its screen is read back as the user sees it. Each
// step waits for what the screen must come to show, within a bound.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "forktree_process.hpp"
#include "run.hpp"
#include "traced.hpp"

namespace forkkit::testing {
namespace {

std::string quoted(const std::string& word) {
    std::string text = "'";
    for (char c : word) {
        text += c == '\'' ? std::string{"'\\''"} : std::string(1, c);
    }
    return text + "'";
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string forktree() {
    return program("forktree").string();
}

// A tmux server of the test's own, with one window of a given size that
// runs a shell command and stays once it ends.
class Tmux {
public:
    Tmux(const std::string& command, int width = 100, int height = 30)
        : socket_{"forkkit-live-" + std::to_string(::getpid()) + "-" + std::to_string(next_++)} {
        tmux({"-f", "/dev/null", "new-session", "-d", "-x", std::to_string(width), "-y",
              std::to_string(height), "-e", "NO_COLOR=1", "-e", "TERM=xterm-256color",
              "sh -c " + quoted(command + "; echo forkkit-ended-$?; exec sleep 600")});
    }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;
    ~Tmux() { tmux({"kill-server"}); }

    // What the window shows now.
    std::string screen() const { return tmux({"capture-pane", "-p"}).out; }

    // Waits until the screen holds `text`; the screen it came to.
    std::string wait_for(const std::string& text) const {
        return wait_until([&](const std::string& shown) { return has(shown, text); }, text);
    }
    std::string wait_until(const std::function<bool(const std::string&)>& done,
                           const std::string& what,
                           std::chrono::seconds within = std::chrono::seconds{30}) const {
        const auto bound = std::chrono::steady_clock::now() + within;
        std::string shown;
        while (std::chrono::steady_clock::now() < bound) {
            shown = screen();
            if (done(shown)) {
                return shown;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{20});
        }
        ADD_FAILURE() << "the screen never came to show " << what << ":\n" << shown;
        return shown;
    }

    // Sends keys as tmux names them ("Tab", "Down", "q").
    void keys(const std::vector<std::string>& names) const {
        std::vector<std::string> words{"send-keys"};
        words.insert(words.end(), names.begin(), names.end());
        tmux(words);
    }
    // Sends `text` as typed, literally.
    void type(const std::string& text) const { tmux({"send-keys", "-l", text}); }
    // The shell that runs the command.
    pid_t shell() const {
        return static_cast<pid_t>(
            std::stol(tmux({"display-message", "-p", "-F", "#{pane_pid}"}).out));
    }
    // Closes the window's terminal, as closing a terminal window does.
    void hang_up() const { tmux({"kill-server"}); }
    void resize(int width, int height) const {
        tmux({"resize-window", "-x", std::to_string(width), "-y", std::to_string(height)});
    }

private:
    Outcome tmux(const std::vector<std::string>& words) const {
        std::vector<std::string> argv{"/usr/bin/tmux", "-L", socket_};
        argv.insert(argv.end(), words.begin(), words.end());
        return run(argv, Sink::pipe);
    }

    static inline int next_ = 0;
    std::string socket_;
};

class Live : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef FORKKIT_WITH_LIVE
        GTEST_SKIP() << "this forktree was built without its live view";
#endif
        if (::access("/usr/bin/tmux", X_OK) != 0) {
            GTEST_SKIP() << "tmux is not installed (Debian package tmux)";
        }
    }
};

// The number of lines of `screen` that hold `text`.
int lines_with(const std::string& screen, const std::string& text) {
    int count = 0;
    std::size_t at = 0;
    while (at < screen.size()) {
        std::size_t end = screen.find('\n', at);
        end = end == std::string::npos ? screen.size() : end;
        count += has(screen.substr(at, end - at), text) ? 1 : 0;
        at = end + 1;
    }
    return count;
}

class LiveEach : public EachBackend {
protected:
    void SetUp() override {
        EachBackend::SetUp();
#ifndef FORKKIT_WITH_LIVE
        GTEST_SKIP() << "this forktree was built without its live view";
#endif
        if (::access("/usr/bin/tmux", X_OK) != 0) {
            GTEST_SKIP() << "tmux is not installed (Debian package tmux)";
        }
    }
    [[nodiscard]] std::string backend() const {
        return GetParam() == tested::bpf ? "bpf" : "ptrace";
    }
};

// forkthrice's eight processes, all there once it has ended; q then leaves
// the view and writes the tree as usual.
TEST_P(LiveEach, ForkthricesTreeAppearsWhole) {
    Tmux tmux{forktree() + " --backend " + backend() + " --live " + program("forkthrice").string()};
    // Under BPF the record has each end as it begins, before forktree has
    // collected the command: q is for once the view says the run ended.
    tmux.wait_until(
        [](const std::string& shown) {
            return has(shown, "running 0  ended 8  failed 0") &&
                   lines_with(shown, "forkthrice ") == 8 && has(shown, "ended   q quits");
        },
        "eight processes, all ended, and the run");
    tmux.keys({"q"});
    const std::string after = tmux.wait_for("forkkit-ended-0");
    EXPECT_TRUE(has(after, "8 processes, all exited 0")) << after;
}
INSTANTIATE_TEST_SUITE_P(Backends, LiveEach, ::testing::ValuesIn(each_backend), backend_name);

// The command's parent is the holder of its session on the pane: the
// record says so, as the command itself sees it, under each back end.
TEST_P(LiveEach, TheRecordNamesTheCommandsRealParent) {
    TempDir dir;
    const auto json = dir.path() / "run.json";
    Tmux tmux{forktree() + " --backend " + backend() + " --live --json -o " + json.string() +
              " /bin/sh -c 'echo parent=$PPID'"};
    // The pane's line, not the tree's row of the command line.
    const std::regex line{"parent=([0-9]+)"};
    const std::string shown = tmux.wait_until(
        [&line](const std::string& screen) {
            return has(screen, "ended   q quits") && std::regex_search(screen, line);
        },
        "the run ended, and the parent said");
    tmux.keys({"q"});
    tmux.wait_for("forkkit-ended-0");
    std::smatch said;
    ASSERT_TRUE(std::regex_search(shown, said, line)) << shown;
    EXPECT_TRUE(has(read_text(json), "\"ppid\": " + said[1].str() + ","))
        << shown << read_text(json);
}

// Moving down selects the child, whose details give its command line.
TEST_F(Live, SelectingAProcessShowsItsCommandLine) {
    Tmux tmux{forktree() + " --live /bin/sh -c '/bin/echo one two; true'"};
    tmux.wait_for("running 0  ended 2");
    tmux.keys({"Down"});
    tmux.wait_for("command  echo one two");
}

// A filter keeps the processes that ran the program named, under their
// creators, and drops the others.
TEST_F(Live, TheFilterNarrowsTheTree) {
    Tmux tmux{forktree() + " --live /bin/sh -c '/bin/true; /bin/echo x; /bin/true'"};
    // Each process's row: "true 1234 exited 0".
    tmux.wait_until(
        [](const std::string& shown) {
            return has(shown, "running 0  ended 4") && lines_with(shown, "true ") == 2 &&
                   lines_with(shown, "echo x ") == 1;
        },
        "the four processes");
    tmux.keys({"/"});
    tmux.type("echo");
    tmux.keys({"Enter"});
    tmux.wait_until(
        [](const std::string& shown) {
            return has(shown, "filter: echo") && lines_with(shown, "true ") == 0 &&
                   lines_with(shown, "echo x ") == 1 && lines_with(shown, "- sh -c ") == 1;
        },
        "echo under sh, and no true");
}

// Tab gives the keyboard to the command's pane: what is typed reaches cat
// on its own terminal, which echoes it, and cat writes it back.
TEST_F(Live, TabSendsKeysToTheCommandsPane) {
    Tmux tmux{forktree() + " --live /bin/cat"};
    tmux.wait_for("Tab to the command");
    tmux.keys({"Tab"});
    tmux.wait_for("keys go to the command");
    tmux.type("typed words");
    tmux.keys({"Enter"});
    tmux.wait_until([](const std::string& shown) { return lines_with(shown, "typed words") == 2; },
                    "the words echoed, then written by cat");
    tmux.keys({"C-d"});  // end of input: cat ends
    tmux.wait_until(
        [](const std::string& shown) {
            return has(shown, "running 0  ended 1") && has(shown, "ended   q quits");
        },
        "cat ended, and the run");
    tmux.keys({"q"});
    tmux.wait_for("forkkit-ended-0");
}

// A smaller terminal is drawn again at its new size.
TEST_F(Live, AResizeRedraws) {
    Tmux tmux{forktree() + " --live " + program("forkthrice").string()};
    tmux.wait_for("ended 8");
    tmux.resize(60, 20);
    // The rule under the tree, which may count the rows off the screen
    // ("-- 2 rows below ---..."), is as wide as the screen.
    tmux.wait_until(
        [](const std::string& screen) {
            std::istringstream lines{screen};
            bool rule = false;
            for (std::string line; std::getline(lines, line);) {
                rule = rule || (line.size() == 60 && line.starts_with("--") && line.ends_with("-"));
            }
            return screen.starts_with("forktree ") && rule && !has(screen, std::string(61, '-'));
        },
        "the header, and the rule under the tree 60 columns wide");
}

// q gives the terminal back as it found it.
TEST_F(Live, QuittingLeavesTheTerminalAsItWas) {
    TempDir dir;
    const std::string before = (dir.path() / "before").string();
    const std::string after = (dir.path() / "after").string();
    Tmux tmux{"stty -a > " + before + "; " + forktree() + " --live " +
              program("forkthrice").string() + " 2>/dev/null; stty -a > " + after};
    tmux.wait_until(
        [](const std::string& shown) {
            return has(shown, "ended 8") && has(shown, "ended   q quits");
        },
        "the eight ended, and the run");
    tmux.keys({"q"});
    tmux.wait_for("forkkit-ended-0");
    EXPECT_EQ(read_text(after), read_text(before));
}

// The count of processes in the header: those running and those ended.
int processes_in(const std::string& screen) {
    const std::size_t running = screen.find("  running ");
    const std::size_t ended = screen.find("  ended ");
    if (running == std::string::npos || ended == std::string::npos) {
        return -1;
    }
    return std::stoi(screen.substr(running + 10)) + std::stoi(screen.substr(ended + 8));
}

// The status line: the one that tells the step, or that the run ended.
std::string status_of(const std::string& screen) {
    for (const char* mark : {"step: ", "ended   q quits"}) {
        if (const std::size_t at = screen.find(mark); at != std::string::npos) {
            return screen.substr(at, screen.find('\n', at) - at);
        }
    }
    return {};
}

// --step: each Space lets one step go on, and a process joins the tree at
// the step of its creation, one at a time: forkthrice's multiplication.
TEST_F(Live, StepModeAddsOneProcessPerSpace) {
    Tmux tmux{forktree() + " --live --step " + program("forkthrice").string()};
    std::string shown = tmux.wait_for("step: ");
    int creations = 0;
    for (int spaces = 0; spaces < 40 && has(status_of(shown), "step: "); ++spaces) {
        const std::string before = status_of(shown);
        const int processes = processes_in(shown);
        tmux.keys({"Space"});
        // The next step (or the end), drawn whole: the same screen twice.
        shown = tmux.wait_until(
            [&](const std::string& screen) {
                return status_of(screen) != before && !status_of(screen).empty() &&
                       screen == tmux.screen();
            },
            "the next step after " + before);
        const bool created = has(status_of(shown), " created ");
        creations += created ? 1 : 0;
        EXPECT_EQ(processes_in(shown), processes + (created ? 1 : 0)) << "after " << before << ":\n"
                                                                      << shown;
    }
    EXPECT_EQ(creations, 7);
    EXPECT_TRUE(has(shown, "running 0  ended 8")) << shown;
}

// SIGTERM while the view stays after the run gives the terminal back,
// writes the tree, and ends forktree by that signal, as it ends a tool
// that cleans up first.
TEST_F(Live, AnInterruptAfterTheRunGivesTheTerminalBack) {
    TempDir dir;
    const std::string before = (dir.path() / "before").string();
    const std::string after = (dir.path() / "after").string();
    const std::string tree = (dir.path() / "tree").string();
    Tmux tmux{"stty -a > " + before + "; " + forktree() + " --live -o " + tree + " " +
              program("forkthrice").string() + "; status=$?; stty -a > " + after +
              "; (exit $status)"};
    tmux.wait_for("ended 8");
    const std::vector<pid_t> forktree_pid = wait_for_children(tmux.shell(), 1);
    ASSERT_EQ(forktree_pid.size(), 1U);
    ASSERT_EQ(::kill(forktree_pid[0], SIGTERM), 0);
    tmux.wait_for("forkkit-ended-143");
    EXPECT_EQ(read_text(after), read_text(before));
    EXPECT_TRUE(has(read_text(tree), "8 processes, all exited 0")) << read_text(tree);
}

// The command is scheduled as forktree's caller is: the view's drawing
// thread runs at a lower priority, which no process of the command takes.
// A script writes its nice value and scheduling policy, once untraced and
// once under the view, from the same shell.
TEST_F(Live, TheCommandKeepsItsCallersScheduling) {
    TempDir dir;
    const std::filesystem::path script = dir.path() / "scheduling";
    {
        std::ofstream out{script};
        // The nice value and the policy are the 19th and 41st fields of
        // cut's own stat line, whose name holds no space.
        out << "cut -d ' ' -f 19,41 /proc/self/stat > \"$1\"\n";
    }
    const std::string untraced = (dir.path() / "untraced").string();
    const std::string traced = (dir.path() / "traced").string();
    Tmux tmux{"/bin/sh " + script.string() + " " + untraced + "; " + forktree() +
              " --live -o /dev/null /bin/sh " + script.string() + " " + traced};
    tmux.wait_for("ended   q quits");
    tmux.keys({"q"});
    tmux.wait_for("forkkit-ended-0");
    EXPECT_FALSE(read_text(untraced).empty());
    EXPECT_EQ(read_text(traced), read_text(untraced));
}

// A watch of the whole machine, live: a program's processes appear as it
// creates them; the watch goes on until an interrupt, and the view until
// q, then the tree is written.
TEST_F(Live, AWatchOfTheMachineShowsAProgramsProcesses) {
    SKIP_WITHOUT_BPF();
    TempDir dir;
    const std::string name = "fklive" + std::to_string(::getpid());
    const std::filesystem::path script = dir.path() / name;
    std::ofstream{script} << "#!/bin/sh\n/bin/sh -c 'exit 0'\n/bin/sh -c 'exit 0'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const std::string tree = (dir.path() / "tree").string();
    const std::string ready = (dir.path() / "ready").string();
    Tmux tmux{forktree() + " --system --program " + name + " --live -o " + tree +
              " --ready-fd 3 3>" + ready};
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds{60};
         read_text(ready).empty() && std::chrono::steady_clock::now() < bound;) {
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    ASSERT_EQ(read_text(ready), "ready\n") << "the watch did not begin within 60 s";
    ASSERT_EQ(run({script.string()}, Sink::pipe).exit_code(), 0);
    tmux.wait_until(
        [&](const std::string& shown) {
            return has(shown, "running 0  ended 3  failed 0") && has(shown, name) &&
                   lines_with(shown, "sh -c 'exit 0'") == 2;
        },
        "the program's three processes, ended");
    const std::vector<pid_t> forktree_pid = wait_for_children(tmux.shell(), 1);
    ASSERT_EQ(forktree_pid.size(), 1U);
    ASSERT_EQ(::kill(forktree_pid[0], SIGTERM), 0);
    tmux.wait_until(
        [&](const std::string& shown) {
            if (has(shown, "forkkit-ended-")) {
                return true;
            }
            tmux.keys({"q"});
            return false;
        },
        "forktree's end");
    EXPECT_TRUE(has(tmux.screen(), "forkkit-ended-0")) << tmux.screen();
    EXPECT_TRUE(has(read_text(tree), "3 processes, all exited 0")) << read_text(tree);
}

// A saved run plays again: every process, at the end of its events.
TEST_F(Live, ASavedRunReplays) {
    TempDir dir;
    const std::string events = (dir.path() / "run.events").string();
    const Outcome saved =
        run({forktree(), "--events", events, "-o", "/dev/null", program("forkthrice").string()},
            Sink::pipe);
    ASSERT_EQ(saved.exit_code(), 0) << saved.err;
    Tmux tmux{forktree() + " show " + events + " --live"};
    const std::string shown = tmux.wait_until(
        [](const std::string& screen) {
            return has(screen, "running 0  ended 8") && has(screen, "paused") &&
                   lines_with(screen, "forkthrice ") == 8;
        },
        "the whole run played, and paused at its end");
    // "event 28 of 28": the same number twice.
    const std::size_t at = shown.find("   event ");
    ASSERT_NE(at, std::string::npos) << shown;
    const int events_count = std::stoi(shown.substr(shown.find(" of ", at) + 4));
    tmux.keys({"Left"});
    tmux.wait_for("event " + std::to_string(events_count - 1) + " of " +
                  std::to_string(events_count));
    tmux.keys({"q"});
    tmux.wait_for("forkkit-ended-0");
}

// The pane is a terminal of the command's own, as a window's is to its
// shell: bash there has job control, ^C stops the job in the foreground,
// ^Z stops one, fg brings one back, and the run ends when bash does.
TEST_P(LiveEach, AShellInThePaneHasJobControl) {
    Tmux tmux{forktree() + " --backend " + backend() +
              " --live -o /dev/null /bin/bash --norc --noprofile -i"};
    tmux.wait_for("Tab to the command");
    tmux.keys({"Tab"});
    tmux.wait_for("keys go to the command");
    const auto row_of = [](const std::string& command, const std::string& end) {
        return [command, end](const std::string& shown) {
            return has(shown, command + " ") && has(shown, end);
        };
    };
    // bash leaves the rest of a line whose job ^C ended: the status is
    // asked for on a line of its own.
    tmux.type("sleep 31");
    tmux.keys({"Enter"});
    tmux.wait_until(row_of("sleep 31", "running"), "sleep 31 running");
    tmux.keys({"C-c"});
    tmux.wait_until(row_of("sleep 31", "killed by SIGINT"), "sleep 31 ended by ^C");
    tmux.type("echo status $?");
    tmux.keys({"Enter"});
    tmux.wait_for("status 130");
    tmux.type("sleep 32 &");
    tmux.keys({"Enter"});
    tmux.type("fg");
    tmux.keys({"Enter"});
    tmux.wait_until(
        [](const std::string& shown) {
            return has(shown, "\nsleep 32\n") && has(shown, "sleep 32 ") && has(shown, "running");
        },
        "sleep 32 brought to the foreground");
    tmux.keys({"C-c"});
    tmux.wait_until(row_of("sleep 32", "killed by SIGINT"), "sleep 32 ended by ^C");
    tmux.type("sleep 33");
    tmux.keys({"Enter"});
    tmux.wait_until(row_of("sleep 33", "running"), "sleep 33 running");
    tmux.keys({"C-z"});
    tmux.wait_for("Stopped");
    tmux.type("kill %1");
    tmux.keys({"Enter"});
    tmux.wait_until(row_of("sleep 33", "killed by SIGTERM"), "sleep 33 ended by kill");
    // The tree may show the end before bash has collected it (BPF sees a
    // process end as it begins to), and a busy bash may still list the job
    // as stopped: its `exit` then says so once, and a second one ends it,
    // as at any terminal (with 0: the first one's status is 1).
    tmux.type("exit");
    tmux.keys({"Enter"});
    std::string shown = tmux.wait_until(
        [](const std::string& screen) {
            return has(screen, "ended   q quits") || has(screen, "There are stopped jobs");
        },
        "bash ended, or said that a job is stopped");
    if (!has(shown, "ended   q quits")) {
        tmux.type("exit 0");
        tmux.keys({"Enter"});
        shown = tmux.wait_for("ended   q quits");
    }
    EXPECT_FALSE(has(shown, "no job control")) << shown;
    tmux.keys({"q"});
    tmux.wait_for("forkkit-ended-0");
}

// /dev/tty is the pane: a program that reads the terminal, not its
// standard input, reads what is typed there.
TEST_F(Live, ReadingDevTtyReadsThePane) {
    Tmux tmux{forktree() +
              " --live -o /dev/null /usr/bin/python3 -c \"print('got', "
              "open('/dev/tty').readline().strip())\""};
    tmux.wait_for("Tab to the command");
    tmux.keys({"Tab"});
    tmux.type("typed at the pane");
    tmux.keys({"Enter"});
    tmux.wait_for("got typed at the pane");
    tmux.wait_for("ended   q quits");
    tmux.keys({"q"});
    tmux.wait_for("forkkit-ended-0");
}

// less takes its keys from the terminal: q typed in the pane ends it.
TEST_F(Live, LessTakesItsKeysFromThePane) {
    Tmux tmux{forktree() + " --live -o /dev/null /bin/sh -c 'seq 1000 | less'"};
    tmux.wait_for("\n1\n2\n3\n");
    tmux.keys({"Tab"});
    tmux.keys({"q"});
    tmux.wait_for("ended   q quits");
    tmux.keys({"q"});
    tmux.wait_for("forkkit-ended-0");
}

// Each resize of the pane sends SIGWINCH to the command, which finds its
// terminal's new size; bash runs its trap between two commands.
TEST_F(Live, AResizeSignalsTheCommand) {
    Tmux tmux{forktree() + " --live -o /dev/null /bin/bash --norc -c " +
              quoted("trap 'echo winch $(stty size)' WINCH; echo ready; "
                     "while :; do sleep 0.1; done")};
    tmux.wait_for("ready");
    tmux.resize(90, 24);
    // The pane: a third of the 24 lines, the window's width.
    tmux.wait_for("winch 8 90");
    tmux.keys({"q"});
    tmux.wait_for("still running");
    tmux.keys({"e"});
    tmux.wait_for("forkkit-ended-");
}

// A script that runs `forktree` --live on a command that writes its pid
// to `pid_file`, with the terminal's state read into `before` first and
// into `after` once forktree has gone: it is given back by a process
// that sees forktree go, so it is read until it is back, for a few
// seconds at most.
std::string way_out_script(const std::string& before, const std::string& after,
                           const std::string& pid_file, const std::string& forktree) {
    return "stty -g > " + before + "; " + forktree + " --live /bin/sh -c " +
           quoted("echo $$ > " + pid_file + "; exec sleep 300") +
           "; status=$?; for i in $(seq 100); do stty -g > " + after + "; cmp -s " + before + " " +
           after + " && break; sleep 0.05; done; (exit $status)";
}

// However forktree goes, the terminal is given back as it was, and the
// command on the pane is hung up, as a closed window hangs its shell up:
// SIGKILL, and a crash (SIGSEGV), after which the saved events hold the
// run up to it.
TEST_P(LiveEach, EveryWayOutGivesTheTerminalBack) {
    for (const int signal : {SIGKILL, SIGSEGV}) {
        SCOPED_TRACE(::strsignal(signal));
        TempDir dir;
        const std::string before = (dir.path() / "before").string();
        const std::string after = (dir.path() / "after").string();
        const std::string pid_file = (dir.path() / "pid").string();
        const std::string events = (dir.path() / "events").string();
        Tmux tmux{way_out_script(before, after, pid_file,
                                 forktree() + " --backend " + backend() + " --events " + events)};
        tmux.wait_for("sleep 300");
        const std::vector<pid_t> forktree_pid = wait_for_children(tmux.shell(), 1);
        ASSERT_EQ(forktree_pid.size(), 1U);
        tmux.wait_until([&](const std::string&) { return !read_text(pid_file).empty(); },
                        "the command's pid");
        const pid_t command = static_cast<pid_t>(std::stol(read_text(pid_file)));
        ASSERT_EQ(::kill(forktree_pid[0], signal), 0);
        tmux.wait_for("forkkit-ended-");
        EXPECT_EQ(read_text(after), read_text(before));
        // Hung up: gone, or a zombie that nobody has collected yet.
        tmux.wait_until(
            [&](const std::string&) {
                const std::string stat =
                    read_text(std::filesystem::path{"/proc"} / std::to_string(command) / "stat");
                return stat.empty() || has(stat, ") Z ");
            },
            "the command hung up");
        const std::string saved = read_text(events);
        EXPECT_TRUE(has(saved, "started") && has(saved, "exec")) << saved;
    }
}

// Closing forktree's terminal hangs the run up, though the command is on
// a terminal of its own: it is passed the hangup, and forktree writes the
// tree and ends.
TEST_P(LiveEach, AHangupOfTheTerminalEndsTheRun) {
    TempDir dir;
    const std::string tree = (dir.path() / "tree").string();
    const std::string pid_file = (dir.path() / "pid").string();
    Tmux tmux{forktree() + " --backend " + backend() + " --live -o " + tree + " /bin/sh -c " +
              quoted("echo $$ > " + pid_file + "; exec sleep 300")};
    tmux.wait_for("sleep 300");
    tmux.hang_up();
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds{30};
    while (!has(read_text(tree), "killed by SIGHUP") && std::chrono::steady_clock::now() < bound) {
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    EXPECT_EQ(read_text(tree), "sleep 300 " +
                                   read_text(pid_file).substr(0, read_text(pid_file).find('\n')) +
                                   " killed by SIGHUP (exec'd 2 programs: sh, sleep)\n"
                                   "1 process, killed by SIGHUP\n");
}

// Whatever bytes the command writes, the view stands: a sequence of 17
// parameters, an unknown status request, a character cut short.
TEST_F(Live, HostileOutputLeavesTheViewStanding) {
    TempDir dir;
    const std::string tree = (dir.path() / "tree").string();
    Tmux tmux{forktree() + " --live -o " + tree + " /usr/bin/printf " +
              quoted("\\033[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17H\\033P$qz\\033\\\\\\303"
                     "\\007\\303A")};
    tmux.wait_for("ended   q quits");
    tmux.keys({"q"});
    tmux.wait_for("forkkit-ended-0");
    EXPECT_TRUE(has(read_text(tree), "exited 0")) << read_text(tree);
}

// The end of a run is drawn as it comes, not at the next key: a hundred
// short runs, each seen ended within a bound no view that draws it at
// once comes near.
TEST_F(Live, TheEndIsDrawnAtOnce) {
    Tmux tmux{"for i in $(seq 100); do " + forktree() +
              " --live -o /dev/null /bin/echo run-$i; done"};
    for (int run = 1; run <= 100; ++run) {
        const std::string mark = "run-" + std::to_string(run) + "\n";
        const std::string shown = tmux.wait_until(
            [&](const std::string& screen) {
                return has(screen, mark) && has(screen, "ended   q quits");
            },
            "run " + std::to_string(run) + " ended", std::chrono::seconds{10});
        if (!has(shown, mark)) {
            break;
        }
        tmux.keys({"q"});
    }
    tmux.wait_for("forkkit-ended-0");
}

// On a terminal of five lines, the tree comes first: its header and a row.
TEST_F(Live, ASmallTerminalShowsTheTree) {
    Tmux tmux{forktree() + " --live " + program("forkthrice").string(), 20, 5};
    tmux.wait_until(
        [](const std::string& shown) {
            return shown.starts_with("forktree") && lines_with(shown, "forkthrice") >= 1;
        },
        "the header and a row of the tree");
    tmux.keys({"q"});
    tmux.wait_for("forkkit-ended-0");
}

// The line of `screen` that holds `text` first, counted from 0; -1 if none.
int line_of(const std::string& screen, const std::string& text) {
    std::istringstream lines{screen};
    int at = 0;
    for (std::string line; std::getline(lines, line); ++at) {
        if (has(line, text)) {
            return at;
        }
    }
    return -1;
}

// On a laptop's 80 by 24 and a wide 200 by 50: a command that has written
// nothing keeps a pane of one line, and the tree takes the rest, saying how
// many of its rows are off the screen; the pane grows by what the command
// writes; the help comes in a frame; and once the view is left, what the
// command wrote is printed on the terminal.
TEST_F(Live, TheTreeTakesTheRowsAnIdlePaneLeaves) {
    struct Size {
        int width;
        int height;
    };
    for (const Size size : {Size{80, 24}, Size{200, 50}}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        TempDir dir;
        const std::string go = (dir.path() / "go").string();
        ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0) << std::strerror(errno);
        const std::string command =
            "i=0; while [ $i -lt 60 ]; do /bin/true; i=$((i+1)); done; read line < " + go +
            "; printf 'line %s\\n' 1 2 3 4 5";
        Tmux tmux{forktree() + " --live -o " + (dir.path() / "tree").string() + " sh -c " +
                      quoted(command),
                  size.width, size.height};
        std::string shown = tmux.wait_for("ended 60");
        // The status line, then the pane's one line, at the bottom.
        EXPECT_EQ(line_of(shown, "q quits"), size.height - 2) << shown;
        EXPECT_NE(line_of(shown, " below -"), -1) << shown;

        tmux.keys({"?"});
        shown = tmux.wait_for("keys (any key closes this)");
        const int top = line_of(shown, "\u250c\u2500 keys (any key closes this) \u2500");
        EXPECT_NE(top, -1) << shown;
        EXPECT_GT(line_of(shown, "\u2514\u2500"), top) << shown;
        EXPECT_NE(line_of(shown, "\u2502 ?                this help"), -1) << shown;
        tmux.keys({"Escape"});
        tmux.wait_until([](const std::string& screen) { return !has(screen, "any key closes"); },
                        "the help closed");

        std::ofstream{go} << "go\n";
        shown = tmux.wait_for("line 5");
        // Five lines, and the cursor's below them: six of the pane's rows.
        EXPECT_EQ(line_of(shown, "line 1"), size.height - 6) << shown;
        EXPECT_EQ(line_of(shown, "q quits"), size.height - 7) << shown;

        tmux.wait_for("ended 61");
        tmux.keys({"q"});
        shown = tmux.wait_for("forkkit-ended-0");
        EXPECT_TRUE(has(shown,
                        "What the command's terminal showed when the view ended:\nline 1\n"
                        "line 2\nline 3\nline 4\nline 5\nforkkit-ended-0"))
            << shown;
    }
}

// Without a terminal there is nothing to draw on: forktree says so, and
// runs nothing.
TEST(LiveRefusal, RefusesWithoutATerminal) {
    TempDir dir;
    const std::string mark = (dir.path() / "ran").string();
    const Outcome result = run({forktree(), "--live", "/bin/touch", mark}, Sink::pipe);
#ifdef FORKKIT_WITH_LIVE
    EXPECT_EQ(result.err, "forktree: --live: standard input and output must be a terminal\n");
#else
    EXPECT_TRUE(has(result.err, "built without its live view")) << result.err;
#endif
    EXPECT_EQ(result.exit_code(), 1);
    EXPECT_FALSE(std::filesystem::exists(mark));
}

}  // namespace
}  // namespace forkkit::testing
