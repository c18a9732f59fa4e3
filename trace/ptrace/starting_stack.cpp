// SPDX-License-Identifier: MIT
#include "ptrace/starting_stack.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <elf.h>

#include "ptrace/reads.hpp"
#include "session/syscalls.hpp"

namespace forkkit::ptrace {
namespace {

// Where the strings of a starting stack are.
struct Layout {
    std::vector<std::uint64_t> argv;
    std::vector<std::uint64_t> environment;
    std::uint64_t execfn = 0;
};

// Reads the stack's words in order; each read past the bytes fails.
class Words {
public:
    Words(std::string_view bytes, std::size_t word) : bytes_{bytes}, word_{word} {}

    std::optional<std::uint64_t> next() {
        if (bytes_.size() - at_ < word_) {
            return std::nullopt;
        }
        std::uint64_t value = 0;  // little-endian, as every machine traced is
        std::memcpy(&value, bytes_.data() + at_, word_);
        at_ += word_;
        return value;
    }

    [[nodiscard]] std::size_t left() const { return (bytes_.size() - at_) / word_; }

private:
    std::string_view bytes_;
    std::size_t word_;
    std::size_t at_ = 0;
};

// A list of addresses ended by a null, `count` long when it is given.
bool read_addresses(Words& words, std::vector<std::uint64_t>& to,
                    std::optional<std::uint64_t> count) {
    for (;;) {
        const auto address = words.next();
        if (!address) {
            return false;
        }
        if (*address == 0) {
            return !count || to.size() == *count;
        }
        if (count && to.size() == *count) {
            return false;
        }
        to.push_back(*address);
    }
}

std::optional<Layout> layout_of(std::string_view bytes, std::size_t word) {
    Words words{bytes, word};
    const auto argc = words.next();
    if (!argc || *argc > words.left()) {
        return std::nullopt;
    }
    Layout layout;
    if (!read_addresses(words, layout.argv, *argc) ||
        !read_addresses(words, layout.environment, std::nullopt)) {
        return std::nullopt;
    }
    for (;;) {
        const auto type = words.next();
        const auto value = words.next();
        if (!type || !value) {
            return std::nullopt;
        }
        if (*type == AT_NULL) {
            break;
        }
        if (*type == AT_EXECFN) {
            layout.execfn = *value;
        }
    }
    if (layout.execfn == 0) {
        return std::nullopt;
    }
    return layout;
}

// The string at `address`, when it lies whole in `bytes`, read from `base`.
std::optional<std::string> string_at(std::string_view bytes, std::uint64_t base,
                                     std::uint64_t address) {
    if (address < base || address - base >= bytes.size()) {
        return std::nullopt;
    }
    const std::size_t from = address - base;
    const std::size_t end = bytes.find('\0', from);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string{bytes.substr(from, end - from)};
}

bool strings_at(std::string_view bytes, std::uint64_t base,
                const std::vector<std::uint64_t>& addresses, std::vector<std::string>& to) {
    to.reserve(addresses.size());
    for (std::uint64_t address : addresses) {
        auto text = string_at(bytes, base, address);
        if (!text) {
            return false;
        }
        to.push_back(std::move(*text));
    }
    return true;
}

std::optional<StartingStack> strings_of(const Layout& layout, std::string_view bytes,
                                        std::uint64_t base) {
    StartingStack stack;
    auto execfn = string_at(bytes, base, layout.execfn);
    if (!execfn || !strings_at(bytes, base, layout.argv, stack.argv) ||
        !strings_at(bytes, base, layout.environment, stack.environment)) {
        return std::nullopt;
    }
    // Kept to the length that a read of it through /proc keeps
    // (procfs::exec_path), so that either way gives the same path.
    stack.execfn = execfn->substr(0, PATH_MAX - 1);
    return stack;
}

}  // namespace

std::optional<StartingStack> parse_starting_stack(std::string_view bytes, std::uint64_t base,
                                                  std::size_t word) {
    const auto layout = layout_of(bytes, word);
    return layout ? strings_of(*layout, bytes, base) : std::nullopt;
}

std::optional<StartingStack> read_starting_stack(pid_t tid, std::uint32_t arch,
                                                 std::uint64_t stack_pointer, bool environment) {
    // Arguments and environment take at most three quarters of a stack of
    // 8 MiB; a larger span is not a starting stack.
    constexpr std::uint64_t most_strings = std::uint64_t{8} * 1024 * 1024;
    const std::size_t word = session::is_elf32(arch) ? 4 : 8;
    // The first read holds the pointers and strings of most programs, the
    // second those of an environment of thousands. Either stops at the top
    // of the stack, where the strings end: a read cut short has had all
    // there is. Where even the second cannot hold the pointers, /proc is
    // cheaper than more.
    std::string near;
    std::optional<Layout> layout;
    for (const std::size_t length : {std::size_t{16} * 1024, std::size_t{256} * 1024}) {
        near = read_memory(tid, stack_pointer, length);
        layout = layout_of(near, word);
        if (layout || near.size() < length) {
            break;
        }
    }
    if (!layout) {
        return std::nullopt;
    }
    if (!environment) {
        layout->environment.clear();  // its strings are neither copied nor read
    }
    if (auto stack = strings_of(*layout, near, stack_pointer)) {
        return stack;
    }
    // The strings lie between the lowest of their addresses and the top of
    // the stack, where the path it was run by is last.
    std::uint64_t lowest = layout->execfn;
    for (const auto* addresses : {&layout->argv, &layout->environment}) {
        for (std::uint64_t address : *addresses) {
            lowest = std::min(lowest, address);
        }
    }
    if (lowest < stack_pointer || layout->execfn - lowest > most_strings) {
        return std::nullopt;
    }
    const std::string strings = read_memory(tid, lowest, layout->execfn - lowest + PATH_MAX);
    return strings_of(*layout, strings, lowest);
}

}  // namespace forkkit::ptrace
