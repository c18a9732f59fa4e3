// SPDX-License-Identifier: MIT
#include "cli/request.hpp"

#include <array>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <utility>

#include "backends/backends.hpp"

namespace forkkit::cli {
namespace {

// What --runs cannot be combined with, as the option was written.
std::optional<std::string> excluded_by_runs(const Arguments& arguments) {
    if (arguments.format == Format::dot) {
        return "--dot";
    }
    if (arguments.format == Format::timeline) {
        return "--timeline";
    }
    if (arguments.trace_events) {
        return "--trace-events";
    }
    if (arguments.summary) {
        return "--summary";
    }
    if (arguments.critical_path) {
        return "--critical-path";
    }
    if (arguments.env) {
        return "--env";
    }
    if (arguments.files) {
        return "--files";
    }
    if (arguments.file) {
        return "--file";
    }
    if (arguments.html) {
        return "--html";
    }
    if (arguments.events) {
        return "--events";
    }
    if (arguments.live) {
        return "--live";
    }
    return std::nullopt;
}

// Why the options cannot watch running processes, if they cannot: a command
// too, or what needs a seccomp filter, which a running process cannot be
// given.
std::optional<std::string> excluded_by_attach(const Arguments& arguments) {
    if (!arguments.command.empty()) {
        return "-p watches running processes: no command with it";
    }
    if (arguments.runs) {
        return "--runs and -p exclude each other";
    }
    if (!arguments.faults.empty()) {
        return "--fail needs a command: a running process cannot be given a seccomp filter";
    }
    return std::nullopt;
}

// Why the back end asked for cannot do what `option` asks of it, if it
// cannot.
std::optional<std::string> backend_refusal(const Arguments& arguments,
                                           session::Capability capability,
                                           std::string_view option) {
    const std::array needs{backends::Need{capability, option}};
    return arguments.backend != nullptr ? backends::refusal(*arguments.backend, needs)
                                        : std::nullopt;
}

// Why the options do not make a watch of the machine, if they do not: a
// command, processes named, many runs, or the calls, which are recorded
// for a command's streams.
std::optional<std::string> excluded_by_system(const Arguments& arguments) {
    if (!arguments.command.empty()) {
        return "--system watches the whole machine: no command with it";
    }
    if (!arguments.attach.empty()) {
        return "--system and -p exclude each other";
    }
    if (arguments.runs) {
        return "--runs and --system exclude each other";
    }
    if (auto refused = backend_refusal(arguments, session::Capability::machine, "--system")) {
        return refused;
    }
    if (arguments.format == Format::timeline || arguments.trace_events || arguments.html ||
        arguments.critical_path) {
        return "--timeline, --trace-events, --html and --critical-path are for a command or -p";
    }
    // Each call on the machine passes the system-call programs: a filter
    // keeps those whose calls are recorded few.
    const session::MachineScope& scope = arguments.scope;
    if (arguments.calls && !scope.user && !scope.cgroup && scope.programs.empty()) {
        return "--system --calls needs a filter: --cgroup, --user or --program";
    }
    if (arguments.attach_tree) {
        return "--attach-tree is for -p";
    }
    return std::nullopt;
}

}  // namespace

// Two outputs named to one file would overwrite each other: which two, when
// they do. A device (/dev/null, a terminal) may take both.
std::optional<std::string> same_file_twice(const Arguments& arguments) {
    const std::pair<const char*, const std::optional<std::string>*> outputs[] = {
        {"-o", &arguments.output},
        {"--html", &arguments.html},
        {"--trace-events", &arguments.trace_events},
        {"--events", &arguments.events},
        {"show", &arguments.show},
    };
    auto identity = [](const std::string& path) {
        struct stat info {};
        std::error_code error;
        if (::stat(path.c_str(), &info) == 0) {
            return S_ISREG(info.st_mode)
                       ? std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino)
                       : std::string{};
        }
        return std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error)
            .string();
    };
    for (std::size_t i = 0; i < std::size(outputs); ++i) {
        for (std::size_t j = i + 1; j < std::size(outputs); ++j) {
            const auto& [first_name, first] = outputs[i];
            const auto& [second_name, second] = outputs[j];
            if (*first && *second && !identity(**first).empty() &&
                identity(**first) == identity(**second)) {
                return std::string{first_name} + " and " + second_name + " name one file, '" +
                       **second + "'";
            }
        }
    }
    return std::nullopt;
}

// Why the views asked for cannot be written in one place, if they cannot:
// --summary, --critical-path and --file each replace the tree, as --dot
// and --timeline do.
std::optional<std::string> views_clash(const Arguments& arguments) {
    const std::pair<bool, const char*> tables[] = {{arguments.summary, "--summary"},
                                                   {arguments.critical_path, "--critical-path"},
                                                   {arguments.file.has_value(), "--file"}};
    const char* table = nullptr;
    for (const auto& [given, name] : tables) {
        if (given && table != nullptr) {
            return std::string{table} + " and " + name + " exclude each other";
        }
        table = given ? name : table;
    }
    if (arguments.times &&
        (table != nullptr || arguments.runs || arguments.format != Format::text)) {
        return std::string{"--times is for the text tree"};
    }
    if (table != nullptr &&
        (arguments.format == Format::dot || arguments.format == Format::timeline)) {
        return std::string{table} + " and " +
               (arguments.format == Format::dot ? "--dot" : "--timeline") + " exclude each other";
    }
    return std::nullopt;
}

// Why the options of a run, or a watch, do not go together, if they do not.
std::optional<std::string> run_misuse(const Arguments& arguments) {
    if (arguments.system) {
        if (auto refused = excluded_by_system(arguments)) {
            return refused;
        }
    } else if (arguments.scope_option) {
        return *arguments.scope_option + " is for --system";
    } else if (!arguments.attach.empty()) {
        if (auto refused = excluded_by_attach(arguments)) {
            return refused;
        }
    } else if (arguments.attach_tree) {
        return "--attach-tree is for -p";
    } else if (arguments.ready_fd) {
        return "--ready-fd is for -p or --system";
    } else if (arguments.command.empty()) {
        return "no command given";
    }
    if (arguments.stdout_kind && !arguments.runs) {
        return "--stdout is for --runs";
    }
    if (auto excluded = excluded_by_runs(arguments); excluded && arguments.runs) {
        return "--runs and " + *excluded + " exclude each other";
    }
    if (auto clash = views_clash(arguments)) {
        return clash;
    }
    if (arguments.step && !arguments.live) {
        return "--step is for --live";
    }
    if (auto refused = arguments.step
                           ? backend_refusal(arguments, session::Capability::step, "--step")
                           : std::nullopt) {
        return refused;
    }
    if (auto refused = !arguments.faults.empty()
                           ? backend_refusal(arguments, session::Capability::faults, "--fail")
                           : std::nullopt) {
        return refused;
    }
    if (auto refused = arguments.files || arguments.file
                           ? backend_refusal(arguments, session::Capability::files,
                                             arguments.files ? "--files" : "--file")
                           : std::nullopt) {
        return refused;
    }
    return same_file_twice(arguments);
}

}  // namespace forkkit::cli
