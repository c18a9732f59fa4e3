// SPDX-License-Identifier: MIT
// forktree against an independent oracle: real workloads (a bash script, a
// parallel make, Python) run once under `strace -f` and once under the
// tracer. Both must see the same processes: as many, each made by the same
// creator, running the same programs, ending the same way, each writing the
// same bytes to the command's standard output and error; and the workload
// must print and end the same in both runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "process_tree.hpp"
#include "record/record.hpp"
#include "run.hpp"
#include "traced.hpp"
#include "views/describe.hpp"
#include "workloads.hpp"

namespace forkkit::testing {
namespace {

// Reads the log of `strace -f -q -v -xx -yy -e trace=process,chdir,...`: "PID
// call(args) = result" lines, calls split across lines by other tasks
// ("<unfinished ...>" ... "<... call resumed>"), "--- SIGX {...} ---" for
// signals, and "+++ exited with N +++" or "+++ killed by SIGX +++" at each
// task's end.
// A task's line can come before the line of the call that created it, so
// the log is read whole first and put together after.
class StraceLog {
public:
    // `cwd`: the folder the command started in.
    StraceLog(const std::string& log, std::string cwd) : start_cwd_{std::move(cwd)} {
        std::istringstream lines{log};
        for (std::string line; std::getline(lines, line);) {
            read_line(line);
        }
    }

    Tree tree() const {
        Tree tree;
        std::map<pid_t, std::size_t> index;
        auto add = [&](pid_t pid) {
            index[pid] = tree.nodes.size();
            Node node;
            node.end = "no end";
            tree.nodes.push_back(node);
        };
        add(root_);
        // A child's own creations can be logged before its creator's call
        // returns: every node first, then the links.
        for (const Creation& creation : creations_) {
            if (!creation.thread) {
                add(creation.child);
            }
        }
        for (const Creation& creation : creations_) {
            if (!creation.thread) {
                tree.nodes[index.at(process_of(creation.creator))].children.push_back(
                    index.at(creation.child));
            }
        }
        for (const ExecCall& exec : execs_) {
            tree.nodes[index.at(process_of(exec.tid))].execs.push_back(
                exec_text(exec.path, exec.argv, cwd_at(process_of(exec.tid), exec.position)));
        }
        // The command's first two writes name its two streams (see
        // announce_streams); the others are matched by the file they
        // went to, which -yy shows.
        for (const auto& [tid, file, data] : writes_) {
            Node& node = tree.nodes[index.at(process_of(tid))];
            if (writes_.size() >= 2 && file == std::get<1>(writes_[0])) {
                node.out += data;
            } else if (writes_.size() >= 2 && file == std::get<1>(writes_[1])) {
                node.err += data;
            }
        }
        for (const auto& [tid, end] : ends_) {
            if (process_of(tid) == tid) {  // not a thread
                tree.nodes[index.at(tid)].end = end;
            }
        }
        for (const auto& [tid, use] : file_uses_) {
            tree.nodes[index.at(process_of(tid))].files.push_back(use);
        }
        return tree;
    }

private:
    // Each event's position is its place in the log. A process's own
    // events are logged in the order they happened; a child's can come
    // before the line of the call that created it.
    struct Creation {
        pid_t creator;
        pid_t child;
        bool thread;
        std::size_t position;
    };
    struct ExecCall {
        pid_t tid;
        std::string path;
        std::vector<std::string> argv;
        std::size_t position;
    };
    struct FolderChange {
        pid_t tid;
        std::string folder;  // as given to chdir, or fchdir's, which -yy shows
        std::size_t position;
    };

    // A process's working folder just before the event at `position`: the
    // one it was created with (its creator's at its creation), changed by
    // each of its chdir and fchdir calls before that.
    std::string cwd_at(pid_t process, std::size_t position) const {
        std::string cwd = start_cwd_;
        for (const Creation& creation : creations_) {
            if (creation.child == process && !creation.thread) {
                cwd = cwd_at(process_of(creation.creator), creation.position);
            }
        }
        for (const FolderChange& change : folder_changes_) {
            if (change.position < position && process_of(change.tid) == process) {
                cwd = (std::filesystem::path{cwd} / change.folder).lexically_normal().string();
                if (cwd.size() > 1 && cwd.ends_with('/')) {
                    cwd.pop_back();
                }
            }
        }
        return cwd;
    }

    pid_t process_of(pid_t tid) const {
        for (const Creation& creation : creations_) {
            if (creation.child == tid) {
                return creation.thread ? process_of(creation.creator) : tid;
            }
        }
        return tid;
    }

    void read_line(const std::string& line) {
        ++position_;
        pid_t tid = 0;
        auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), tid);
        if (ec != std::errc{}) {
            return;
        }
        std::string text = line.substr(static_cast<std::size_t>(rest - line.data()));
        text.erase(0, text.find_first_not_of(' '));
        if (root_ == 0) {
            root_ = tid;
        }
        if (text.starts_with("---")) {
            return;  // a signal delivered
        }
        if (text.ends_with("<unfinished ...>")) {
            unfinished_[tid] = text.substr(0, text.size() - std::string{"<unfinished ...>"}.size());
            return;
        }
        if (text.starts_with("<... ")) {
            // A thread's exec resumes under the leader's id.
            auto pending = unfinished_.find(tid);
            if (pending == unfinished_.end()) {
                pending = std::find_if(unfinished_.begin(), unfinished_.end(), [](const auto& p) {
                    return p.second.starts_with("execve(");
                });
            }
            if (pending == unfinished_.end()) {
                return;
            }
            text = pending->second + text.substr(text.find("resumed>") + 8);
            unfinished_.erase(pending);
        }
        if (text.starts_with("+++ exited with ")) {
            ends_.emplace_back(tid, "exit " + text.substr(16, text.find(' ', 16) - 16));
        } else if (text.starts_with("+++ killed by ")) {
            ends_.emplace_back(tid, text.substr(14, text.find(' ', 14) - 14));
        } else {
            call(tid, text);
        }
    }

    // The bytes of every string between `from` and `to`, which -xx writes
    // as \xNN each.
    static std::string bytes(const std::string& text, std::size_t from, std::size_t to) {
        std::string data;
        for (auto at = text.find("\\x", from); at != std::string::npos && at < to;
             at = text.find("\\x", at + 4)) {
            data += static_cast<char>(std::stoi(text.substr(at + 2, 2), nullptr, 16));
        }
        return data;
    }

    // A call's arguments, split at the commas between them: -xx leaves no
    // bare comma in a string, and a struct's lie within braces.
    static std::vector<std::string> arguments(const std::string& text, std::size_t paren,
                                              std::size_t equals) {
        std::vector<std::string> list;
        const std::size_t close = text.rfind(')', equals);
        int depth = 0;
        std::size_t start = paren + 1;
        for (std::size_t i = start; i < close; ++i) {
            depth += text[i] == '{' || text[i] == '['   ? 1
                     : text[i] == '}' || text[i] == ']' ? -1
                                                        : 0;
            if (text[i] == ',' && depth == 0) {
                list.push_back(text.substr(start, i - start));
                start = i + 2;
            }
        }
        list.push_back(text.substr(start, close - start));
        return list;
    }

    // A path argument, absolute: against the folder that -yy shows after a
    // descriptor (AT_FDCWD</w>, 3</w/sub>), or the process's own folder.
    std::string path_of(pid_t tid, const std::string& folder, const std::string& path) const {
        const std::string name = bytes(path, 0, path.size());
        const std::string base = folder.empty() ? cwd_at(process_of(tid), position_)
                                                : bytes(folder, folder.find('<'), folder.size());
        std::string absolute = (std::filesystem::path{base} / name).lexically_normal().string();
        if (absolute.size() > 1 && absolute.ends_with('/')) {
            absolute.pop_back();
        }
        return absolute;
    }

    // open, openat, openat2, creat, the renames and the removals: what
    // --files records of them.
    void file_call(pid_t tid, const std::string& name, const std::vector<std::string>& args,
                   const std::string& value) {
        const bool at = name.ends_with("at") || name.ends_with("at2");
        const std::string error =
            value.starts_with("-1 ") ? value.substr(3, value.find(' ', 3) - 3) : std::string{};
        if (name.starts_with("rename")) {
            const std::string from = path_of(tid, at ? args[0] : "", args[at ? 1 : 0]);
            const std::string to = path_of(tid, at ? args[2] : "", args[at ? 3 : 1]);
            file_uses_.emplace_back(tid, file_use_text(name, from, to, error));
            return;
        }
        std::string path = path_of(tid, at ? args[0] : "", args[at ? 1 : 0]);
        if (name == "unlink" || name == "unlinkat" || name == "rmdir") {
            file_uses_.emplace_back(tid, file_use_text(name, path, "", error));
            return;
        }
        const std::string flags = name == "creat" ? "O_WRONLY" : args[at ? 2 : 1];
        const std::string access = flags.find("O_RDWR") != std::string::npos     ? "read-write"
                                   : flags.find("O_WRONLY") != std::string::npos ? "write"
                                                                                 : "read";
        if (error.empty() && value.find('<') != std::string::npos) {
            // The file opened, as the new descriptor names it.
            path = bytes(value, value.find('<'), value.size());
        }
        file_uses_.emplace_back(tid, file_use_text(name, path, access, error));
    }

    void call(pid_t tid, const std::string& text) {
        const auto paren = text.find('(');
        const auto equals = text.rfind(" = ");
        if (paren == std::string::npos || equals == std::string::npos) {
            return;
        }
        const std::string name = text.substr(0, paren);
        static const std::set<std::string> file_calls{"open",     "openat",   "openat2",   "creat",
                                                      "rename",   "renameat", "renameat2", "unlink",
                                                      "unlinkat", "rmdir"};
        if (file_calls.contains(name)) {
            file_call(tid, name, arguments(text, paren, equals), text.substr(equals + 3));
            return;
        }
        long result = -1;
        const std::string value = text.substr(equals + 3);
        std::from_chars(value.data(), value.data() + value.size(), result);
        if (result < 0) {
            return;
        }
        if (name == "execve") {
            // execve("path", ["arg", ...], [...]): -xx writes every byte of a
            // string as \xNN, so no bracket or quote inside one is bare.
            const auto start = text.find('"');
            const auto end = text.find('"', start + 1);
            ExecCall exec{tid, bytes(text, start, end), {}, position_};
            const auto list_end = text.find(']', end);
            for (auto open = text.find('"', end + 1); open < list_end;
                 open = text.find('"', text.find('"', open + 1) + 1)) {
                exec.argv.push_back(bytes(text, open, text.find('"', open + 1)));
            }
            execs_.push_back(std::move(exec));
        } else if (name == "chdir") {
            const auto start = text.find('"');
            folder_changes_.push_back(
                {tid, bytes(text, start, text.find('"', start + 1)), position_});
        } else if (name == "fchdir") {
            // fchdir(3<\x2f\x75\x73\x72>) = 0
            const auto start = text.find('<');
            folder_changes_.push_back({tid, bytes(text, start, text.find('>', start)), position_});
        } else if ((name == "write" || name == "writev") && result > 0) {
            // write(1<pipe:[123]>, "\x68\x69", 2) = 2: every byte in hex
            // (-xx), the file the descriptor is after it (-yy).
            const auto comma = text.find(", ", paren);
            std::string data = bytes(text, comma, equals);
            data.resize(std::min(data.size(), static_cast<std::size_t>(result)));
            const std::string descriptor = text.substr(paren + 1, comma - paren - 1);
            writes_.emplace_back(tid, descriptor.substr(descriptor.find('<')), data);
        } else if (name == "fork" || name == "vfork" || name == "clone" || name == "clone3") {
            creations_.push_back(Creation{tid, static_cast<pid_t>(result),
                                          text.find("CLONE_THREAD") != std::string::npos,
                                          position_});
        }
    }

    std::string start_cwd_;
    std::size_t position_ = 0;  // of the line being read
    pid_t root_ = 0;
    std::vector<Creation> creations_;  // in the order the log shows them
    std::vector<ExecCall> execs_;
    std::vector<FolderChange> folder_changes_;
    std::vector<std::pair<pid_t, std::string>> ends_;
    std::vector<std::tuple<pid_t, std::string, std::string>> writes_;
    std::vector<std::pair<pid_t, std::string>> file_uses_;
    std::map<pid_t, std::string> unfinished_;
};

// Each workload under each back end.
class Oracle : public ::testing::TestWithParam<WorkloadUnder> {
protected:
    void SetUp() override {
        if (std::get<1>(GetParam()) == tested::bpf) {
            SKIP_WITHOUT_BPF();
        }
    }
};

TEST_P(Oracle, ForktreeSeesWhatStraceSees) {
    const auto& [workload, backend] = GetParam();
    if (!installed("/usr/bin/strace")) {
        GTEST_SKIP() << "strace is not installed: it is the oracle (Debian package strace)";
    }
    for (const char* program : workload.needs) {
        if (!installed(program)) {
            GTEST_SKIP() << program << " is not installed: the workload needs it";
        }
    }
    TempDir dir;
    for (const auto& [name, contents] : workload.files) {
        dir.add_file(name, contents);
    }
    const auto log = dir.path() / "strace.log";
    // The command first writes one byte to each of its streams, so that
    // strace's log names the files they are.
    std::vector<std::string> command{"/bin/sh", "-c", "printf o; printf e >&2; exec \"$@\"", "sh"};
    command.insert(command.end(), workload.command.begin(), workload.command.end());
    std::vector<std::string> strace{"/usr/bin/strace",
                                    "-f",
                                    "-q",
                                    "-v",
                                    "-s",
                                    "1000000",
                                    "-xx",
                                    "-yy",
                                    "-e",
                                    "trace=process,chdir,fchdir,write,writev",
                                    "-o",
                                    log.string()};
    strace.insert(strace.end(), command.begin(), command.end());

    Outcome oracle = run(strace, Sink::pipe, dir.path());
    Traced traced =
        run_traced(command, Sink::pipe, {.calls = true, .cwd = dir.path(), .backend = backend});

    EXPECT_EQ(traced.outcome.out, oracle.out);
    EXPECT_EQ(traced.outcome.err, oracle.err);
    EXPECT_EQ(traced.outcome.status, oracle.status);
    const Tree expected =
        StraceLog{read_text(log), std::filesystem::canonical(dir.path()).string()}.tree();
    const Tree seen = from_record(traced.record);
    EXPECT_GT(expected.nodes.size(), 2U);
    EXPECT_EQ(seen.nodes.size(), expected.nodes.size());
    EXPECT_EQ(canonical(seen), canonical(expected));
}

// What each process did to files: a script that makes, copies, renames and
// removes files; Python's opens beside a folder's descriptor; make. Each
// runs in its folder as it was first (the other run's files are gone),
// and strace's log of the same calls must show each process opening,
// renaming and removing the same paths, with the same access and errors.
const std::vector<Workload>& file_workloads() {
    static const std::vector<Workload> workloads = [] {
        std::vector<Workload> all{
            {"shell_makes_copies_renames_and_removes",
             {"/bin/sh", "/bin/cp", "/bin/mv", "/bin/rm", "/bin/cat", "/bin/ln"},
             {"/bin/sh", "-c",
              "echo a > a.txt; echo b >> a.txt; cp a.txt b.txt; mv b.txt c.txt; "
              "cat c.txt missing 2>/dev/null; rm a.txt; mkdir d; : > d/x; rm -r d; "
              "ln -s c.txt link; cat link > /dev/null; cd sub && cat ../c.txt > here"},
             {{"sub/.keep", ""}}},
            {"python_opens_beside_a_folder_descriptor",
             {"/usr/bin/python3"},
             {"/usr/bin/python3", "-B", "-c",
              "import os\n"
              "d = os.open('sub', os.O_RDONLY)\n"
              "os.close(os.open('f', os.O_CREAT | os.O_WRONLY, dir_fd=d))\n"
              "os.rename('f', 'g', src_dir_fd=d, dst_dir_fd=d)\n"
              "os.unlink('g', dir_fd=d)\n"
              "try:\n"
              "    os.open('none', os.O_RDWR, dir_fd=d)\n"
              "except OSError:\n"
              "    pass\n"},
             {{"sub/.keep", ""}}},
        };
        for (const Workload& workload : transparency_workloads()) {
            if (std::string_view{workload.label}.starts_with("make")) {
                all.push_back(workload);
            }
        }
        return all;
    }();
    return workloads;
}

class FilesOracle : public Oracle {};

TEST_P(FilesOracle, EachProcessUsesTheFilesStraceSeesItUse) {
    const Workload& workload = std::get<0>(GetParam());
    const session::Backend* backend = std::get<1>(GetParam());
    if (!installed("/usr/bin/strace")) {
        GTEST_SKIP() << "strace is not installed: it is the oracle (Debian package strace)";
    }
    for (const char* program : workload.needs) {
        if (!installed(program)) {
            GTEST_SKIP() << program << " is not installed: the workload needs it";
        }
    }
    if (!backend->can(session::Capability::files)) {
        GTEST_SKIP() << backend->title << " cannot record files: "
                     << backend->cannot[static_cast<std::size_t>(session::Capability::files)];
    }
    TempDir dir;
    auto fresh = [&] {
        for (const auto& entry : std::filesystem::directory_iterator{dir.path()}) {
            std::filesystem::remove_all(entry.path());
        }
        for (const auto& [name, contents] : workload.files) {
            std::filesystem::create_directories((dir.path() / name).parent_path());
            dir.add_file(name, contents);
        }
    };
    fresh();
    const auto log = std::filesystem::temp_directory_path() /
                     ("forkkit-files-oracle-" + std::to_string(::getpid()) + ".log");
    const std::string calls =
        "trace=process,chdir,fchdir,open,openat,openat2,creat,rename,renameat,renameat2,unlink,"
        "unlinkat,rmdir";
    std::vector<std::string> strace{
        "/usr/bin/strace", "-f", "-q", "-v", "-s", "1000000", "-xx", "-yy", "-e", calls, "-o",
        log.string()};
    strace.insert(strace.end(), workload.command.begin(), workload.command.end());
    const Outcome oracle = run(strace, Sink::pipe, dir.path());
    const std::string strace_log = read_text(log);
    std::filesystem::remove(log);
    fresh();
    const Traced traced = run_traced(workload.command, Sink::pipe,
                                     {.files = true, .cwd = dir.path(), .backend = backend});

    EXPECT_EQ(traced.outcome.status, oracle.status);
    ASSERT_TRUE(traced.record.files);
    const Tree expected =
        StraceLog{strace_log, std::filesystem::canonical(dir.path()).string()}.tree();
    const Tree seen = from_record(traced.record);
    std::size_t uses = 0;
    for (const Node& node : expected.nodes) {
        uses += node.files.size();
    }
    EXPECT_GT(uses, 5U);
    EXPECT_EQ(canonical(seen), canonical(expected));
}

INSTANTIATE_TEST_SUITE_P(Workloads, FilesOracle,
                         ::testing::Combine(::testing::ValuesIn(file_workloads()),
                                            ::testing::ValuesIn(each_backend)),
                         workload_under_name);

// forktree under a tracer that follows children finds the command taken
// already: it says by whom, and what to do, not the bare errno.
TEST(TracedItself, SaysWhoTookTheCommand) {
    if (!installed("/usr/bin/strace")) {
        GTEST_SKIP() << "strace is not installed: it is the outer tracer (Debian package strace)";
    }
    const Outcome outcome = run({"/usr/bin/strace", "-f", "-o", "/dev/null",
                                 program("forktree").string(), "-o", "/dev/null", "/bin/true"},
                                Sink::pipe);
    EXPECT_EQ(outcome.exit_code(), 1);
    // The sanitizers of a development build add their own complaint.
    const std::string first = outcome.err.substr(0, outcome.err.find('\n') + 1);
    const std::regex said{
        "forktree: ptrace: forktree is traced itself, by strace [0-9]+, which took the command "
        "as it was made; a process has one tracer: run forktree untraced, or with --backend "
        "bpf\n"};
    EXPECT_TRUE(std::regex_match(first, said)) << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(Workloads, Oracle,
                         ::testing::Combine(::testing::ValuesIn(transparency_workloads()),
                                            ::testing::ValuesIn(each_backend)),
                         workload_under_name);

}  // namespace
}  // namespace forkkit::testing
