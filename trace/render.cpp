#include "render.hpp"

#include <cstdio>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace forkkit::trace {
namespace {

std::string outcome(const Process& process) {
    if (process.killed_by_forktree) {
        return "killed by forktree";
    }
    if (process.exit_status) {
        return "exited " + std::to_string(*process.exit_status);
    }
    if (process.signal) {
        return "killed by " + signal_name(*process.signal);
    }
    return "did not end";
}

std::string totals(const Record& record) {
    const std::size_t count = record.processes.size();
    std::string text = std::to_string(count) + (count == 1 ? " process" : " processes");
    // Outcomes in a fixed order: exit statuses rising, then signals rising.
    std::map<std::pair<int, int>, int> outcomes;
    for (const Process& process : record.processes) {
        if (process.killed_by_forktree) {
            ++outcomes[{3, 0}];
        } else if (process.exit_status) {
            ++outcomes[{0, *process.exit_status}];
        } else if (process.signal) {
            ++outcomes[{1, *process.signal}];
        } else {
            ++outcomes[{2, 0}];
        }
    }
    if (outcomes.size() == 1) {
        return text + (count == 1 ? ", " : ", all ") + outcome(record.processes.front());
    }
    const char* separator = ": ";
    for (const auto& [key, n] : outcomes) {
        Process sample;
        if (key.first == 0) {
            sample.exit_status = key.second;
        } else if (key.first == 1) {
            sample.signal = key.second;
        } else if (key.first == 3) {
            sample.killed_by_forktree = true;
        }
        text += separator + std::to_string(n) + " " + outcome(sample);
        separator = ", ";
    }
    return text;
}

std::string json_string(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\t':
                quoted += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", c);
                    quoted += escape;
                } else {
                    quoted += c;
                }
        }
    }
    return quoted + "\"";
}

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

}  // namespace

std::string signal_name(int signal) {
    if (const char* abbreviation = sigabbrev_np(signal)) {
        return std::string{"SIG"} + abbreviation;
    }
    return "signal " + std::to_string(signal);
}

std::string render_text(const Record& record) {
    const std::vector<std::vector<int>> children = created_by(record);
    std::string text;

    // Depth-first, each line prefixed by the branches of its ancestors.
    auto draw = [&](auto&& self, int index, const std::string& lead,
                    const std::string& branch) -> void {
        const Process& process = record.processes[static_cast<std::size_t>(index)];
        text += lead + branch + program_name(process) + " " + std::to_string(process.pid) + " " +
                outcome(process);
        if (process.outlived_parent) {
            text += " (outlived its parent)";
        }
        text += '\n';
        const auto& kids = children[static_cast<std::size_t>(index)];
        std::string next_lead = lead;
        if (branch == "├─ ") {
            next_lead += "│  ";
        } else if (branch == "└─ ") {
            next_lead += "   ";
        }
        for (std::size_t k = 0; k < kids.size(); ++k) {
            self(self, kids[k], next_lead, k + 1 < kids.size() ? "├─ " : "└─ ");
        }
    };
    // The first process is the root; a process whose creator is unknown
    // starts a tree of its own.
    for (std::size_t i = 0; i < record.processes.size(); ++i) {
        if (!record.processes[i].creator) {
            draw(draw, static_cast<int>(i), "", "");
        }
    }
    return text + totals(record) + "\n";
}

std::string render_json(const Record& record) {
    std::string json = "{\"processes\": [";
    const char* separator = "\n  ";
    for (const Process& process : record.processes) {
        json += separator;
        separator = ",\n  ";
        json += "{\"pid\": " + std::to_string(process.pid) +
                ", \"ppid\": " + std::to_string(process.ppid) +
                ", \"order\": " + std::to_string(process.order) +
                ", \"creator\": " + (process.creator ? std::to_string(*process.creator) : "null") +
                ", \"exec\": [";
        for (std::size_t e = 0; e < process.execs.size(); ++e) {
            json += (e == 0 ? "" : ", ") + json_string(process.execs[e].path);
        }
        json += "], \"created_ns\": " + std::to_string(process.created_ns) + ", \"exec_ns\": [";
        for (std::size_t e = 0; e < process.execs.size(); ++e) {
            json += (e == 0 ? "" : ", ") + std::to_string(process.execs[e].ns);
        }
        json += "], \"ended_ns\": ";
        json += process.ended_ns ? std::to_string(*process.ended_ns) : "null";
        json += ", \"exit_status\": ";
        json += process.exit_status ? std::to_string(*process.exit_status) : "null";
        json += ", \"signal\": ";
        json += process.signal ? json_string(signal_name(*process.signal)) : "null";
        json += ", \"outlived_parent\": ";
        json += process.outlived_parent ? "true" : "false";
        json += ", \"killed_by_forktree\": ";
        json += process.killed_by_forktree ? "true" : "false";
        json += "}";
    }
    return json + (record.processes.empty() ? "]}\n" : "\n]}\n");
}

std::string render_dot(const Record& record) {
    std::string dot =
        "digraph forktree {\n"
        "  node [shape=box, style=rounded, fontname=\"monospace\"];\n";
    for (std::size_t i = 0; i < record.processes.size(); ++i) {
        const Process& process = record.processes[i];
        std::string label =
            program_name(process) + " " + std::to_string(process.pid) + "\n" + outcome(process);
        dot += "  p" + std::to_string(i) + " [label=" + dot_string(label);
        if (process.outlived_parent) {
            dot += ", style=\"rounded,dashed\"";
        }
        if (process.exit_status.value_or(1) != 0) {
            dot += ", color=red";
        }
        dot += "];\n";
    }
    const std::vector<std::vector<int>> children = created_by(record);
    for (std::size_t i = 0; i < children.size(); ++i) {
        for (int child : children[i]) {
            dot += "  p" + std::to_string(i) + " -> p" + std::to_string(child) + ";\n";
        }
    }
    return dot + "}\n";
}

}  // namespace forkkit::trace
