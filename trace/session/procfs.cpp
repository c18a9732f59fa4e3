// SPDX-License-Identifier: MIT
#include "session/procfs.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <elf.h>
#include <fcntl.h>
#include <filesystem>
#include <span>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "fd.hpp"

namespace forkkit::session::procfs {
namespace {

std::string proc(pid_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The address AT_EXECFN holds in an auxiliary vector of `Entry`s.
template <typename Entry>
std::optional<std::uint64_t> execfn_address(std::span<const char> auxv) {
    for (std::size_t at = 0; at + sizeof(Entry) <= auxv.size(); at += sizeof(Entry)) {
        Entry entry{};
        std::copy_n(auxv.data() + at, sizeof entry, reinterpret_cast<char*>(&entry));
        if (entry.a_type == AT_NULL) {
            break;
        }
        if (entry.a_type == AT_EXECFN) {
            return entry.a_un.a_val;
        }
    }
    return std::nullopt;
}

// The whole of a file; none when it cannot be read. The kernel makes a
// task's stat or status file whole at the first read and hands over as
// much of it as the buffer holds: for those (`made_whole`), a read that
// does not fill the buffer has had it all, and the read that would only
// find the end is spared. Not so for a file of many records, such as
// children, whose reads may stop between two.
std::optional<std::string> read_from(const std::string& path, bool made_whole) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!file.valid()) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (n == 0 || (made_whole && static_cast<std::size_t>(n) < sizeof buffer)) {
            return text;
        }
    }
}

}  // namespace

std::optional<std::string> read_whole(const std::string& path) {
    return read_from(path, false);
}

std::string read_file(const std::string& path) {
    return read_whole(path).value_or(std::string{});
}

namespace {

// A task's stat or status file, empty when it cannot be read.
std::string read_shown(const std::string& path) {
    return read_from(path, true).value_or(std::string{});
}

// What follows "FIELD:" on its line of a status file, its blanks skipped.
std::optional<std::string_view> status_line(std::string_view status, std::string_view field) {
    for (std::size_t at = 0; at < status.size();) {
        std::size_t end = status.find('\n', at);
        std::string_view line = status.substr(at, end == std::string_view::npos ? end : end - at);
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            line.remove_prefix(field.size() + 1);
            line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
            return line;
        }
        if (end == std::string_view::npos) {
            break;
        }
        at = end + 1;
    }
    return std::nullopt;
}

std::optional<long> number_at(std::string_view text) {
    long value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || ptr == text.data()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<long> status_field(std::string_view status, std::string_view field) {
    const std::optional<std::string_view> line = status_line(status, field);
    return line ? number_at(*line) : std::nullopt;
}

namespace {

// The last of the numbers on a field's line: "NSpid:\t4242\t1" gives 1.
std::optional<long> last_status_field(std::string_view status, std::string_view field) {
    const std::optional<std::string_view> line = status_line(status, field);
    if (!line) {
        return std::nullopt;
    }
    const std::size_t last = line->find_last_of(" \t");
    return number_at(last == std::string_view::npos ? *line : line->substr(last + 1));
}

}  // namespace

// The entries of `folder` named by a number: /proc's processes, a
// process's threads.
std::vector<pid_t> numbered_entries(const std::string& folder) {
    std::vector<pid_t> pids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        pid_t pid = 0;
        const std::string name = entry.path().filename().string();
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec == std::errc{} && end == name.data() + name.size()) {
            pids.push_back(pid);
        }
    }
    return pids;
}

// Field `number` (from 1, PID's) of a task's stat line ("PID (COMM) STATE
// PPID PGRP SESSION TTY TPGID FLAGS ..."), counted from COMM's closing
// parenthesis, as COMM may hold spaces and parentheses; 0 when absent.
unsigned long long stat_number(const std::string& stat, int number) {
    const char* at = stat.data() + std::min(stat.rfind(')'), stat.size());
    const char* end = stat.data() + stat.size();
    for (int field = 2; field < number && at != end; ++field) {
        at = std::find(at + 1, end, ' ');
    }
    unsigned long long value = 0;
    if (at != end) {
        std::from_chars(at + 1, end, value);
    }
    return value;
}

unsigned long stat_flags(const std::string& stat) {
    return static_cast<unsigned long>(stat_number(stat, 9));
}

std::optional<record::Group> job(pid_t pid, std::int64_t ns) {
    const std::string stat = read_shown(proc(pid, "stat"));
    if (stat.empty()) {
        return std::nullopt;
    }
    record::Group group{ns, static_cast<pid_t>(stat_number(stat, 5)),
                        static_cast<pid_t>(stat_number(stat, 6))};
    // TTY is 0 with no controlling terminal; TPGID is then -1.
    if (stat_number(stat, 7) != 0) {
        const auto foreground = static_cast<pid_t>(stat_number(stat, 8));
        group.terminal =
            foreground == group.pgid ? record::Terminal::foreground : record::Terminal::background;
    }
    return group;
}

std::optional<TaskStatus> task_status(pid_t tid) {
    const std::string status = read_shown(proc(tid, "status"));
    auto tgid = status_field(status, "Tgid");
    auto ppid = status_field(status, "PPid");
    if (!tgid || !ppid) {
        return std::nullopt;
    }
    return TaskStatus{static_cast<pid_t>(*tgid), static_cast<pid_t>(*ppid),
                      status_field(status, "VmHWM")};
}

std::vector<pid_t> threads(pid_t pid) {
    return numbered_entries(proc(pid, "task"));
}

std::vector<pid_t> children(pid_t tgid, pid_t tid) {
    const std::string list =
        read_file("/proc/" + std::to_string(tgid) + "/task/" + std::to_string(tid) + "/children");
    std::vector<pid_t> pids;
    const char* at = list.data();
    const char* end = list.data() + list.size();
    while (at < end) {
        pid_t pid = 0;
        auto [next, ec] = std::from_chars(at, end, pid);
        if (ec == std::errc{}) {
            pids.push_back(pid);
        }
        at = next + 1;  // past the space after each pid
    }
    return pids;
}

char state(pid_t pid) {
    // "PID (COMM) STATE ...": COMM may hold spaces and parentheses.
    const std::string stat = read_shown(proc(pid, "stat"));
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

bool has_ended(pid_t pid, bool or_ending) {
    constexpr unsigned long pf_exiting = 0x4;
    for (pid_t tid : threads(pid)) {
        // "TID (COMM) STATE PPID PGRP SESSION TTY TPGID FLAGS ..."
        const std::string stat =
            read_shown("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) {
            continue;  // gone meanwhile
        }
        const char task_state = stat[close + 2];
        if (task_state == 'Z' || task_state == 'X') {
            continue;
        }
        if (!or_ending || (stat_flags(stat) & pf_exiting) == 0) {
            return false;
        }
    }
    return true;
}

std::string exec_path(pid_t pid, bool elf32) {
    const std::string auxv = read_file(proc(pid, "auxv"));
    auto address = elf32 ? execfn_address<Elf32_auxv_t>(auxv) : execfn_address<Elf64_auxv_t>(auxv);
    if (!address) {
        return {};
    }
    Fd mem{::open(proc(pid, "mem").c_str(), O_RDONLY | O_CLOEXEC)};
    if (!mem.valid()) {
        return {};
    }
    char buffer[4096] = {};
    ssize_t n = ::pread(mem.get(), buffer, sizeof buffer - 1, static_cast<off_t>(*address));
    return n > 0 ? program_run_by(pid, buffer) : std::string{};
}

std::string program_run_by(pid_t pid, std::string execfn) {
    // fexecve and execveat name the program by a descriptor: the program
    // is the file that it was.
    if (execfn.starts_with("/dev/fd/")) {
        std::string file = executable(pid);
        return file.empty() ? execfn : file;
    }
    return execfn;
}

std::string executable(pid_t pid) {
    char target[4096];
    ssize_t n = ::readlink(proc(pid, "exe").c_str(), target, sizeof target);
    std::string path = n > 0 ? std::string{target, static_cast<std::size_t>(n)} : std::string{};
    // A memfd is in no folder: the kernel always calls it deleted.
    constexpr std::string_view deleted = " (deleted)";
    if (path.starts_with("/memfd:") && path.ends_with(deleted)) {
        path.resize(path.size() - deleted.size());
    }
    return path;
}

std::string program(pid_t pid) {
    std::string path = exec_path(pid, false);
    if (path.empty()) {
        path = executable(pid);
    }
    return path.empty() ? comm(pid) : path;
}

std::optional<std::vector<std::string>> strings(pid_t pid, const char* entry) {
    auto block = read_whole(proc(pid, entry));
    if (!block) {
        return std::nullopt;
    }
    return null_separated(*block);
}

std::vector<std::string> null_separated(std::string_view block) {
    std::vector<std::string> list;
    for (std::size_t at = 0; at < block.size();) {
        const std::size_t end = std::min(block.find('\0', at), block.size());
        list.emplace_back(block.substr(at, end - at));
        at = end + 1;
    }
    return list;
}

std::optional<std::string> cwd(pid_t pid) {
    const std::string link = proc(pid, "cwd");
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
        if (n < 0) {
            return std::nullopt;
        }
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);  // it may have been cut: try again, larger
    }
}

std::optional<CpuTicks> cpu_ticks(pid_t pid) {
    // "PID (COMM) STATE PPID ...": utime and stime are the 14th and 15th
    // fields, the 12th and 13th after COMM's closing parenthesis.
    const std::string stat = read_shown(proc(pid, "stat"));
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    const char* at = stat.data() + close + 1;
    const char* end = stat.data() + stat.size();
    for (int field = 3; field < 14 && at != end; ++field) {
        at = std::find(at + 1, end, ' ');
    }
    CpuTicks ticks;
    for (std::uint64_t* value : {&ticks.user, &ticks.system}) {
        if (at == end) {
            return std::nullopt;
        }
        auto [next, ec] = std::from_chars(at + 1, end, *value);
        if (ec != std::errc{}) {
            return std::nullopt;
        }
        at = next;
    }
    return ticks;
}

std::string comm(pid_t pid) {
    std::string name = read_file(proc(pid, "comm"));
    if (name.ends_with('\n')) {
        name.pop_back();
    }
    return name;
}

std::vector<pid_t> processes() {
    return numbered_entries("/proc");
}

namespace {

// The inode number of the pid namespace of process `pid`, whose status is
// `status`: by the link to it, which may be closed to this process; else a
// process whose only number is the one this /proc gives is in this /proc's
// namespace. 0 when neither tells.
std::uint64_t pid_namespace(pid_t pid, std::string_view status) {
    struct stat space {};
    if (::stat(proc(pid, "ns/pid").c_str(), &space) == 0) {
        return space.st_ino;
    }
    const auto numbers = status_line(status, "NSpid");
    const bool only_here = numbers && numbers->find_first_of(" \t") == std::string_view::npos;
    return only_here && ::stat("/proc/self/ns/pid", &space) == 0 ? space.st_ino : 0;
}

}  // namespace

std::optional<Running> running(pid_t pid) {
    const std::string status = read_shown(proc(pid, "status"));
    const auto tgid = status_field(status, "Tgid");
    const auto ppid = status_field(status, "PPid");
    const auto uid = status_field(status, "Uid");
    if (!tgid || *tgid != pid || !ppid || !uid) {
        return std::nullopt;
    }
    const std::string stat = read_shown(proc(pid, "stat"));
    if (stat.empty() || has_ended(pid, true)) {
        return std::nullopt;  // a zombie, or a process on its way to be one
    }
    Running process;
    process.pid = pid;
    process.ppid = static_cast<pid_t>(*ppid);
    process.uid = static_cast<uid_t>(*uid);
    process.comm = comm(pid);
    constexpr unsigned long pf_kthread = 0x00200000;
    process.kernel_thread = (stat_flags(stat) & pf_kthread) != 0;
    process.start_ticks = stat_number(stat, 22);
    process.ns_pid = static_cast<pid_t>(last_status_field(status, "NSpid").value_or(pid));
    process.pid_ns = pid_namespace(pid, status);
    // The line of the unified hierarchy: "0::PATH".
    const std::string groups = read_file(proc(pid, "cgroup"));
    if (const auto line = groups.find("0::");
        line != std::string::npos && (line == 0 || groups[line - 1] == '\n')) {
        const auto path_end = groups.find('\n', line);
        process.cgroup = groups.substr(
            line + 3, path_end == std::string::npos ? std::string::npos : path_end - line - 3);
    }
    return process;
}

std::uint64_t start_ticks(pid_t pid) {
    return stat_number(read_shown(proc(pid, "stat")), 22);
}

std::string cgroup_root() {
    // "ID PARENT MAJOR:MINOR ROOT MOUNT OPTIONS... - TYPE SOURCE OPTIONS"
    const std::string mounts = read_file("/proc/self/mountinfo");
    std::size_t start = 0;
    while (start < mounts.size()) {
        std::size_t end = mounts.find('\n', start);
        end = end == std::string::npos ? mounts.size() : end;
        const std::string_view line{mounts.data() + start, end - start};
        start = end + 1;
        const auto separator = line.find(" - cgroup2 ");
        if (separator == std::string_view::npos) {
            continue;
        }
        std::size_t field = 0;
        for (int skipped = 0; skipped < 4 && field != std::string_view::npos; ++skipped) {
            field = line.find(' ', field + 1);
        }
        if (field != std::string_view::npos) {
            const std::size_t after = line.find(' ', field + 1);
            return std::string{line.substr(field + 1, after - field - 1)};
        }
    }
    return "/sys/fs/cgroup";
}

}  // namespace forkkit::session::procfs
