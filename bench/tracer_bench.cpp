// SPDX-License-Identifier: MIT
// Times forktree against the bare program and against strace -f, side by
// side in one run, and prints the medians with their ratios to the bare run;
// and forktree against its own tracer without exit stops, which shows what
// the exact "outlived its parent" marks cost, and against the least tracer
// that follows forks, which shows what forktree's work at its stops costs;
// and without the seccomp filter that keeps CLONE_UNTRACED children traced
// (installed as root); and
// what reading each exec's command line and folder and each process's cost
// adds, and --env; what recording calls costs a watched process (-p),
// where no filter can be given; and the BPF back end against the bare run
// and ptrace, on workloads of a second or more, with its fixed cost apart;
// and short runs, where that fixed cost (loading the programs) is most of
// the time, with each step of the load apart; what the live view costs
// a command, under each back end; and what a watch of the whole machine
// (--system) costs the commands that run meanwhile.
//   tracer_bench [ROUNDS [stops|floor|filter|details|attach|bpf|load|live|system|baseline]]
// With a section named, only that table is measured.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.hpp"

using forkkit::bench::bpf_usable;
using forkkit::bench::built;
using forkkit::bench::Command;

namespace {

struct Workload {
    std::string label;
    std::vector<std::string> argv;
    int processes;
};

std::vector<std::string> prefixed(std::vector<std::string> prefix,
                                  const std::vector<std::string>& argv) {
    prefix.insert(prefix.end(), argv.begin(), argv.end());
    return prefix;
}

// A C project of 20 files in a new folder, removed with the object.
class CProject {
public:
    CProject() : dir_{"forkkit-bench"} {
        std::string objects;
        std::string calls;
        for (int i = 0; i < 19; ++i) {
            const std::string unit = "unit" + std::to_string(i);
            write(unit + ".c",
                  "int " + unit + "(int x) { return x * " + std::to_string(i) + " + 1; }\n");
            objects += " " + unit + ".o";
            calls += "int " + unit + "(int); ";
        }
        write("main.c", calls + "int main(void) { return unit0(0) - 1; }\n");
        write("Makefile",
              "prog: main.o" + objects + "\n\t$(CC) -o $@ $^\n%.o: %.c\n\t$(CC) -c -o $@ $<\n");
    }

    [[nodiscard]] std::vector<std::string> make() const {
        return {"/usr/bin/make", "-s", "-B", "-j2", "-C", dir_.path(), "CC=/usr/bin/cc"};
    }

private:
    void write(const std::string& name, const std::string& text) const {
        std::ofstream{std::filesystem::path{dir_.path()} / name} << text;
    }

    forkkit::bench::TempFolder dir_;
};

// forkloop, and make -j2 of the project where make and cc are installed.
// forkloop 50 times over from one shell: 800 processes, 50 execs.
Workload forkloop_50() {
    return {"forkloop x50, one sh",
            {"/bin/sh", "-c", "for i in $(seq 50); do " + built("forkloop") + "; done"},
            0};
}

std::vector<Workload> forkloop_and_build(const CProject& project) {
    std::vector<Workload> workloads = {{"forkloop", {built("forkloop")}, 16}};
    if (::access("/usr/bin/make", X_OK) == 0 && ::access("/usr/bin/cc", X_OK) == 0) {
        workloads.push_back({"make -j2, 20 C files", project.make(), 0});
    } else {
        std::printf("(make or cc is not installed: no build measured)\n");
    }
    return workloads;
}

// What the seccomp filter costs: fault rules that never fire stop each
// process only at its fork calls; --calls at its waits and its writes to
// standard output and error. The fair rival is strace with its own filter.
void filtered_calls(int rounds, bool have_strace) {
    const CProject project;
    const std::vector<Workload> workloads = forkloop_and_build(project);
    std::printf(
        "\nthe seccomp filter: a rule that never fires (--fail fork:1000000) and --calls,\n"
        "against plain forktree; strace -f --seccomp-bpf -e trace=process,write,wait4\n\n");
    std::printf("%-22s %12s %20s %20s %22s\n", "workload", "forktree ms", "--fail ms", "--calls ms",
                "strace --seccomp-bpf");
    for (const Workload& workload : workloads) {
        std::vector<Command> commands = {
            {"forktree", prefixed({built("forktree"), "-o", "/dev/null", "--"}, workload.argv)},
            {"--fail",
             prefixed({built("forktree"), "-o", "/dev/null", "--fail", "fork:1000000", "--"},
                      workload.argv)},
            {"--calls",
             prefixed({built("forktree"), "-o", "/dev/null", "--calls", "--"}, workload.argv)},
        };
        if (have_strace) {
            commands.push_back({"strace", prefixed({"strace", "-f", "-qq", "--seccomp-bpf", "-e",
                                                    "trace=process,write,wait4", "-o", "/dev/null"},
                                                   workload.argv)});
        }
        std::vector<double> ms = forkkit::bench::median_ms(commands, rounds);
        auto ratio = [&](std::size_t i) {
            char text[40];
            std::snprintf(text, sizeof text, "%.2f (%.2fx)", ms[i], ms[i] / ms[0]);
            return std::string{text};
        };
        std::printf("%-22s %12.2f %20s %20s %22s\n", workload.label.c_str(), ms[0],
                    ratio(1).c_str(), ratio(2).c_str(),
                    have_strace ? ratio(3).c_str() : "not installed");
    }
}

// What forktree's record of what each process ran and cost adds: plain
// forktree against the same tracer without those reads, and --env.
void details(int rounds) {
    const CProject project;
    const std::vector<Workload> workloads = forkloop_and_build(project);
    std::printf(
        "\nwhat each process ran and cost: plain forktree against the same tracer without\n"
        "reading argv, cwd, CPU time and peak memory; and forktree --env\n\n");
    std::printf("%-22s %12s %28s %28s\n", "workload", "forktree ms", "no details ms", "--env ms");
    for (const Workload& workload : workloads) {
        std::vector<Command> commands = {
            {"forktree", prefixed({built("forktree"), "-o", "/dev/null", "--"}, workload.argv)},
            {"no details", prefixed({built("tracer_variant"), "--no-details"}, workload.argv)},
            {"--env",
             prefixed({built("forktree"), "-o", "/dev/null", "--env", "--"}, workload.argv)},
        };
        std::vector<double> ms = forkkit::bench::median_ms(commands, rounds);
        char without[48];
        std::snprintf(without, sizeof without, "%.2f (forktree %.3fx)", ms[1], ms[0] / ms[1]);
        char environment[48];
        std::snprintf(environment, sizeof environment, "%.2f (%.3fx no details)", ms[2],
                      ms[2] / ms[1]);
        std::printf("%-22s %12.2f %28s %28s\n", workload.label.c_str(), ms[0], without,
                    environment);
    }
}

// What each ptrace stop costs: forktree against the bare program, strace
// -f, and its own tracer without exit stops or without the untraced guard.
void stops(int rounds, bool have_strace) {
    // "fan-out 1" forks nothing: it measures what tracing costs a run
    // before the first fork, so that the cost per created process can be
    // told apart from it.
    const std::vector<Workload> workloads = {
        {"forkloop", {built("forkloop")}, 16},
        {"fan-out 1", {built("manyforks"), "fan", "1"}, 1},
        {"fan-out 16", {built("manyforks"), "fan", "16"}, 16},
        {"fan-out 1024", {built("manyforks"), "fan", "1024"}, 1024},
    };

    std::printf("median of %d interleaved runs; ratio to the bare run in brackets\n\n", rounds);
    std::printf("%-14s %10s %20s %20s %22s %24s %26s\n", "workload", "bare ms", "forktree ms",
                "strace -f ms", "forktree per fork", "no exit stops ms", "no untraced guard ms");
    double fixed_extra = 0;
    for (const Workload& workload : workloads) {
        std::vector<Command> commands = {
            {"bare", workload.argv},
            {"forktree", prefixed({built("forktree"), "-o", "/dev/null", "--"}, workload.argv)},
            {"no exit stops",
             prefixed({built("tracer_variant"), "--no-exit-stops"}, workload.argv)},
            {"no untraced guard",
             prefixed({built("tracer_variant"), "--no-untraced-guard"}, workload.argv)},
        };
        if (have_strace) {
            commands.push_back(
                {"strace", prefixed({"strace", "-f", "-qq", "-o", "/dev/null"}, workload.argv)});
        }
        std::vector<double> ms = forkkit::bench::median_ms(commands, rounds);
        char traced[32];
        std::snprintf(traced, sizeof traced, "%.2f (%.2fx)", ms[1], ms[1] / ms[0]);
        char straced[32] = "not installed";
        if (have_strace) {
            std::snprintf(straced, sizeof straced, "%.2f (%.2fx)", ms[4], ms[4] / ms[0]);
        }
        // forktree's extra time beyond its fixed cost, per process created.
        double extra = ms[1] - ms[0];
        char per_fork[32] = "-";
        if (workload.processes == 1) {
            fixed_extra = extra;
        } else if (workload.label.starts_with("fan-out")) {
            const double each = (extra - fixed_extra) * 1000.0 / (workload.processes - 1);
            // Less than the fixed cost: the difference is lost in the
            // run-to-run spread, and is no cost at all.
            if (each < 0) {
                std::snprintf(per_fork, sizeof per_fork, "within the spread");
            } else {
                std::snprintf(per_fork, sizeof per_fork, "%.1f us", each);
            }
        }
        // The exit stops' share: forktree's time over the same tracer's without.
        char without[40];
        std::snprintf(without, sizeof without, "%.2f (forktree %.2fx)", ms[2], ms[1] / ms[2]);
        char unguarded[40];
        std::snprintf(unguarded, sizeof unguarded, "%.2f (forktree %.2fx)", ms[3], ms[1] / ms[3]);
        std::printf("%-14s %10.2f %20s %20s %22s %24s %26s\n", workload.label.c_str(), ms[0],
                    traced, straced, per_fork, without, unguarded);
    }
}

// forktree against the floor for a tracer that follows forks: the same
// stops with nothing read and nothing recorded (least_tracer), with and
// without an exit stop for each task; and against its own tracer with exit
// stops only for the processes that made a task of their own.
void least(int rounds) {
    const std::vector<Workload> workloads = {
        {"forkloop", {built("forkloop")}, 16},
        forkloop_50(),
        {"fan-out 16", {built("manyforks"), "fan", "16"}, 16},
        {"fan-out 1024", {built("manyforks"), "fan", "1024"}, 1024},
    };
    std::printf(
        "\nforktree against the least tracer that follows forks, median of %d interleaved\n"
        "runs; in brackets, forktree's ratio to each\n\n",
        rounds);
    std::printf("%-22s %10s %12s %24s %24s %24s\n", "workload", "bare ms", "forktree ms",
                "least tracer ms", "least, exit stops ms", "sparing leaves ms");
    for (const Workload& workload : workloads) {
        const std::vector<Command> commands = {
            {"bare", workload.argv},
            {"forktree", prefixed({built("forktree"), "-o", "/dev/null", "--"}, workload.argv)},
            {"least", prefixed({built("least_tracer")}, workload.argv)},
            {"least, exits", prefixed({built("least_tracer"), "--exits"}, workload.argv)},
            {"sparing leaves",
             prefixed({built("tracer_variant"), "--spare-exit-stops"}, workload.argv)},
        };
        const std::vector<double> ms = forkkit::bench::median_ms(commands, rounds);
        auto against = [&](std::size_t i) {
            char text[40];
            std::snprintf(text, sizeof text, "%.2f (forktree %.3fx)", ms[i], ms[1] / ms[i]);
            return std::string{text};
        };
        std::printf("%-22s %10.2f %12.2f %24s %24s %24s\n", workload.label.c_str(), ms[0], ms[1],
                    against(2).c_str(), against(3).c_str(), against(4).c_str());
    }
}

// A watch (-p) against the same work traced from its start: with no filter,
// --calls under -p stops at every call. The work waits 100 ms before it
// starts, so that forktree has attached by then; the wait is in every
// column alike.
void attach(int rounds) {
    const std::string work = "sleep 0.1; exec " + built("manyforks") + " fan 256";
    const std::string watched =
        "/bin/sh -c '" + work + "' & exec " + built("forktree") + " -o /dev/null";
    std::printf(
        "\nwatching a running process (-p) against the same work traced from its start:\n"
        "manyforks fan 256, after 100 ms; plain, and with --calls\n\n");
    std::printf("%-16s %12s %22s %22s %22s\n", "", "bare ms", "plain ms", "--calls ms",
                "--calls - bare ms");
    const std::vector<Command> commands = {
        {"bare", {"/bin/sh", "-c", work}},
        {"command", {built("forktree"), "-o", "/dev/null", "/bin/sh", "-c", work}},
        {"command --calls",
         {built("forktree"), "-o", "/dev/null", "--calls", "/bin/sh", "-c", work}},
        {"-p", {"/bin/sh", "-c", watched + " -p $!"}},
        {"-p --calls", {"/bin/sh", "-c", watched + " --calls -p $!"}},
    };
    const std::vector<double> ms = forkkit::bench::median_ms(commands, rounds);
    auto row = [&](const char* label, double plain, double calls) {
        char plain_text[32];
        std::snprintf(plain_text, sizeof plain_text, "%.2f (%.2fx)", plain, plain / ms[0]);
        char calls_text[32];
        std::snprintf(calls_text, sizeof calls_text, "%.2f (%.2fx)", calls, calls / ms[0]);
        std::printf("%-16s %12.2f %22s %22s %22.2f\n", label, ms[0], plain_text, calls_text,
                    calls - ms[0]);
    };
    row("from its start", ms[1], ms[2]);
    row("watched (-p)", ms[3], ms[4]);
}

// The BPF back end: loading and attaching its programs costs a fixed time
// per run, measured on /bin/true; the cost per process is measured on
// workloads long enough that the fixed time does not hide it, and shown
// with the fixed time taken off as well.
// Workloads that last a second or more: forkloop a thousand times, the
// 1024 fan-out ten times, and, where make and cc are installed, `make -j2`
// of `project` five times.
std::vector<Workload> long_workloads(const CProject& project) {
    const std::string forkloop_1000 = "for i in $(seq 1000); do " + built("forkloop") + "; done";
    const std::string fan_10 = "for i in $(seq 10); do " + built("manyforks") + " fan 1024; done";
    std::vector<Workload> workloads = {
        {"forkloop x1000, one sh", {"/bin/sh", "-c", forkloop_1000}, 0},
        {"fan-out 1024 x10", {"/bin/sh", "-c", fan_10}, 0},
    };
    if (::access("/usr/bin/make", X_OK) == 0 && ::access("/usr/bin/cc", X_OK) == 0) {
        std::string make_5;
        for (const std::string& word : project.make()) {
            make_5 += word + " ";
        }
        workloads.push_back({"make -j2, 20 C files x5",
                             {"/bin/sh", "-c", "for i in 1 2 3 4 5; do " + make_5 + "; done"},
                             0});
    }
    return workloads;
}

void bpf(int rounds, bool have_strace) {
    if (!bpf_usable()) {
        std::printf("\nthe BPF back end cannot be used here (forktree said why above)\n");
        return;
    }
    const CProject project;
    const std::vector<Workload> workloads = long_workloads(project);
    const std::vector<Command> fixed = {
        {"bare", {"/bin/true"}},
        {"bpf", {built("forktree"), "--backend", "bpf", "-o", "/dev/null", "/bin/true"}},
        {"bpf --calls",
         {built("forktree"), "--backend", "bpf", "--calls", "-o", "/dev/null", "/bin/true"}},
    };
    const std::vector<double> fixed_ms = forkkit::bench::median_ms(fixed, rounds);
    const double load = fixed_ms[1] - fixed_ms[0];
    const double load_calls = fixed_ms[2] - fixed_ms[0];
    std::printf(
        "\nthe BPF back end, median of %d interleaved runs. Its fixed cost, loading and\n"
        "attaching the programs, on /bin/true: %.2f ms, %.2f ms with --calls. In brackets:\n"
        "the ratio to the bare run, then the same with that fixed cost taken off\n\n",
        rounds, load, load_calls);
    std::printf("%-22s %10s %18s %24s %24s %18s %12s\n", "workload", "bare ms", "ptrace ms",
                "bpf ms", "bpf --calls ms", "strace -f ms", "bpf/ptrace");
    for (const Workload& workload : workloads) {
        std::vector<Command> commands = {
            {"bare", workload.argv},
            {"ptrace", prefixed({built("forktree"), "-o", "/dev/null", "--"}, workload.argv)},
            {"bpf", prefixed({built("forktree"), "--backend", "bpf", "-o", "/dev/null", "--"},
                             workload.argv)},
            {"bpf --calls",
             prefixed({built("forktree"), "--backend", "bpf", "--calls", "-o", "/dev/null", "--"},
                      workload.argv)},
        };
        if (have_strace) {
            commands.push_back(
                {"strace", prefixed({"strace", "-f", "-qq", "-o", "/dev/null"}, workload.argv)});
        }
        const std::vector<double> ms = forkkit::bench::median_ms(commands, rounds);
        auto ratio = [&](double value) {
            char text[40];
            std::snprintf(text, sizeof text, "%.1f (%.2fx)", value, value / ms[0]);
            return std::string{text};
        };
        auto both = [&](double value, double fixed_cost) {
            char text[40];
            std::snprintf(text, sizeof text, "%.1f (%.3fx, %.3fx)", value, value / ms[0],
                          (value - fixed_cost) / ms[0]);
            return std::string{text};
        };
        std::printf("%-22s %10.1f %18s %24s %24s %18s %12.3f\n", workload.label.c_str(), ms[0],
                    ratio(ms[1]).c_str(), both(ms[2], load).c_str(),
                    both(ms[3], load_calls).c_str(),
                    have_strace ? ratio(ms[4]).c_str() : "not installed", ms[2] / ms[1]);
    }
}

// Short runs, where the BPF back end's fixed cost, loading and attaching
// its programs, is most of the time: /bin/true, and forkloop fifty times in
// one shell, about half a second. Each back end, and BPF without the kernel's
// types kept apart (a cache folder that cannot be made), which shows what
// keeping them saves. Then each step of the load, measured in process.
// forktree's peak memory on the 1024 fan-out under each back end, the
// median of `rounds` runs, interleaved.
void peak_memory(int rounds) {
    const std::vector<std::string> fan = {built("manyforks"), "fan", "1024"};
    const std::vector<std::vector<std::string>> runs = {
        prefixed({built("forktree"), "-o", "/dev/null", "--"}, fan),
        prefixed({built("forktree"), "--backend", "bpf", "-o", "/dev/null", "--"}, fan),
        prefixed({built("forktree"), "--backend", "bpf", "--calls", "-o", "/dev/null", "--"}, fan),
    };
    std::vector<std::vector<long>> peaks(runs.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < runs.size(); ++i) {
            peaks[i].push_back(forkkit::bench::measure(runs[i]).peak_kib);
        }
    }
    std::vector<double> mb;
    for (std::vector<long>& peak : peaks) {
        std::ranges::sort(peak);
        mb.push_back(static_cast<double>(peak[peak.size() / 2]) / 1024.0);
    }
    std::printf("%-22s %9s %16.1f %24.1f %24.1f   (peak MB; bpf %.2fx ptrace)\n",
                "fan-out 1024, peak MB", "-", mb[0], mb[1], mb[2], mb[1] / mb[0]);
}

void load(int rounds) {
    if (!bpf_usable()) {
        std::printf("\nthe BPF back end cannot be used here (forktree said why above)\n");
        return;
    }
    const std::vector<Workload> workloads = {
        {"/bin/true", {"/bin/true"}, 1},
        forkloop_50(),
    };
    std::printf(
        "\nshort runs, median of %d interleaved runs, the BPF load included; in brackets,\n"
        "the ratio to the bare run, and for bpf, to ptrace's run as well\n\n",
        rounds);
    std::printf("%-22s %9s %16s %24s %24s %24s\n", "workload", "bare ms", "ptrace ms", "bpf ms",
                "bpf --calls ms", "bpf, no kept types ms");
    for (const Workload& workload : workloads) {
        const std::vector<std::string> bpf = {built("forktree"), "--backend", "bpf", "-o",
                                              "/dev/null"};
        const std::vector<Command> commands = {
            {"bare", workload.argv},
            {"ptrace", prefixed({built("forktree"), "-o", "/dev/null", "--"}, workload.argv)},
            {"bpf", prefixed(prefixed(bpf, {"--"}), workload.argv)},
            {"bpf --calls", prefixed(prefixed(bpf, {"--calls", "--"}), workload.argv)},
            // env runs in each column alike: its own exec is not the load's.
            {"bpf, no kept types",
             prefixed(prefixed(prefixed({"/usr/bin/env", "XDG_CACHE_HOME=/dev/null"}, bpf), {"--"}),
                      workload.argv)},
        };
        const std::vector<double> ms = forkkit::bench::median_ms(commands, rounds);
        auto against_both = [&](double value) {
            char text[48];
            std::snprintf(text, sizeof text, "%.1f (%.2fx, %.2fx)", value, value / ms[0],
                          value / ms[1]);
            return std::string{text};
        };
        char ptrace[32];
        std::snprintf(ptrace, sizeof ptrace, "%.1f (%.2fx)", ms[1], ms[1] / ms[0]);
        std::printf("%-22s %9.1f %16s %24s %24s %24s\n", workload.label.c_str(), ms[0], ptrace,
                    against_both(ms[2]).c_str(), against_both(ms[3]).c_str(),
                    against_both(ms[4]).c_str());
    }
    // --runs loads the programs once for all its runs (and records the
    // calls, for the outputs it counts).
    const std::vector<Command> runs = {
        {"ptrace", {built("forktree"), "--runs", "100", "-o", "/dev/null", "/bin/true"}},
        {"bpf",
         {built("forktree"), "--backend", "bpf", "--runs", "100", "-o", "/dev/null", "/bin/true"}},
    };
    const std::vector<double> runs_ms = forkkit::bench::median_ms(runs, std::min(rounds, 11));
    std::printf("%-22s %9s %16.1f %24.1f   (bpf %.2fx ptrace; median of %d)\n",
                "--runs 100 /bin/true", "-", runs_ms[0], runs_ms[1], runs_ms[1] / runs_ms[0],
                std::min(rounds, 11));
    peak_memory(std::min(rounds, 11));
    std::printf("\n");
    std::fflush(stdout);
    std::system((built("load_phases") + " " + std::to_string(rounds)).c_str());
}

// How long `argv` (a forktree run of a shell command) takes on a new
// terminal, 120 by 40, until the shell command has run: it writes a line
// on descriptor 3 as its last act. The view stays after the run until q,
// so q is typed every 50 ms from then on, until forktree has ended; then
// whatever the run left behind is waited for (the bench is its
// subreaper), so that no run starts with another's processes about.
double terminal_run_ms(const std::vector<std::string>& argv) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::perror("posix_openpt");
        std::exit(1);
    }
    const int terminal = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
    const winsize size{40, 120, 0, 0};
    ::ioctl(terminal, TIOCSWINSZ, &size);
    int done[2];
    if (terminal < 0 || ::pipe2(done, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::exit(1);
    }
    std::vector<char*> words;
    words.reserve(argv.size() + 1);
    for (const std::string& word : argv) {
        words.push_back(const_cast<char*>(word.c_str()));
    }
    words.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        ::ioctl(terminal, TIOCSCTTY, 0);
        for (int fd = 0; fd <= 2; ++fd) {
            ::dup2(terminal, fd);
        }
        ::dup2(done[1], 3);
        ::execv(words[0], words.data());
        ::_exit(127);
    }
    ::close(terminal);
    ::close(done[1]);
    std::optional<std::chrono::steady_clock::time_point> end;
    char buffer[65536];
    for (bool running = true; running;) {
        pollfd watched[2] = {{master, POLLIN, 0}, {done[0], POLLIN, 0}};
        ::poll(watched, end ? 1 : 2, end ? 50 : 1000);
        if ((watched[0].revents & POLLIN) != 0) {
            (void)!::read(master, buffer, sizeof buffer);  // the screen, not kept
        }
        if (!end && (watched[1].revents & (POLLIN | POLLHUP)) != 0) {
            end = std::chrono::steady_clock::now();
        }
        // Orphans of the run come here, and are collected as they end.
        int status = 0;
        for (pid_t ended; (ended = ::waitpid(-1, &status, WNOHANG)) > 0;) {
            running = running && ended != child;
        }
        if (end && running) {
            (void)!::write(master, "q", 1);
        }
    }
    ::close(done[0]);
    ::close(master);
    int status = 0;
    while (forkkit::bench::wait_for(-1, &status) > 0) {
    }
    return std::chrono::duration<double, std::milli>(*end - start).count();
}

// The live view's cost to the command: the long workloads under each back
// end, with and without --live, each on a terminal, timed until the
// workload itself has run.
void live(int rounds) {
    const CProject project;
    const bool usable = bpf_usable();
    std::printf(
        "\nthe live view, median of %d interleaved runs, each on a new terminal, timed until\n"
        "the command has run; in brackets, the ratio to the same back end without --live\n\n",
        rounds);
    std::printf("%-24s %12s %22s %12s %22s\n", "workload", "ptrace ms", "ptrace --live ms",
                "bpf ms", "bpf --live ms");
    for (const Workload& workload : long_workloads(project)) {
        const std::string marked = workload.argv.back() + "; echo >&3";
        std::vector<std::vector<std::string>> variants;
        for (const char* backend : {"ptrace", "bpf"}) {
            for (const bool with_live : {false, true}) {
                if (std::string_view{backend} == "bpf" && !usable) {
                    continue;
                }
                std::vector<std::string> argv{built("forktree"), "--backend", backend, "-o",
                                              "/dev/null"};
                if (with_live) {
                    argv.emplace_back("--live");
                }
                argv.insert(argv.end(), {"--", "/bin/sh", "-c", marked});
                variants.push_back(argv);
            }
        }
        std::vector<std::vector<double>> times(variants.size());
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t i = 0; i < variants.size(); ++i) {
                times[i].push_back(terminal_run_ms(variants[i]));
            }
        }
        std::vector<double> ms;
        for (std::vector<double>& each : times) {
            std::sort(each.begin(), each.end());
            ms.push_back(each[each.size() / 2]);
        }
        auto with_ratio = [&](std::size_t at) {
            char text[40];
            if (at >= ms.size()) {
                return std::string{"-"};
            }
            std::snprintf(text, sizeof text, "%.1f (%.3fx)", ms[at], ms[at] / ms[at - 1]);
            return std::string{text};
        };
        auto plain = [&](std::size_t at) {
            char text[24];
            std::snprintf(text, sizeof text, "%.1f", ms[at]);
            return at < ms.size() ? std::string{text} : std::string{"-"};
        };
        std::printf("%-24s %12s %22s %12s %22s\n", workload.label.c_str(), plain(0).c_str(),
                    with_ratio(1).c_str(), plain(2).c_str(), with_ratio(3).c_str());
    }
}

// What a watch of the whole machine costs the machine's commands: each long
// workload alone, and while `forktree --system` records every process,
// started before each run it times and ended after it.
void machine(int rounds) {
    if (!bpf_usable()) {
        std::printf("\nthe BPF back end cannot be used here (forktree said why above)\n");
        return;
    }
    const CProject project;
    std::printf(
        "\na watch of the whole machine, median of %d interleaved runs of each workload,\n"
        "alone and while forktree --system records everything; in brackets, the ratio\n\n",
        rounds);
    std::printf("%-24s %12s %24s\n", "workload", "alone ms", "--system watching ms");
    for (const Workload& workload : long_workloads(project)) {
        std::vector<double> alone;
        std::vector<double> watched;
        for (int round = 0; round < rounds; ++round) {
            alone.push_back(forkkit::bench::group_run_ms({"alone", workload.argv}));
            const pid_t watch = forkkit::bench::start_watch({"--system", "-o", "/dev/null"});
            if (watch < 0) {
                std::printf("forktree --system could not start\n");
                return;
            }
            // The watch is a child of the bench's too: the run is timed by
            // its own process group.
            watched.push_back(forkkit::bench::group_run_ms({"watched", workload.argv}));
            ::kill(watch, SIGTERM);
            int status = 0;
            forkkit::bench::wait_for(watch, &status);
        }
        std::sort(alone.begin(), alone.end());
        std::sort(watched.begin(), watched.end());
        const double alone_ms = alone[alone.size() / 2];
        const double watched_ms = watched[watched.size() / 2];
        char with_ratio[40];
        std::snprintf(with_ratio, sizeof with_ratio, "%.1f (%.3fx)", watched_ms,
                      watched_ms / alone_ms);
        std::printf("%-24s %12.1f %24s\n", workload.label.c_str(), alone_ms, with_ratio);
    }
}

// This forktree against another build of it, named by $FORKKIT_BASELINE_FORKTREE
// (an earlier commit's, say), under each back end: what a change costs.
void baseline(int rounds) {
    const char* before = std::getenv("FORKKIT_BASELINE_FORKTREE");
    if (before == nullptr || ::access(before, X_OK) != 0) {
        std::printf("\nno baseline: FORKKIT_BASELINE_FORKTREE names no forktree to compare with\n");
        return;
    }
    const bool usable = bpf_usable();
    const CProject project;
    std::printf(
        "\nthis forktree against %s, median of %d interleaved runs; in brackets,\n"
        "this one's time over the baseline's\n\n",
        before, rounds);
    std::printf("%-24s %14s %22s %14s %22s\n", "workload", "ptrace was ms", "ptrace now ms",
                "bpf was ms", "bpf now ms");
    for (const Workload& workload : long_workloads(project)) {
        std::vector<Command> commands;
        for (const char* backend : {"ptrace", "bpf"}) {
            if (std::string_view{backend} == "bpf" && !usable) {
                continue;
            }
            for (const std::string& forktree : {std::string{before}, built("forktree")}) {
                commands.push_back(
                    {backend, prefixed({forktree, "--backend", backend, "-o", "/dev/null", "--"},
                                       workload.argv)});
            }
        }
        const std::vector<double> ms = forkkit::bench::median_ms(commands, rounds);
        // The baseline's time, then this one's with the ratio; "-" where
        // the back end cannot be used.
        auto was = [&](std::size_t at) {
            char text[40];
            std::snprintf(text, sizeof text, "%.1f", ms[at]);
            return at < ms.size() ? std::string{text} : std::string{"-"};
        };
        auto now = [&](std::size_t at) {
            char text[40];
            std::snprintf(text, sizeof text, "%.1f (%.3fx)", ms[at + 1], ms[at + 1] / ms[at]);
            return at < ms.size() ? std::string{text} : std::string{"-"};
        };
        std::printf("%-24s %14s %22s %14s %22s\n", workload.label.c_str(), was(0).c_str(),
                    now(0).c_str(), was(2).c_str(), now(2).c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    forkkit::bench::begin();
    const std::string only = argc == 3 ? argv[2] : "";
    if (!only.empty() && only != "stops" && only != "floor" && only != "filter" &&
        only != "details" && only != "attach" && only != "bpf" && only != "load" &&
        only != "live" && only != "system" && only != "baseline") {
        std::fprintf(stderr,
                     "usage: tracer_bench [ROUNDS "
                     "[stops|floor|filter|details|attach|bpf|load|live|system|baseline]]\n");
        return 2;
    }
    const std::optional<int> rounds = forkkit::bench::rounds_from(std::min(argc, 2), argv, 41);
    if (!rounds) {
        return 2;
    }
    const bool have_strace = std::system("strace -V >/dev/null 2>&1") == 0;
    if (only.empty() || only == "stops") {
        stops(*rounds, have_strace);
    }
    if (only.empty() || only == "floor") {
        least(*rounds);
    }
    if (only.empty() || only == "filter") {
        filtered_calls(*rounds, have_strace);
    }
    if (only.empty() || only == "details") {
        details(*rounds);
    }
    if (only.empty() || only == "attach") {
        attach(*rounds);
    }
    if (only.empty() || only == "bpf") {
        // Its workloads last a second or more: fewer rounds do.
        bpf(std::min(*rounds, 11), have_strace);
    }
    if (only.empty() || only == "load") {
        load(*rounds);
    }
    if (only.empty() || only == "live") {
        live(std::min(*rounds, 11));
    }
    if (only.empty() || only == "system") {
        machine(std::min(*rounds, 11));
    }
    if (only.empty() || only == "baseline") {
        baseline(std::min(*rounds, 11));
    }
    return 0;
}
