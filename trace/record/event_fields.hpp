// SPDX-License-Identifier: MIT
// The saved event stream's lines, read: an event's members, each taken by
// its name and checked for its kind, and each kind of event from them. The
// stream's own reading is in event_stream.cpp.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "record/environment.hpp"
#include "record/events.hpp"
#include "record/json_text.hpp"

namespace forkkit::record {

// An event's members as read, each taken by its name. A member that is
// missing, or of the wrong kind, makes the event unreadable, and the first
// such says why; one that may be null gives none.
class Fields {
public:
    explicit Fields(const JsonValue& object) : object_{object} {}

    [[nodiscard]] bool good() const { return problem_.empty(); }
    [[nodiscard]] const std::string& problem() const { return problem_; }

    template <typename Number>
    Number number(std::string_view name) {
        return optional_number<Number>(name, false).value_or(Number{});
    }
    template <typename Number>
    std::optional<Number> optional_number(std::string_view name, bool may_be_null = true) {
        const JsonValue* value = object_.find(name);
        if (value != nullptr && value->kind == JsonValue::Kind::number) {
            Number number{};
            const char* end = value->text.data() + value->text.size();
            const auto [at, error] = std::from_chars(value->text.data(), end, number);
            if (error == std::errc{} && at == end) {
                return number;
            }
            fail(name, error == std::errc::result_out_of_range ? "is out of range"
                                                               : "is not a whole number");
            return std::nullopt;
        }
        if (!(may_be_null && value != nullptr && value->kind == JsonValue::Kind::null)) {
            fail(name, value == nullptr ? "is missing" : "is not a number");
        }
        return std::nullopt;
    }
    bool boolean(std::string_view name) {
        const JsonValue* value = object_.find(name);
        if (value != nullptr && value->kind == JsonValue::Kind::boolean) {
            return value->boolean;
        }
        fail(name, value == nullptr ? "is missing" : "is not true or false");
        return false;
    }
    std::string string(std::string_view name) {
        return optional_string(name, false).value_or(std::string{});
    }
    std::optional<std::string> optional_string(std::string_view name, bool may_be_null = true) {
        const JsonValue* value = object_.find(name);
        if (value != nullptr && value->kind == JsonValue::Kind::string) {
            return value->text;
        }
        if (!(may_be_null && value != nullptr && value->kind == JsonValue::Kind::null)) {
            fail(name, value == nullptr ? "is missing" : "is not a string");
        }
        return std::nullopt;
    }
    std::optional<std::vector<std::string>> strings(std::string_view name) {
        const JsonValue* value = object_.find(name);
        if (value == nullptr || value->kind != JsonValue::Kind::array) {
            if (value == nullptr || value->kind != JsonValue::Kind::null) {
                fail(name, value == nullptr ? "is missing" : "is not a list");
            }
            return std::nullopt;
        }
        std::vector<std::string> list;
        list.reserve(value->items.size());
        for (const JsonValue& item : value->items) {
            if (item.kind != JsonValue::Kind::string) {
                fail(name, "holds what is not a string");
            }
            list.push_back(item.text);
        }
        return list;
    }
    std::optional<Environment> environment() {
        const JsonValue* value = object_.find("environment");
        if (value == nullptr || value->kind != JsonValue::Kind::object) {
            if (value != nullptr && value->kind != JsonValue::Kind::null) {
                fail("environment", "is not an object");
            }
            return std::nullopt;
        }
        Environment environment;
        for (std::size_t i = 0; i < value->names.size(); ++i) {
            if (value->values[i].kind != JsonValue::Kind::string) {
                fail("environment", "holds a value that is not a string");
            }
            environment.emplace(value->names[i], value->values[i].text);
        }
        return environment;
    }
    Exec exec() {
        Exec exec{string("path"), number<std::int64_t>("ns")};
        exec.argv = strings("argv");
        exec.cwd = optional_string("cwd");
        return exec;
    }
    event::Cost cost() {
        return {optional_number<std::int64_t>("cpu_user_ns"),
                optional_number<std::int64_t>("cpu_sys_ns"),
                optional_number<std::int64_t>("max_rss_kib")};
    }
    // A member that is an object, or null.
    std::optional<Fields> object(std::string_view name) {
        const JsonValue* value = object_.find(name);
        if (value != nullptr && value->kind == JsonValue::Kind::object) {
            return Fields{*value};
        }
        if (value == nullptr || value->kind != JsonValue::Kind::null) {
            fail(name, value == nullptr ? "is missing" : "is not an object");
        }
        return std::nullopt;
    }
    // Takes what is wrong with a member object as this one's.
    void take_problem(std::string_view name, const Fields& member) {
        if (!member.good() && problem_.empty()) {
            problem_ = "in \"" + std::string{name} + "\", " + member.problem_;
        }
    }

    void fail(std::string_view name, std::string_view what) {
        if (problem_.empty()) {
            problem_ = "\"" + std::string{name} + "\" " + std::string{what};
        }
    }

private:
    const JsonValue& object_;
    std::string problem_;
};

// The event a line holds; none when it is of a kind this reader does not
// know (`known` false) or is not readable (`known` true, and `problem`
// says why).
std::optional<event::Event> read_event(const JsonValue& line, bool& known, std::string& problem);

}  // namespace forkkit::record
