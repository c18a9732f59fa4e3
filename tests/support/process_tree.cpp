// SPDX-License-Identifier: MIT
#include "process_tree.hpp"

#include <algorithm>
#include <regex>

#include "views/describe.hpp"

namespace forkkit::testing {
namespace {

// Each child's whole subtree is rendered before sorting, so siblings order by their full text.
// Children B then A give the same string as A then B. Indentation is two spaces per depth.
std::string canonical_from(const Tree& tree, std::size_t index, int depth) {
    const Node& node = tree.nodes[index];
    std::vector<std::string> children;
    for (std::size_t child : node.children) {
        children.push_back(canonical_from(tree, child, depth + 1));
    }
    std::sort(children.begin(), children.end());
    std::string text(static_cast<std::size_t>(depth) * 2, ' ');
    for (const std::string& exec : node.execs) {
        text += exec + " ";
    }
    text += "(" + node.end + ")";
    for (const std::string& mark : node.marks) {
        text += " (" + mark + ")";
    }
    text += node.out.empty() ? "" : " out \"" + views::visible(node.out) + "\"";
    text += node.err.empty() ? "" : " err \"" + views::visible(node.err) + "\"";
    // The files are sorted on a copy, so their order never matters. Each file gets its own line,
    // indented two more than its node.
    std::vector<std::string> files = node.files;
    std::sort(files.begin(), files.end());
    for (const std::string& use : files) {
        text += "\n" + std::string(static_cast<std::size_t>(depth) * 2, ' ') + "  file " + use;
    }
    text += "\n";
    for (const std::string& child : children) {
        text += child;
    }
    return text;
}

}  // namespace

std::string exec_text(const std::string& path, const std::vector<std::string>& argv,
                      const std::string& cwd) {
    // Only the arguments are rewritten, not the path or the folder: "/ccA1b2C3." becomes
    // "/ccXXXXXX.".
    static const std::regex temporary{"/cc[A-Za-z0-9]{6}\\."};
    std::string text = views::visible(path) + " [";
    for (std::size_t i = 0; i < argv.size(); ++i) {
        text += (i == 0 ? "\"" : ", \"") +
                std::regex_replace(views::visible(argv[i]), temporary, "/ccXXXXXX.") + "\"";
    }
    return text + "] in " + views::visible(cwd);
}

std::string file_use_text(std::string_view call, std::string_view path, std::string_view detail,
                          std::string_view error) {
    // What differs from run to run: the compiler's temporary files, and a
    // process's own folder in /proc.
    static const std::regex temporary{"/cc[A-Za-z0-9]{6}\\."};
    // Anchored at the start, so "/proc/123/maps" becomes "/proc/PID/maps" and "/proc/123" becomes
    // "/proc/PID". $1 keeps the slash, or nothing.
    static const std::regex own{"^/proc/[0-9]+(/|$)"};
    auto same = [](std::string_view text) {
        return std::regex_replace(std::regex_replace(views::visible(text), temporary, "/ccXXXXXX."),
                                  own, "/proc/PID$1");
    };
    // The bytes are made visible before either pattern is applied, so the patterns match against
    // the visible form.
    std::string text = std::string{call} + " " + same(path) + " " + same(detail);
    return error.empty() ? text : text + " " + std::string{error};
}

std::string canonical(const Tree& tree) {
    return canonical_from(tree, 0, 0);
}

// Node i is built from process i, so a creator's index is also its node's index. Processes with no
// creator hang under nobody, and canonical starts from node 0.
Tree from_record(const record::Record& record, bool marks) {
    Tree tree;
    for (const record::Process& process : record.processes) {
        Node node;
        for (const record::Exec& exec : process.execs) {
            node.execs.push_back(exec_text(
                exec.path, exec.argv.value_or(std::vector<std::string>{}), exec.cwd.value_or("?")));
        }
        // An exit status wins over a signal. With neither, the end reads "no end".
        node.end = process.exit_status ? "exit " + std::to_string(*process.exit_status)
                   : process.signal    ? views::signal_name(*process.signal)
                                       : "no end";
        // Writes to any other stream are dropped, and a write with no data adds nothing.
        for (const record::Write& write : process.writes) {
            if (write.stream == record::Stream::stdout_stream) {
                node.out += write.data.value_or("");
            } else if (write.stream == record::Stream::stderr_stream) {
                node.err += write.data.value_or("");
            }
        }
        if (marks && process.outlived_parent) {
            node.marks.emplace_back("outlived its parent");
        }
        if (marks && record.calls) {
            node.marks.emplace_back(!process.reaped_by ? "not reaped in the tree"
                                    : process.reaped_by == process.creator ? "reaped by its creator"
                                                                           : "reaped by another");
        }
        for (const record::FileUse& use : process.files) {
            // A rename's detail is its destination path. Any other use gives its access name, or
            // nothing.
            const bool rename = use.to != record::no_path;
            node.files.push_back(
                file_use_text(record::file_call_name(use.call), record.paths[use.path],
                              rename ? std::string_view{record.paths[use.to]}
                                     : record::access_name(use.access).value_or(""),
                              use.error != 0 ? record::error_name(use.error) : std::string{}));
        }
        tree.nodes.push_back(node);
    }
    // This is a second pass because every node must exist before a creator's node can take a
    // child's index.
    for (std::size_t i = 0; i < record.processes.size(); ++i) {
        if (auto creator = record.processes[i].creator) {
            tree.nodes[static_cast<std::size_t>(*creator)].children.push_back(i);
        }
    }
    return tree;
}

}  // namespace forkkit::testing
