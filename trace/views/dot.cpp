// SPDX-License-Identifier: MIT
#include "views/dot.hpp"

#include <algorithm>
#include <vector>

#include "views/describe.hpp"

namespace forkkit::views {
namespace {

// Wraps text in double quotes for a Graphviz label, putting a backslash before each quote or
// backslash so the string cannot end early; a newline becomes the two characters \n, which
// Graphviz draws as a centred line break.
std::string dot_string(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '\n') {
            quoted += "\\n";  // Graphviz's own line break
            continue;
        }
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

// How many columns of a command line a node shows.
constexpr std::size_t dot_arguments_width = 40;

}  // namespace

std::string render_dot(const record::Record& record) {
    std::string dot =
        "digraph forktree {\n"
        "  node [shape=box, style=rounded, fontname=\"monospace\"];\n";
    // Each node is named p followed by the process's index, so the edges written below name
    // processes by the same index.
    for (std::size_t i = 0; i < record.processes.size(); ++i) {
        const record::Process& process = record.processes[i];
        // The command line, shortened: a node is a box, not a page.
        std::string label =
            visible(program_name(process)) + " " + std::to_string(process.pid) + "\n";
        if (const std::string arguments = arguments_text(process); !arguments.empty()) {
            label += shortened(arguments, dot_arguments_width) + "\n";
        }
        label += how_it_ended(process);
        if (const std::string place = place_text(record, process); !place.empty()) {
            label += "\n" + place;
        }
        dot += "  p" + std::to_string(i) + " [label=" + dot_string(label);
        if (process.outlived_parent) {
            dot += ", style=\"rounded,dashed\"";
        }
        // A process with no exit status, such as one killed or still running, counts as not
        // exiting 0 and is drawn red as well.
        if (process.exit_status.value_or(1) != 0) {
            dot += ", color=red";
        }
        dot += "];\n";
    }
    // A legend under the graph for the marks it uses.
    std::string legend;
    // Tells whether any process carries a mark, so the legend names only the marks the graph
    // actually shows.
    const auto uses = [&](auto mark) {
        return std::any_of(record.processes.begin(), record.processes.end(), mark);
    };
    if (uses([](const record::Process& process) { return process.outlived_parent; })) {
        // The \l ends a legend line flush left in Graphviz.
        legend += "dashed box: outlived its parent\\l";
    }
    if (uses([](const record::Process& process) { return process.exit_status.value_or(1) != 0; })) {
        legend += "red box: did not exit 0\\l";
    }
    if (!legend.empty()) {
        dot += "  label=\"" + legend + "\";\n  labelloc=b;\n  labeljust=l;\n";
    }
    const record::Creations children = created_by(record);
    for (std::size_t i = 0; i < children.size(); ++i) {
        // Each entry of children[i] is used as a node index, giving the edge from p<i> to
        // p<child>.
        for (int child : children[i]) {
            dot += "  p" + std::to_string(i) + " -> p" + std::to_string(child) + ";\n";
        }
    }
    return dot + "}\n";
}

}  // namespace forkkit::views
