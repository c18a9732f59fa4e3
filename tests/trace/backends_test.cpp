// SPDX-License-Identifier: MIT
// The registry of back ends and the one check of a request against it: what
// the command line refuses, and in what words, comes from each back end's
// own entry.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "backends/backends.hpp"

namespace forkkit::backends {
namespace {

constexpr std::array every_capability{session::Capability::run,         session::Capability::attach,
                                      session::Capability::machine,     session::Capability::calls,
                                      session::Capability::faults,      session::Capability::step,
                                      session::Capability::environment, session::Capability::files};
static_assert(every_capability.size() == session::capability_count);

TEST(Backends, EachHasAName_AnOpening_AndTheDefaultComesFirst) {
    std::set<std::string_view> names;
    for (const session::Backend* backend : backends()) {
        EXPECT_FALSE(backend->name.empty());
        EXPECT_FALSE(backend->title.empty());
        EXPECT_NE(backend->open, nullptr) << backend->name;
        EXPECT_TRUE(names.insert(backend->name).second) << backend->name << " twice";
        EXPECT_EQ(find_backend(backend->name), backend);
        // Every back end runs commands; the rest it may lack.
        EXPECT_TRUE(backend->can(session::Capability::run)) << backend->name;
    }
    EXPECT_EQ(&default_backend(), backends().front());
    EXPECT_EQ(find_backend("strace"), nullptr);
    EXPECT_EQ(find_backend(""), nullptr);
}

// For each back end and each capability: no refusal where it can; where it
// cannot, one line that names the option, the back ends that can, and the
// entry's own reason.
TEST(Backends, ARefusalNamesTheOption_TheBackendsThatCan_AndWhy) {
    for (const session::Backend* backend : backends()) {
        for (const session::Capability capability : every_capability) {
            const std::array needs{Need{capability, "--this"}};
            const auto refused = refusal(*backend, needs);
            SCOPED_TRACE(std::string{backend->name} + ", capability " +
                         std::to_string(static_cast<int>(capability)));
            if (backend->can(capability)) {
                EXPECT_FALSE(refused) << *refused;
                continue;
            }
            ASSERT_TRUE(refused);
            const std::string why{backend->cannot[static_cast<std::size_t>(capability)]};
            const std::string able = able_names(capability);
            std::string expected = "--this";
            if (!able.empty()) {
                expected += " needs --backend ";
                expected += able;
            }
            expected += ": ";
            expected += why;
            EXPECT_EQ(*refused, expected);
            EXPECT_EQ(refused->find('\n'), std::string::npos);
        }
    }
}

// What forktree says today: the words of the entries, as the command line
// and the manual quote them.
TEST(Backends, TheRefusalsForktreeGives) {
    struct Case {
        std::string_view backend;
        session::Capability capability;
        std::string_view option;
        std::optional<std::string_view> refused;
    };
    const std::array cases{
        Case{"ptrace", session::Capability::machine, "--system",
             "--system needs --backend bpf: ptrace follows only what it starts or attaches to"},
        Case{"bpf", session::Capability::step, "--step",
             "--step needs --backend ptrace: BPF programs see processes but cannot hold them"},
        Case{"bpf", session::Capability::faults, "--fail",
             "--fail needs --backend ptrace: BPF programs see calls but cannot make them fail"},
        Case{"ptrace", session::Capability::faults, "--fail", std::nullopt},
        Case{"bpf", session::Capability::machine, "--system", std::nullopt},
        Case{"bpf", session::Capability::calls, "--calls", std::nullopt},
        Case{"ptrace", session::Capability::attach, "-p", std::nullopt},
    };
    for (const Case& c : cases) {
        const session::Backend* backend = find_backend(c.backend);
        ASSERT_NE(backend, nullptr) << c.backend;
        const std::array needs{Need{c.capability, c.option}};
        const auto refused = refusal(*backend, needs);
        EXPECT_EQ(refused ? std::optional<std::string_view>{*refused} : std::nullopt, c.refused)
            << c.backend << " " << c.option;
    }
    // The first need it cannot meet, in the request's order.
    const std::array both{Need{session::Capability::calls, "--calls"},
                          Need{session::Capability::faults, "--fail"},
                          Need{session::Capability::step, "--step"}};
    EXPECT_EQ(refusal(*find_backend("bpf"), both).value_or("").substr(0, 7), "--fail ");
    EXPECT_EQ(first_able(session::Capability::machine), find_backend("bpf"));
    EXPECT_EQ(all_names(" or "), "ptrace or bpf");
}

// The manual's entry for --backend names every back end, in bold.
TEST(Backends, TheManualNamesEachOne) {
    std::ifstream file{FORKKIT_MANUAL};
    ASSERT_TRUE(file) << FORKKIT_MANUAL;
    std::stringstream text;
    text << file.rdbuf();
    const std::string manual = text.str();
    const std::size_t from = manual.find(".BI \\-\\-backend= NAME\n");
    ASSERT_NE(from, std::string::npos);
    const std::string entry = manual.substr(from, manual.find(".TP", from) - from);
    for (const session::Backend* backend : backends()) {
        const std::string name{backend->name};
        EXPECT_TRUE(entry.find("\n.B " + name + "\n") != std::string::npos ||
                    entry.find("\n.BR " + name + " ") != std::string::npos)
            << name << " is not in the manual's --backend entry:\n"
            << entry;
    }
}

}  // namespace
}  // namespace forkkit::backends
