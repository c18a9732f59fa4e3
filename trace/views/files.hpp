// SPDX-License-Identifier: MIT
// What processes did to files, as views of the record (--files): a use as
// JSON, and a file's story, every use of one file in time order, followed
// through its renames both ways.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "record/record.hpp"

namespace forkkit::views {

// What a whole run did to files: the paths it made (by an open that
// created them, or a rename onto them), each with the process that first
// made it; the paths it read that it did not make (its inputs); and those
// it made and then removed or renamed away (its temporaries). Each list in
// the order of paths.
struct RunFiles {
    struct Made {
        record::PathIndex path;
        std::size_t maker;  // the process's index
    };
    std::vector<Made> made;
    std::vector<record::PathIndex> inputs;
    std::vector<Made> temporaries;
};
RunFiles run_files(const record::Record& record);

// For each process, by index, how many paths it made and how many it read.
struct FileCounts {
    std::size_t made = 0;
    std::size_t read = 0;
};
std::vector<FileCounts> files_by_process(const record::Record& record);

// The run's files as text, a list each, a path a line:
//   made by the run: 1
//     /w/c.txt  by mv 4102
//   read, not made by the run: 12
//     /etc/ld.so.cache
//   made and removed: 1
//     /w/a.txt  by sh 4101
std::string render_run_files(const record::Record& record);
// {"made": [{"path", "maker"}], "inputs": [PATH], "temporaries": [...]},
// a maker by its process's order.
std::string render_run_files_json(const record::Record& record);

// A use as one line: "openat /w/c.txt: read", "renameat2 /w/b: renamed to
// /w/c", every byte of its paths visible.
std::string file_use_line(const record::Record& record, const record::FileUse& use);

// A use's JSON object: "ns", "call", "path"; an open's "access",
// "created", "truncated"; a rename's "to"; and "failed", the error's name
// or null.
std::string file_use_json(const record::Record& record, const record::FileUse& use);

// A use as the story lists it: a process and one of its uses.
struct FileUseAt {
    std::size_t process;
    std::size_t use;
};

// The record's path that `path` names: `path` made absolute against
// `folder`; or, when the record has no such path and `path` is relative,
// the one path that ends with it. Empty when none or several do; then
// `problem` says which.
std::string story_path(const record::Record& record, std::string_view path, std::string_view folder,
                       std::string& problem);

// Every use of `path`, or of a path that a rename made it or made from it,
// in time order (at one time, in order of processes).
std::vector<FileUseAt> file_story(const record::Record& record, std::string_view path);

// The story as text, a use in two lines, who and what:
//   /tmp/w/c.txt: 3 uses by 2 processes
//     0.001204 s  sh 4101 -c 'echo x > b.txt'
//         openat /tmp/w/b.txt: write, created
// or, when nothing used it, "/tmp/w/c.txt: no process used it".
std::string render_file_story(const record::Record& record, std::string_view path);
// {"file": PATH, "uses": [{"order", "pid", "ns", "call", "access", ...}]}
std::string render_file_story_json(const record::Record& record, std::string_view path);

}  // namespace forkkit::views
