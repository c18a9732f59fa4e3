// SPDX-License-Identifier: MIT
// The six programs need the C library and nothing else: readelf lists no
// other shared library (a static build lists none at all).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <unistd.h>

#include "run.hpp"

namespace forkkit::testing {
namespace {

TEST(Linkage, DemonstrationsNeedOnlyTheCLibrary) {
    const std::string readelf = "/usr/bin/readelf";
    if (::access(readelf.c_str(), X_OK) != 0) {
        GTEST_SKIP() << readelf << " is not installed (binutils)";
    }
    for (const char* name :
         {"forkvalue", "forkarray", "forkpids", "forkexec", "forkthrice", "forkloop"}) {
        SCOPED_TRACE(name);
        Outcome result = run({readelf, "-d", program(name).string()}, Sink::pipe);
        ASSERT_EQ(result.exit_code(), 0) << result.err;
        std::string_view rest = result.out;
        for (auto at = rest.find("(NEEDED)"); at != std::string_view::npos;
             at = rest.find("(NEEDED)")) {
            rest.remove_prefix(at);
            std::string_view line = rest.substr(0, rest.find('\n'));
            EXPECT_NE(line.find("[libc.so."), std::string_view::npos) << line;
            rest.remove_prefix(line.size());
        }
    }
}

}  // namespace
}  // namespace forkkit::testing
