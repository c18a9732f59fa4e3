// SPDX-License-Identifier: MIT
#include "cli/report_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace forkkit::cli {

std::optional<TreeFile> TreeFile::open(const std::string& path, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    const bool created = fd >= 0;
    if (fd < 0 && errno == EEXIST) {
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    }
    if (fd < 0) {
        return std::nullopt;
    }
    return TreeFile{path, fd, created};
}

TreeFile::TreeFile(std::string path, int fd, bool created)
    : path_{std::move(path)}, fd_{fd}, created_{created} {}

TreeFile::TreeFile(TreeFile&& other) noexcept
    : path_{std::move(other.path_)}, fd_{std::exchange(other.fd_, -1)}, created_{other.created_} {}

TreeFile::~TreeFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void TreeFile::discard() {
    if (created_) {
        ::unlink(path_.c_str());
    }
}

std::FILE* TreeFile::stream() {
    struct stat info {};
    if (::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode) && ::ftruncate(fd_, 0) != 0) {
        return nullptr;
    }
    std::FILE* out = ::fdopen(fd_, "w");
    if (out != nullptr) {
        fd_ = -1;
    }
    return out;
}

bool TreeFile::write(const std::string& text) {
    std::FILE* out = stream();
    if (out == nullptr) {
        return false;
    }
    const bool written = std::fputs(text.c_str(), out) >= 0;
    return std::fclose(out) == 0 && written;
}

namespace {

// On a terminal, the tree starts on a line of its own, even after a last
// line that the command left unfinished ("Child Complete"), and with no
// blank line after a finished one. A line of spaces one short of the width
// moves the cursor to the next line only when it was not at the start of
// one; the carriage return then goes back to the start, and the rest of the
// line is cleared.
void start_own_line(std::FILE* terminal) {
    winsize size{};
    if (::ioctl(::fileno(terminal), TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
        std::fputs("\n", terminal);  // width unknown: a new line, to be sure
        return;
    }
    std::fprintf(terminal, "%*s\r\x1b[K", size.ws_col - 1, "");
}

}  // namespace

int width_of(std::FILE* out) {
    winsize size{};
    if (out != nullptr && ::isatty(::fileno(out)) != 0 &&
        ::ioctl(::fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

bool write_report(std::optional<TreeFile>& file, const std::string& text, bool after_open_line) {
    if (file) {
        return file->write(text);
    }
    if (::isatty(STDERR_FILENO) != 0) {
        start_own_line(stderr);
    } else if (after_open_line) {
        std::fputs("\n", stderr);
    }
    return std::fputs(text.c_str(), stderr) >= 0 && std::fflush(stderr) == 0;
}

bool left_a_line_open(const record::Record& record) {
    struct stat err {};
    if (::fstat(STDERR_FILENO, &err) != 0) {
        return false;
    }
    if (record.calls) {
        struct stat out {};
        const bool one_object = ::fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == err.st_dev &&
                                out.st_ino == err.st_ino;
        const record::Write* last = nullptr;
        for (const record::WriteAt& at : record::output_order(record)) {
            const record::Write& write = record.processes[at.process].writes[at.write];
            if (write.stream == record::Stream::stderr_stream ||
                (one_object && write.stream == record::Stream::stdout_stream)) {
                last = &write;
            }
        }
        if (last == nullptr) {
            return false;
        }
        if (last->data) {
            return !last->data->empty() && !last->data->ends_with('\n');
        }
    }
    if (!S_ISREG(err.st_mode)) {
        return false;
    }
    const off_t end = ::lseek(STDERR_FILENO, 0, SEEK_CUR);
    const int file = ::open("/proc/self/fd/2", O_RDONLY | O_CLOEXEC);
    char last = '\n';
    if (file >= 0 && end > 0) {
        [[maybe_unused]] const ssize_t read = ::pread(file, &last, 1, end - 1);
    }
    if (file >= 0) {
        ::close(file);
    }
    return last != '\n';
}

}  // namespace forkkit::cli
