// SPDX-License-Identifier: MIT
#include "ptrace/reads.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "fd.hpp"
#include "record/builder.hpp"
#include "session/procfs.hpp"
#include "session/syscalls.hpp"

namespace forkkit::ptrace {

namespace {

// Task `tid`'s descriptor `fd` opened anew for reading, when it names a
// regular file; an invalid Fd otherwise. The path is looked at before it is
// opened: opening a pipe or a terminal again through /proc would touch the
// command's own objects (a FIFO's open waits for a writer, a terminal may
// become ours).
Fd open_regular(pid_t tid, int fd) {
    // stat follows the /proc descriptor link to the object it names, so the regular-file test
    // applies to the file itself and not to the link.
    const std::string path = "/proc/" + std::to_string(tid) + "/fd/" + std::to_string(fd);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return Fd{};
    }
    // These flags keep the open from blocking and from taking a terminal as controlling terminal,
    // in case the descriptor has come to name such an object since the stat.
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    // The descriptor may have been changed in between.
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return Fd{};
    }
    return file;
}

}  // namespace

// Makes a single process_vm_readv call. A short count keeps only the bytes copied. A failure
// returns -1, which leaves the string empty, the same as a read of length zero.
std::string read_memory(pid_t pid, std::uint64_t address, std::size_t length) {
    std::string bytes(length, '\0');
    iovec local{bytes.data(), length};
    iovec remote{reinterpret_cast<void*>(address), length};
    const ssize_t n = length == 0 ? 0 : ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

std::string read_string(pid_t pid, unsigned long long address) {
    std::string text;
    // Each read stops at the end of the page holding `address`. With pages of 4096 and an address
    // ending in 0xff0, the first read takes 16 bytes and later ones take whole pages. The
    // 4096-byte buffer caps each read on systems with larger pages.
    const long page = ::sysconf(_SC_PAGESIZE);
    while (text.size() < PATH_MAX) {
        char buffer[4096];
        const auto to_page_end = static_cast<std::size_t>(page - static_cast<long>(address % page));
        iovec local{buffer, std::min(sizeof buffer, to_page_end)};
        iovec remote{reinterpret_cast<void*>(address), local.iov_len};
        const ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
        // Any read that fails, even after earlier pages were read, discards all the text gathered
        // so far.
        if (n <= 0) {
            return {};
        }
        const auto length = static_cast<std::size_t>(n);
        const char* end = std::find(buffer, buffer + length, '\0');
        text.append(buffer, static_cast<std::size_t>(end - buffer));
        // A NUL was found within this read, so the string is complete.
        if (end != buffer + length) {
            return text.substr(0, PATH_MAX);
        }
        // After the first read, `address` is page-aligned, so each later read fills the buffer up
        // to the next page end.
        address += length;
    }
    return text.substr(0, PATH_MAX);
}

std::optional<std::string> read_source(pid_t tid, int fd, std::uint64_t offset_pointer,
                                       std::size_t length, std::size_t kept) {
    const std::string base = "/proc/" + std::to_string(tid);
    const Fd file = open_regular(tid, fd);
    if (!file.valid()) {
        return std::nullopt;
    }
    std::optional<long> after;
    // The offset is read as a signed 64-bit value from the tracee. A short read leaves `after`
    // empty, so the call returns none.
    if (offset_pointer != 0) {
        std::int64_t offset = 0;
        const std::string bytes = read_memory(tid, offset_pointer, sizeof offset);
        if (bytes.size() == sizeof offset) {
            std::memcpy(&offset, bytes.data(), sizeof offset);
            after = offset;
        }
    } else {
        after = session::procfs::status_field(
            session::procfs::read_file(base + "/fdinfo/" + std::to_string(fd)), "pos");
    }
    // The bytes taken lie in [after - length, after). With after 100 and length 30, they begin at
    // 70. An offset smaller than the length cannot hold them.
    if (!after || *after < static_cast<long>(length)) {
        return std::nullopt;
    }
    // Only the first `kept` bytes of the span are read back. With kept 10 in the example above,
    // that is offsets 70 to 79.
    std::string data(std::min(length, kept), '\0');
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::pread(file.get(), data.data() + done, data.size() - done,
                                  *after - static_cast<long>(length) + static_cast<long>(done));
        // A zero return means the file now ends before the span (it may have been truncated
        // since), so no partial data is returned.
        if (n <= 0) {
            return std::nullopt;
        }
        done += static_cast<std::size_t>(n);
    }
    return data;
}

std::optional<std::uint64_t> file_position(pid_t tid, int fd) {
    const auto position =
        session::procfs::status_field(session::procfs::read_file("/proc/" + std::to_string(tid) +
                                                                 "/fdinfo/" + std::to_string(fd)),
                                      "pos");
    // A missing field or a negative position gives none.
    return position && *position >= 0 ? std::optional{static_cast<std::uint64_t>(*position)}
                                      : std::nullopt;
}

std::optional<std::uint64_t> offset_in_file(pid_t tid, int fd, std::optional<std::uint64_t> at,
                                            std::optional<std::uint64_t> from,
                                            const record::Write& write) {
    // An empty write has no bytes to look for.
    if (!write.data || write.data->empty()) {
        return std::nullopt;
    }
    const Fd file = open_regular(tid, fd);
    if (!file.valid()) {
        return std::nullopt;
    }
    // At most the first 256 bytes of the write are searched for, which bounds the read below.
    const std::string_view own =
        std::string_view{*write.data}.substr(0, std::min<std::size_t>(write.data->size(), 256));
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // where its bytes may begin, both included
    if (at) {
        first = last = *at;
    } else {
        // The write began at the latest at its end position less its length. With the position now
        // at 1000 and 200 bytes written, last is 800. With from at 500, the window is 500 to 800.
        // A `from` past last, or more than 1 MiB before it, narrows the window to last alone.
        const auto now = file_position(tid, fd);
        if (!now || *now < write.bytes) {
            return std::nullopt;
        }
        last = *now - write.bytes;
        first = from && *from <= last && last - *from <= (1U << 20) ? *from : last;
    }
    // The read also covers `own` past `last`, so a match starting at last fits: 300 + 256 = 556
    // bytes in the example.
    std::string there(last - first + own.size(), '\0');
    const ssize_t n = ::pread(file.get(), there.data(), there.size(), static_cast<off_t>(first));
    if (n != static_cast<ssize_t>(there.size())) {
        return std::nullopt;
    }
    // The first match is taken, so the earliest possible start in the window wins.
    const auto found = there.find(own);
    return found == std::string::npos ? std::nullopt : std::optional{first + found};
}

std::optional<std::pair<std::int64_t, std::int64_t>> cpu_time(pid_t pid) {
    const auto ticks = session::procfs::cpu_ticks(pid);
    if (!ticks) {
        return std::nullopt;
    }
    // The process's CPU clock, made as clock_getcpuclockid makes it, but
    // without the call it spends on seeing that the process is there: the
    // clock's own read fails where it is not.
    constexpr clockid_t scheduler_clock = 2;
    const clockid_t clock = (~static_cast<clockid_t>(pid) << 3) | scheduler_clock;
    timespec spent{};
    // When the clock cannot be read, the ticks alone are scaled: at 100 ticks per second a tick is
    // 10,000,000 ns, so 3 user ticks give 30 ms.
    if (::clock_gettime(clock, &spent) != 0) {
        static const double tick_ns = 1e9 / static_cast<double>(::sysconf(_SC_CLK_TCK));
        return std::pair{static_cast<std::int64_t>(static_cast<double>(ticks->user) * tick_ns),
                         static_cast<std::int64_t>(static_cast<double>(ticks->system) * tick_ns)};
    }
    // The clock's total in nanoseconds is handed to split_cpu_time together with the user and
    // system tick counts.
    return record::split_cpu_time(static_cast<std::uint64_t>(spent.tv_sec) * 1'000'000'000 +
                                      static_cast<std::uint64_t>(spent.tv_nsec),
                                  static_cast<std::uint64_t>(ticks->user),
                                  static_cast<std::uint64_t>(ticks->system));
}

std::string read_vector(pid_t tid, std::uint32_t arch, std::uint64_t address, std::uint64_t count,
                        std::size_t wrote) {
    const std::size_t word = session::is_elf32(arch) ? 4 : 8;
    // At most 1024 entries are read, each two words: three entries of a 64-bit ABI take 48 bytes.
    const std::string vector =
        read_memory(tid, address, std::min<std::uint64_t>(count, 1024) * 2 * word);
    std::string data;
    for (std::size_t i = 0; (i + 1) * 2 * word <= vector.size() && data.size() < wrote; ++i) {
        std::uint64_t base = 0;
        std::uint64_t length = 0;
        // Copying `word` bytes into a zeroed 64-bit value leaves the high half zero for a 4-byte
        // ABI.
        std::memcpy(&base, vector.data() + i * 2 * word, word);
        std::memcpy(&length, vector.data() + i * 2 * word + word, word);
        // Each segment is capped at what remains of `wrote`: with wrote 10 and segments of 6 and
        // 8, it takes 6, then 4. A segment that cannot be read adds less, and the loop goes on to
        // the next.
        data += read_memory(tid, base, std::min<std::uint64_t>(length, wrote - data.size()));
    }
    return data;
}
}  // namespace forkkit::ptrace
