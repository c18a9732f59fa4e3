// SPDX-License-Identifier: MIT
// Where forktree writes what it made of a run: the files named on its
// command line, or its standard error.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <sys/types.h>

#include "record/record.hpp"

namespace forkkit::cli {

// A file that forktree writes a view to (-o, --html, --trace-events). It is
// opened before the command runs, so that a bad name is reported first, and
// close-on-exec, so that the command does not inherit it. It is emptied
// only when there is a view to write: a command that cannot be started
// leaves no empty file behind (one made here is removed; one that was there
// is left as it was).
class TreeFile {
public:
    // None when it cannot be opened; errno says why.
    // A file made anew has `mode`, less the umask.
    static std::optional<TreeFile> open(const std::string& path, mode_t mode = 0666);
    TreeFile(TreeFile&& other) noexcept;
    TreeFile(const TreeFile&) = delete;
    TreeFile& operator=(const TreeFile&) = delete;
    TreeFile& operator=(TreeFile&&) = delete;
    ~TreeFile();

    // Removes the file, if it was made here.
    void discard();

    // Replaces what the file held with `text`.
    bool write(const std::string& text);

    // Empties the file and gives it as a stream, to be written as a run
    // goes on and closed by the caller; null when it cannot be.
    std::FILE* stream();

    [[nodiscard]] const std::string& path() const { return path_; }

private:
    TreeFile(std::string path, int fd, bool created);

    std::string path_;
    int fd_;
    bool created_;
};

// The width to draw in: the terminal's when `out` is one, or 80.
int width_of(std::FILE* out);

// Writes the tree or summary to -o's file, or else to standard error: on a
// line of its own there, after a line that the command left unfinished on
// a terminal, or on a pipe or file when `after_open_line` says so.
bool write_report(std::optional<TreeFile>& file, const std::string& text,
                  bool after_open_line = false);

// Whether the command's last output to forktree's standard error (a pipe
// or a file) left a line unfinished, as "Fork Failed" does, where that can
// be known: from the last write the record holds (with --calls) to that
// stream, or to standard output when both are one object; else, on a
// regular file, from its byte before the offset the command left. On a pipe
// without the writes it cannot be known, and is taken as finished.
bool left_a_line_open(const record::Record& record);

}  // namespace forkkit::cli
