// SPDX-License-Identifier: MIT
// The live view's pane under a flood of output: the same flood of lines
// (seq, a line a write, as a program writes to a terminal) in a plain
// terminal and on the pane of forktree --live, each in a tmux window of
// one size, in interleaved rounds. Each flood times itself from before
// its first line to after its last, so that starting tmux and forktree is
// left out. Prints the medians and the ratio of the pane's to the plain
// terminal's. Without tmux, it says so and measures nothing. It is built
// only with the live view.
//   pane_bench [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness.hpp"

namespace {

using forkkit::bench::TempFolder;

constexpr int lines = 3'000'000;

std::string quoted(const std::string& word) {
    std::string text = "'";
    for (const char c : word) {
        text += c == '\'' ? std::string{"'\\''"} : std::string(1, c);
    }
    return text + "'";
}

// Runs `command` in a new tmux window 100 by 30, with the flood timed into
// `times`; the flood's seconds, or a negative number when it never ended.
double flood_seconds(const std::string& command, const std::string& times,
                     const std::string& prefix) {
    // A server of its own each time: one just told to go may not be gone.
    static int runs = 0;
    const std::string socket = prefix + "-" + std::to_string(++runs);
    std::remove(times.c_str());
    const std::string tmux = "/usr/bin/tmux -L " + socket + " -f /dev/null ";
    if (std::system((tmux + "new-session -d -x 100 -y 30 -e TERM=xterm-256color " +
                     quoted(command + "; exec sleep 600"))
                        .c_str()) != 0) {
        return -1;
    }
    double start = 0;
    double end = 0;
    const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes{5};
    while (std::chrono::steady_clock::now() < bound) {
        std::ifstream in{times};
        if (in >> start >> end) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    (void)!std::system((tmux + "kill-server").c_str());
    return end > 0 ? end - start : -1;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    forkkit::bench::begin();
    const std::optional<int> rounds = forkkit::bench::rounds_from(argc, argv, 5);
    if (!rounds) {
        return 2;
    }
    if (::access("/usr/bin/tmux", X_OK) != 0) {
        std::printf("pane_bench: tmux is not installed (Debian package tmux): nothing measured\n");
        return 0;
    }
    const std::string forktree = forkkit::bench::built("forktree");
    TempFolder folder{"pane-bench"};
    const std::string flood = folder.path() + "/flood";
    const std::string times = folder.path() + "/times";
    {
        std::ofstream out{flood};
        out << "s=$(date +%s.%N); seq " << lines << "; echo \"$s $(date +%s.%N)\" > \"$1\"\n";
    }
    const std::string socket = "forkkit-pane-bench-" + std::to_string(::getpid());
    const std::string plain = "/bin/sh " + flood + " " + times;
    const std::string live = forktree + " --live -o /dev/null /bin/sh " + flood + " " + times;
    std::printf("seq %d, a line a write, in a tmux window 100 by 30; %d rounds\n", lines, *rounds);
    std::vector<double> plain_s;
    std::vector<double> live_s;
    for (int round = 0; round < *rounds; ++round) {
        const double a = flood_seconds(plain, times, socket);
        const double b = flood_seconds(live, times, socket);
        if (a <= 0 || b <= 0) {
            std::printf("pane_bench: a flood never ended\n");
            return 1;
        }
        plain_s.push_back(a);
        live_s.push_back(b);
        std::printf("  round %d: plain %.3f s, on the pane %.3f s\n", round + 1, a, b);
    }
    const double p = median(plain_s);
    const double l = median(live_s);
    std::printf("median: plain terminal %.3f s, forktree --live's pane %.3f s: %.2fx\n", p, l,
                l / p);
    return 0;
}
