// SPDX-License-Identifier: MIT
// What --files costs, side by side:
//  - forktree's peak memory for a saved run of 1,000,000 file uses, made
//    again by show, beside the same run's processes with no uses: as a
//    build uses files (50,000 paths, each used 20 times) and at worst (a
//    path a use), with the bytes a use takes;
//  - a real build (GNU hello's make -j2, where FORKKIT_HELLO_SOURCE names
//    its source) bare, under forktree --files and under
//    strace -f --seccomp-bpf of the same calls, and, where BPF can be used,
//    under forktree --backend bpf with and without --files, in interleaved
//    rounds, with each one's ratio to bare.
//   files_bench [ROUNDS]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "harness.hpp"
#include "record/event_stream.hpp"

namespace {

namespace fs = std::filesystem;
namespace event = forkkit::record::event;

constexpr int processes = 1000;
constexpr int uses = 1'000'000;

// A saved run of `processes` children of one shell, with `uses` opens
// spread over them, naming `paths` paths in turn; none when `paths` is 0.
void write_stream(const std::string& file, int paths) {
    std::FILE* out = std::fopen(file.c_str(), "w");
    if (out == nullptr) {
        std::perror(file.c_str());
        std::exit(1);
    }
    std::fputs(forkkit::record::stream_header({.files = true}).c_str(), out);
    std::fputs(forkkit::record::event_line(event::Started{100, 1, std::nullopt}).c_str(), out);
    for (int p = 0; p < processes; ++p) {
        std::fputs(forkkit::record::event_line(
                       event::Created{p + 1, 101 + p, 100, 100, "/usr/bin/cc", std::nullopt})
                       .c_str(),
                   out);
    }
    for (int u = 0; paths > 0 && u < uses; ++u) {
        const int path = u % paths;
        const event::FileUsed used{
            101 + u % processes,
            forkkit::record::FileUse{.ns = processes + u,
                                     .call = forkkit::record::FileCall::openat,
                                     .access = forkkit::record::Access::read},
            "/build/src/part" + std::to_string(path / 100) + "/file" + std::to_string(path) + ".c",
            std::nullopt};
        std::fputs(forkkit::record::event_line(used).c_str(), out);
    }
    for (int p = 0; p < processes; ++p) {
        std::fputs(forkkit::record::event_line(
                       event::Ended{processes + uses + p, 101 + p, 0, 100, std::nullopt})
                       .c_str(),
                   out);
    }
    std::fclose(out);
}

// The peak resident memory, in KiB, of `argv` run to its end; a failure
// ends the bench.
long peak_kib(const std::vector<std::string>& argv) {
    const forkkit::bench::Measured run = forkkit::bench::measure(argv);
    if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
        std::fprintf(stderr, "files_bench: %s failed (status %d)\n", argv[0].c_str(), run.status);
        std::exit(1);
    }
    return run.peak_kib;
}

void memory() {
    const forkkit::bench::TempFolder folder{"files-bench"};
    std::printf("forktree show of a run of %d processes, its peak memory\n", processes);
    std::printf("%-40s %10s %12s\n", "uses", "peak MB", "bytes a use");
    long none = 0;
    for (const auto& [label, paths] :
         std::vector<std::pair<const char*, int>>{{"none", 0},
                                                  {"1,000,000 of 50,000 paths", 50'000},
                                                  {"1,000,000 of 1,000,000 paths", uses}}) {
        const std::string stream = folder.path() + "/run.events";
        write_stream(stream, paths);
        const long peak = peak_kib({forkkit::bench::built("forktree"), "show", stream, "--file",
                                    "/build/src/part0/file0.c", "-o", "/dev/null"});
        none = paths == 0 ? peak : none;
        std::printf("%-40s %10.1f", label, static_cast<double>(peak) / 1024);
        if (paths == 0) {
            std::printf(" %12s\n", "-");
        } else {
            std::printf(" %12.0f\n", static_cast<double>(peak - none) * 1024 / uses);
        }
    }
}

// hello's source, configured in a folder of its own; empty when there is
// none to build.
std::string configured_hello(const forkkit::bench::TempFolder& folder) {
    const char* source = std::getenv("FORKKIT_HELLO_SOURCE");
    if (source == nullptr || !fs::is_directory(source)) {
        return {};
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(source)) {
        if (entry.path().filename().string().starts_with("hello-") &&
            fs::exists(entry.path() / "configure")) {
            const std::string tree = folder.path() + "/hello";
            std::string configure = "cp -a '";
            configure += entry.path().string();
            for (const std::string& part :
                 {std::string{"' '"}, tree, std::string{"' && cd '"}, tree,
                  std::string{"' && ./configure --quiet > /dev/null"}}) {
                configure += part;
            }
            return std::system(configure.c_str()) == 0 ? tree : std::string{};
        }
    }
    return {};
}

void cost(int rounds) {
    const forkkit::bench::TempFolder folder{"files-bench-build"};
    const std::string tree = configured_hello(folder);
    if (tree.empty()) {
        std::printf("\nno build measured: FORKKIT_HELLO_SOURCE names no source of GNU hello\n");
        return;
    }
    const std::string calls =
        "trace=open,openat,openat2,creat,rename,renameat,renameat2,unlink,unlinkat,rmdir";
    // Each round builds from clean: make clean, untimed, then the build.
    auto build = [&](const std::string& label, const std::string& under) {
        return forkkit::bench::Command{label,
                                       {"/bin/sh", "-c",
                                        "cd '" + tree + "' && make -s clean > /dev/null && exec " +
                                            under + " make -s -j2 > /dev/null"}};
    };
    const std::string forktree = forkkit::bench::built("forktree") + " -o /dev/null";
    std::vector<forkkit::bench::Command> commands{
        build("make clean alone", "true"),
        build("bare", ""),
        build("forktree --files", forktree + " --files"),
        build("strace -f --seccomp-bpf", "strace -f --seccomp-bpf -qq -o /dev/null -e " + calls),
    };
    if (forkkit::bench::bpf_usable()) {
        commands.push_back(build("forktree --backend bpf", forktree + " --backend bpf"));
        commands.push_back(
            build("forktree --backend bpf --files", forktree + " --backend bpf --files"));
    } else {
        std::printf("\nno BPF rows: the BPF back end cannot be used here\n");
    }
    const std::vector<double> ms = forkkit::bench::median_ms(commands, rounds);
    // `make clean` runs in every round: its time comes off each.
    const double clean = ms[0];
    const double bare = ms[1] - clean;
    std::printf("\nGNU hello's make -j2 from clean, median of %d rounds\n", rounds);
    std::printf("%-32s %10s %10s\n", "", "ms", "x bare");
    for (std::size_t i = 1; i < commands.size(); ++i) {
        std::printf("%-32s %10.0f %10.2f\n", commands[i].label.c_str(), ms[i] - clean,
                    (ms[i] - clean) / bare);
    }
    std::printf("forktree --files / strace: %.2f\n", (ms[2] - clean) / (ms[3] - clean));
    if (commands.size() > 4) {
        std::printf("bpf --files / bpf: %.2f\n", (ms[5] - clean) / (ms[4] - clean));
    }
}

}  // namespace

int main(int argc, char** argv) {
    forkkit::bench::begin();
    const std::optional<int> rounds = forkkit::bench::rounds_from(argc, argv, 5);
    if (!rounds) {
        return 2;
    }
    memory();
    cost(*rounds);
    return 0;
}
