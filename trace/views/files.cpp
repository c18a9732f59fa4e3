// SPDX-License-Identifier: MIT
#include "views/files.hpp"

#include <algorithm>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "record/json_text.hpp"
#include "views/describe.hpp"

namespace forkkit::views {
namespace {

bool is_rename(record::FileCall call) {
    return call == record::FileCall::rename || call == record::FileCall::renameat ||
           call == record::FileCall::renameat2;
}

bool is_open(record::FileCall call) {
    return call == record::FileCall::open || call == record::FileCall::openat ||
           call == record::FileCall::openat2 || call == record::FileCall::creat;
}

// "write, created", "read", "renamed to /w/c.txt", "removed", or with
// ": failed, ENOENT" after what was asked.
std::string use_text(const record::Record& record, const record::FileUse& use) {
    // An open is named by its access, or "open" where access_name has no name for it; a rename by
    // where it went; any other call is taken as a removal.
    std::string text;
    if (is_open(use.call)) {
        text = std::string{record::access_name(use.access).value_or("open")};
        text += use.created ? (use.unnamed ? ", created with no name" : ", created") : "";
        text += use.truncated ? ", truncated" : "";
    } else if (is_rename(use.call)) {
        text = "renamed to " + visible_bytes(record.paths[use.to]);
    } else {
        text = "removed";
    }
    // The error follows what was asked, so "write, created, failed with ENOENT" still says what
    // the call tried.
    return use.error != 0 ? text + ", failed with " + record::error_name(use.error) : text;
}

}  // namespace

namespace {

// What the run did to one path, as its uses go by in time order.
struct PathState {
    std::optional<std::size_t> maker;  // the first process that made it
    bool read = false;                 // opened to read by one that did not make it first
    bool gone = false;                 // removed or renamed away after it was made
};

bool reads(record::Access access) {
    return access == record::Access::read || access == record::Access::read_write;
}

}  // namespace

RunFiles run_files(const record::Record& record) {
    // Every use of every process as (ns, process index, use index), so uses can be replayed across
    // processes in time order.
    std::vector<std::tuple<std::int64_t, std::size_t, std::size_t>> order;  // ns, process, use
    for (std::size_t p = 0; p < record.processes.size(); ++p) {
        for (std::size_t u = 0; u < record.processes[p].files.size(); ++u) {
            order.emplace_back(record.processes[p].files[u].ns, p, u);
        }
    }
    // Tuples sort by ns, then process index, then use index, so uses at the same ns replay in a
    // fixed order.
    std::sort(order.begin(), order.end());
    std::vector<PathState> paths(record.paths.size());
    for (const auto& [ns, p, u] : order) {
        const record::FileUse& use = record.processes[p].files[u];
        // A failed call changed nothing and an unnamed file has no path to follow, so neither
        // moves any path's state.
        if (use.error != 0 || use.unnamed) {
            continue;
        }
        PathState& state = paths[use.path];
        if (is_open(use.call)) {
            // A create makes p the maker when no one made the path yet or it was removed since;
            // e.g. sh creates /w/a, rm removes it, cc creates it again: the maker becomes cc and
            // the path is no longer gone.
            if (use.created && (!state.maker || state.gone)) {
                state.maker = p;
                state.gone = false;
            } else if (reads(use.access) && !state.maker) {
                state.read = true;
            }
        } else if (is_rename(use.call)) {
            // The source counts as gone only when the run made it, so renaming a file that was
            // there before does not make it a temporary.
            state.gone = state.maker.has_value();
            PathState& to = paths[use.to];
            // The destination is made by the renaming process even if another made it earlier: sh
            // creates /w/a.txt, mv renames it to /w/c.txt, so /w/a.txt ends gone, a temporary by
            // sh, and /w/c.txt is made by mv.
            to.maker = p;
            to.gone = false;
        } else {
            state.gone = state.maker.has_value();
        }
    }
    RunFiles files;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto index = static_cast<record::PathIndex>(i);
        // A made path lands in exactly one of made or temporaries by its final gone flag; read is
        // kept apart, so a path read before the run created it is both an input and made.
        if (paths[i].maker) {
            (paths[i].gone ? files.temporaries : files.made).push_back({index, *paths[i].maker});
        }
        if (paths[i].read) {
            files.inputs.push_back(index);
        }
    }
    // Each list is sorted by the paths' text, not by path index.
    const auto by_path = [&record](record::PathIndex a, record::PathIndex b) {
        return record.paths[a] < record.paths[b];
    };
    std::sort(files.inputs.begin(), files.inputs.end(), by_path);
    for (std::vector<RunFiles::Made>* list : {&files.made, &files.temporaries}) {
        std::sort(list->begin(), list->end(),
                  [&](const RunFiles::Made& a, const RunFiles::Made& b) {
                      return by_path(a.path, b.path);
                  });
    }
    return files;
}

std::vector<FileCounts> files_by_process(const record::Record& record) {
    std::vector<FileCounts> counts(record.processes.size());
    // The sets are cleared and reused for each process, so each count is of distinct paths within
    // that one process.
    std::unordered_set<record::PathIndex> made;
    std::unordered_set<record::PathIndex> read;
    for (std::size_t p = 0; p < record.processes.size(); ++p) {
        made.clear();
        read.clear();
        for (const record::FileUse& use : record.processes[p].files) {
            if (use.error != 0) {
                continue;
            }
            // A successful rename counts its destination as made; an open that created a path
            // counts it as made only, even when it also reads, since the branches exclude each
            // other.
            if (is_rename(use.call)) {
                made.insert(use.to);
            } else if (is_open(use.call) && use.created) {
                made.insert(use.path);
            } else if (is_open(use.call) && reads(use.access)) {
                read.insert(use.path);
            }
        }
        counts[p] = {made.size(), read.size()};
    }
    return counts;
}

std::string render_run_files(const record::Record& record) {
    const RunFiles files = run_files(record);
    auto made_lines = [&record](const std::vector<RunFiles::Made>& list) {
        std::string text;
        for (const RunFiles::Made& made : list) {
            text += "  " + visible_bytes(record.paths[made.path]) + "  by " +
                    process_name(record.processes[made.maker]) + "\n";
        }
        return text;
    };
    std::string text = "made by the run: " + std::to_string(files.made.size()) + "\n" +
                       made_lines(files.made) +
                       "read, not made by the run: " + std::to_string(files.inputs.size()) + "\n";
    for (const record::PathIndex input : files.inputs) {
        text += "  " + visible_bytes(record.paths[input]) + "\n";
    }
    return text + "made and removed: " + std::to_string(files.temporaries.size()) + "\n" +
           made_lines(files.temporaries);
}

std::string render_run_files_json(const record::Record& record) {
    const RunFiles files = run_files(record);
    auto made_json = [&record](const std::vector<RunFiles::Made>& list) {
        std::string json = "[";
        for (std::size_t i = 0; i < list.size(); ++i) {
            // A maker is written as its process's order, not its index in the record.
            json += (i == 0 ? "{\"path\": " : ", {\"path\": ") +
                    record::json_string(record.paths[list[i].path]) +
                    ", \"maker\": " + std::to_string(record.processes[list[i].maker].order) + "}";
        }
        return json + "]";
    };
    std::string json = "{\"made\": " + made_json(files.made) + ", \"inputs\": [";
    for (std::size_t i = 0; i < files.inputs.size(); ++i) {
        json += (i == 0 ? "" : ", ") + record::json_string(record.paths[files.inputs[i]]);
    }
    return json + "], \"temporaries\": " + made_json(files.temporaries) + "}";
}

std::string file_use_line(const record::Record& record, const record::FileUse& use) {
    return std::string{record::file_call_name(use.call)} + " " +
           visible_bytes(record.paths[use.path]) + ": " + use_text(record, use);
}

std::string file_use_json(const record::Record& record, const record::FileUse& use) {
    std::string json = "{\"ns\": " + std::to_string(use.ns) + ", \"call\": \"" +
                       std::string{record::file_call_name(use.call)} +
                       "\", \"path\": " + record::json_string(record.paths[use.path]);
    if (is_open(use.call)) {
        // An access with no name is written as an empty string rather than null.
        json += ", \"access\": \"" + std::string{record::access_name(use.access).value_or("")} +
                "\", \"created\": " + (use.created ? "true" : "false") +
                ", \"truncated\": " + (use.truncated ? "true" : "false");
        json += use.unnamed ? ", \"unnamed\": true" : "";
    } else if (is_rename(use.call)) {
        json += ", \"to\": " + record::json_string(record.paths[use.to]);
    }
    json += ", \"failed\": ";
    // failed holds the error's name as a string, or null when the call succeeded.
    json += use.error != 0 ? "\"" + record::error_name(use.error) + "\"" : std::string{"null"};
    return json + "}";
}

std::string story_path(const record::Record& record, std::string_view path, std::string_view folder,
                       std::string& problem) {
    // Returned as is when the record holds that path, and for any absolute path, which is never
    // matched by its ending.
    std::string absolute = record::absolute_path(folder, path);
    if (record.paths.find(absolute) || path.starts_with('/')) {
        return absolute;
    }
    // The relative path rooted at "/", so a match must end at a slash: "c.txt" becomes "/c.txt",
    // matching "/w/c.txt" but not "/w/abc.txt".
    const std::string tail = record::absolute_path("/", path);
    std::vector<std::string_view> ending;
    for (std::size_t i = 0; i < record.paths.size(); ++i) {
        const std::string& each = record.paths[static_cast<record::PathIndex>(i)];
        if (each.ends_with(tail)) {
            ending.push_back(each);
        }
    }
    if (ending.size() == 1) {
        return std::string{ending.front()};
    }
    // With no match, the path made absolute against the folder is returned; the story then finds
    // nothing for it.
    if (ending.empty()) {
        return absolute;
    }
    // Sorted so that the two candidates named in the problem are the same each time.
    std::sort(ending.begin(), ending.end());
    problem = "\"" + visible_bytes(path) + "\" could be any of " + std::to_string(ending.size()) +
              " files: " + visible_bytes(ending[0]) + ", " + visible_bytes(ending[1]) +
              (ending.size() > 2 ? ", ..." : "") + "; give its absolute path";
    // An empty return with problem set tells the caller that the name was ambiguous.
    return {};
}

std::vector<FileUseAt> file_story(const record::Record& record, std::string_view path) {
    const std::optional<record::PathIndex> start = record.paths.find(path);
    if (!start) {
        return {};
    }
    // The renames as links between paths, walked from `path` both ways.
    std::unordered_map<record::PathIndex, std::vector<record::PathIndex>> links;
    // Only successful renames link names, each link stored both ways, so the walk reaches names
    // the path was renamed from as well as to.
    for (const record::Process& process : record.processes) {
        for (const record::FileUse& use : process.files) {
            if (is_rename(use.call) && use.error == 0) {
                links[use.path].push_back(use.to);
                links[use.to].push_back(use.path);
            }
        }
    }
    // A depth-first walk with an explicit stack; names doubles as the visited set, so renames back
    // and forth between two names still end.
    std::unordered_set<record::PathIndex> names{*start};
    std::vector<record::PathIndex> next{*start};
    while (!next.empty()) {
        const record::PathIndex name = next.back();
        next.pop_back();
        if (const auto linked = links.find(name); linked != links.end()) {
            for (const record::PathIndex other : linked->second) {
                if (names.insert(other).second) {
                    next.push_back(other);
                }
            }
        }
    }
    std::vector<FileUseAt> story;
    for (std::size_t p = 0; p < record.processes.size(); ++p) {
        const std::vector<record::FileUse>& files = record.processes[p].files;
        for (std::size_t u = 0; u < files.size(); ++u) {
            // Every use of a linked name counts, failed ones too, matched by its path or by a
            // rename's destination.
            if (names.contains(files[u].path) ||
                (files[u].to != record::no_path && names.contains(files[u].to))) {
                story.push_back({p, u});
            }
        }
    }
    // Uses were gathered by process and then by use, and a stable sort by ns keeps that order
    // among uses at one time.
    std::stable_sort(story.begin(), story.end(), [&record](FileUseAt a, FileUseAt b) {
        return record.processes[a.process].files[a.use].ns <
               record.processes[b.process].files[b.use].ns;
    });
    return story;
}

std::string render_file_story(const record::Record& record, std::string_view path) {
    // Without --files the record holds no uses to tell, which is a different answer from a file
    // that no process touched.
    if (!record.files) {
        return visible_bytes(path) + ": the run was recorded without --files\n";
    }
    const std::vector<FileUseAt> story = file_story(record, path);
    if (story.empty()) {
        return visible_bytes(path) + ": no process used it\n";
    }
    // The distinct processes among the uses, for the "by N processes" count.
    std::unordered_set<std::size_t> users;
    for (const FileUseAt at : story) {
        users.insert(at.process);
    }
    std::string text = visible_bytes(path) + ": " + std::to_string(story.size()) +
                       (story.size() == 1 ? " use" : " uses") + " by " +
                       std::to_string(users.size()) +
                       (users.size() == 1 ? " process\n" : " processes\n");
    for (const FileUseAt at : story) {
        const record::Process& process = record.processes[at.process];
        const record::FileUse& use = process.files[at.use];
        const std::string arguments = arguments_text(process);
        text += "  " + seconds(use.ns) + " s  " + process_name(process) +
                (arguments.empty() ? "" : " " + arguments) + "\n      " +
                file_use_line(record, use) + "\n";
    }
    return text;
}

std::string render_file_story_json(const record::Record& record, std::string_view path) {
    // A record made without --files holds no uses, so the list comes out empty.
    std::string json = "{\"file\": " + record::json_string(path) + ", \"uses\": [";
    const char* separator = "\n  ";
    const std::vector<FileUseAt> story = file_story(record, path);
    for (const FileUseAt at : story) {
        const record::Process& process = record.processes[at.process];
        std::string use = file_use_json(record, process.files[at.use]);
        json += separator;
        separator = ",\n  ";
        // use.substr(1) drops the leading brace of the use's object, so its fields follow order
        // and pid inside one object.
        json += "{\"order\": " + std::to_string(process.order) +
                ", \"pid\": " + std::to_string(process.pid) + ", " + use.substr(1);
    }
    // Each entry begins on its own line, and the closing bracket gets a line of its own only when
    // there was an entry.
    return json + (story.empty() ? "]}\n" : "\n]}\n");
}

}  // namespace forkkit::views
