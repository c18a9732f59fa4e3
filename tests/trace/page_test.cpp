// SPDX-License-Identifier: MIT
// The HTML page of a run, loaded from a file:// URL in real headless
// Chromium, its DOM read once its scripts have run: one element per process
// and one per write, the replay's state at a given step, no script error.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "run.hpp"

namespace forkkit::testing {
namespace {

constexpr const char* chromium = "/usr/bin/chromium";

// How many elements `tag` have the class `name` (the page's own style and
// script, which the dump holds too, name it elsewhere).
std::size_t with_class(const std::string& dom, const std::string& tag, const std::string& name) {
    const std::regex element{"<" + tag + "[^>]*class=\"([^\"]* )?" + name + "( [^\"]*)?\""};
    return static_cast<std::size_t>(std::distance(
        std::sregex_iterator(dom.begin(), dom.end(), element), std::sregex_iterator()));
}

// The page's DOM after its scripts ran, as headless Chromium dumps it. The
// flags keep Chromium off the network and out of the user's profile.
// With `screenshot`, Chromium also draws the page at 1024 x 768 into that
// file.
std::string dom_of(const std::filesystem::path& page, const TempDir& profile,
                   const std::string& query = {}, const std::filesystem::path& screenshot = {}) {
    std::vector<std::string> argv{chromium,
                                  "--headless",
                                  "--no-sandbox",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--user-data-dir=" + profile.path().string(),
                                  "--enable-logging=stderr",
                                  "--virtual-time-budget=3000",
                                  "--window-size=1024,768"};
    if (screenshot.empty()) {
        argv.emplace_back("--dump-dom");
    } else {
        argv.push_back("--screenshot=" + screenshot.string());
    }
    argv.push_back("file://" + page.string() + query);
    Outcome result = run(argv, Sink::pipe);
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    // Whatever the page's scripts put on the console reaches this log as a
    // "CONSOLE" line; an uncaught error as "Uncaught ...".
    EXPECT_EQ(result.err.find(":CONSOLE"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("Uncaught"), std::string::npos) << result.err;
    return result.out;
}

class Page : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (::access(chromium, X_OK) != 0) {
            GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
        }
    }
};

TEST_P(Page, ShowsEveryProcessAndEveryWriteAndStepsThroughTheRun) {
    TempDir dir;
    dir.add_file("alpha");
    const auto page = dir.path() / "run.html";
    const auto tree = dir.path() / "tree.json";
    Outcome traced = run({program("forktree").string(), "--html", page.string(), "--json", "-o",
                          tree.string(), program(GetParam()).string()},
                         Sink::pipe, dir.path());
    ASSERT_EQ(traced.exit_code(), 0) << traced.err;
    const std::string json = read_text(tree);
    const std::size_t processes = count_of(json, "{\"pid\": ");
    const std::size_t writes = count_of(json, "\"fd\": ");
    ASSERT_GE(processes, 2U);

    TempDir profile;
    const std::string dom = dom_of(page, profile);
    EXPECT_NE(dom.find("data-ready=\"yes\""), std::string::npos) << "the scripts did not finish";
    EXPECT_EQ(dom.find("data-error="), std::string::npos) << "a script error";
    EXPECT_EQ(count_of(dom, "data-order=\""), processes);  // one tree row each
    EXPECT_NE(dom.find("data-writes=\"" + std::to_string(writes) + "\""), std::string::npos);
    if (writes > 0) {
        // So few writes are all in view.
        EXPECT_EQ(count_of(dom, "data-write=\""), writes);
        EXPECT_NE(dom.find("data-shown=\"" + std::to_string(writes) + "\""), std::string::npos);
    }
    EXPECT_EQ(count_of(dom, "<svg"), 1U);
    EXPECT_EQ(with_class(dom, "g", "row"), processes);  // one timeline row each
    for (const char* tag : {"div", "g"}) {
        EXPECT_EQ(with_class(dom, tag, "future"), 0U) << "the last step shows everything";
    }

    // Step 1: only the first process exists, nothing is written.
    const std::string first = dom_of(page, profile, "?step=1");
    EXPECT_NE(first.find("data-step=\"1\""), std::string::npos);
    EXPECT_NE(first.find(">step 1 of "), std::string::npos);
    EXPECT_EQ(with_class(first, "div", "future"), processes - 1);
    EXPECT_EQ(with_class(first, "g", "future"), processes - 1);
    if (writes > 0) {
        EXPECT_NE(first.find("data-shown=\"0\""), std::string::npos);
        EXPECT_EQ(count_of(first, "data-write=\""), 0U);
    }
    // Step 2 is the second event, and a step that is not a number is
    // ignored: the page opens at its last step. (Once is enough.)
    if (std::string_view{GetParam()} == "forkpids") {
        EXPECT_NE(dom_of(page, profile, "?step=2").find(">step 2 of "), std::string::npos);
        const std::string bad = dom_of(page, profile, "?step=abc");
        EXPECT_NE(bad.find("data-ready=\"yes\""), std::string::npos);
        EXPECT_EQ(with_class(bad, "g", "future"), 0U);
    }
}

// The output pane shows what reached the command's output: in a pipeline,
// cat's line, not the same bytes that went into the pipe before it. A
// failure that a rule injected is marked on the timeline.
TEST(PageOutput, ShowsOnlyWhatReachedTheOutputAndInjectedFailures) {
    if (::access(chromium, X_OK) != 0) {
        GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
    }
    if (::access("/bin/bash", X_OK) != 0) {
        GTEST_SKIP() << "bash is not installed";
    }
    TempDir dir;
    const auto page = dir.path() / "run.html";
    Outcome traced = run({program("forktree").string(), "--html", page.string(), "-o", "/dev/null",
                          "/bin/bash", "-c", "echo hello | cat"},
                         Sink::pipe);
    ASSERT_EQ(traced.out, "hello\n") << traced.err;
    TempDir profile;
    const std::string dom = dom_of(page, profile);
    EXPECT_NE(dom.find("data-ready=\"yes\""), std::string::npos) << "the scripts did not finish";
    EXPECT_EQ(count_of(dom, "data-write=\""), 1U) << dom;
    EXPECT_EQ(count_of(dom, ">hello\n</span>"), 1U) << dom;

    const auto failed = dir.path() / "failed.html";
    Outcome injected = run({program("forktree").string(), "--html", failed.string(), "-o",
                            "/dev/null", "--fail", "fork:1", program("forkthrice").string()},
                           Sink::pipe);
    ASSERT_EQ(injected.exit_code(), 1) << "forkthrice gives up when its first fork fails";
    const std::string failed_dom = dom_of(failed, profile);
    EXPECT_NE(failed_dom.find("data-ready=\"yes\""), std::string::npos);
    EXPECT_NE(failed_dom.find("fork failed by --fail fork:1"), std::string::npos) << failed_dom;
}

// ?process=K opens with process K's details: its command line (every
// byte readable), folder, environment changes and cost; and the page holds
// the cost-by-program table, one row per program.
TEST(PageDetails, ShowWhatAProcessRanAndCost) {
    if (::access(chromium, X_OK) != 0) {
        GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
    }
    TempDir dir;
    const auto page = dir.path() / "run.html";
    Outcome traced = run(
        {program("forktree").string(), "--env", "--html", page.string(), "-o", "/dev/null",
         "/bin/sh", "-c", "cd / && FORKKIT_PAGE=1 /bin/ls \"$@\"; true", "sh", "a b", "x\xff<y"},
        Sink::pipe, dir.path());
    ASSERT_EQ(traced.exit_code(), 0) << traced.err;
    TempDir profile;
    const std::string dom = dom_of(page, profile, "?process=1");
    EXPECT_NE(dom.find("data-ready=\"yes\""), std::string::npos) << "the scripts did not finish";
    EXPECT_NE(dom.find("<div id=\"details\" data-order=\"1\"><h3>ls "), std::string::npos) << dom;
    EXPECT_NE(dom.find("<dd>\"/bin/ls\" \"a b\" \"x\\xff&lt;y\"</dd>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<dt>folder</dt><dd>/</dd>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("+ FORKKIT_PAGE=\"1\""), std::string::npos) << dom;
    EXPECT_NE(dom.find("<dt>CPU time</dt><dd>"), std::string::npos) << dom;
    EXPECT_EQ(dom.find("<dt>CPU time</dt><dd>not known"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<table id=\"summary\" data-rows=\"2\">"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<tr><td>ls</td><td>1</td><td>1</td>"), std::string::npos)
        << "ls failed: " << dom;
}

// A child that never exec'd is a copy of its creator, in words a student
// reads; the first process, which did, names its program.
TEST(PageDetails, SayAProcessThatNeverExecdIsACopy) {
    if (::access(chromium, X_OK) != 0) {
        GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
    }
    TempDir dir;
    const auto page = dir.path() / "run.html";
    const Outcome traced = run({program("forktree").string(), "--html", page.string(), "-o",
                                "/dev/null", program("forkthrice").string()},
                               Sink::pipe, dir.path());
    ASSERT_EQ(traced.exit_code(), 0) << traced.err;
    TempDir profile;
    const std::string copy = dom_of(page, profile, "?process=1");
    EXPECT_NE(copy.find("<dt>program</dt><dd>forkthrice: never exec'd, a copy of its creator, "
                        "running its program</dd>"),
              std::string::npos)
        << copy;
    const std::string first = dom_of(page, profile, "?process=0");
    EXPECT_NE(first.find("<dt>exec 1</dt>"), std::string::npos) << first;
    EXPECT_EQ(first.find("<dt>program</dt>"), std::string::npos) << first;
}

// With --files, a process's details list its uses of files, each as the
// story gives it.
TEST(PageDetails, ListTheFilesAProcessUsed) {
    if (::access(chromium, X_OK) != 0) {
        GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
    }
    TempDir dir;
    const auto page = dir.path() / "run.html";
    const Outcome traced = run({program("forktree").string(), "--files", "--html", page.string(),
                                "-o", "/dev/null", "/bin/sh", "-c", "echo x > made.txt"},
                               Sink::pipe, dir.path());
    ASSERT_EQ(traced.exit_code(), 0) << traced.err;
    TempDir profile;
    const std::string dom = dom_of(page, profile, "?process=0");
    EXPECT_NE(dom.find("data-ready=\"yes\""), std::string::npos) << "the scripts did not finish";
    const std::string made =
        "openat " + std::filesystem::canonical(dir.path()).string() + "/made.txt: write, created";
    EXPECT_NE(dom.find("<dt>files</dt><dd>"), std::string::npos) << dom;
    EXPECT_NE(dom.find(made), std::string::npos) << dom;
}

// A process's details give each job it was seen in, and the tree notes a job
// left for another: setsid's new session.
TEST(PageDetails, GiveEachJobAProcessWasIn) {
    if (::access(chromium, X_OK) != 0) {
        GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
    }
    TempDir dir;
    const auto page = dir.path() / "run.html";
    const Outcome traced = run({program("forktree").string(), "--html", page.string(), "-o",
                                "/dev/null", "/bin/sh", "-c", "setsid /bin/true; true"},
                               Sink::pipe, dir.path());
    ASSERT_EQ(traced.exit_code(), 0) << traced.err;
    TempDir profile;
    const std::string dom = dom_of(page, profile, "?process=1");
    EXPECT_NE(dom.find("data-ready=\"yes\""), std::string::npos) << "the scripts did not finish";
    const std::size_t job = dom.find("<dt>job</dt><dd>group ");
    ASSERT_NE(job, std::string::npos) << dom;
    const std::string line = dom.substr(job, dom.find("</dd>", job) - job);
    // Created in the shell's job, then in a session of its own, with no
    // terminal on a pipe.
    EXPECT_EQ(count_of(line, ", no terminal, from "), 2U) << line;
    const std::regex own{"\ngroup ([0-9]+) in session \\1, no terminal"};
    EXPECT_TRUE(std::regex_search(line, own)) << line;
    // The tree notes it as the text tree does; the shell, which stayed in
    // its caller's job, has no such note.
    const std::regex noted{"<span class=\"mark job\">\\(session [0-9]+ of its own\\)</span>"};
    EXPECT_TRUE(std::regex_search(dom, noted)) << dom;
    EXPECT_EQ(count_of(dom, "class=\"mark job\""), 1U) << dom;
}

// A child that ended before its parent collected it was a zombie: the page
// draws the interval and its details say who collected it.
TEST(PageDetails, ShowAZombieUntilItIsCollected) {
    if (::access(chromium, X_OK) != 0) {
        GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
    }
    TempDir dir;
    const auto page = dir.path() / "run.html";
    const Outcome traced = run({program("forktree").string(), "--html", page.string(), "-o",
                                "/dev/null", program("zombie").string()},
                               Sink::pipe, dir.path());
    ASSERT_EQ(traced.exit_code(), 0) << traced.err;
    TempDir profile;
    const std::string dom = dom_of(page, profile, "?process=1");
    EXPECT_NE(dom.find("data-ready=\"yes\""), std::string::npos) << "the scripts did not finish";
    EXPECT_EQ(count_of(dom, "class=\"zombie\""), 1U) << dom;
    const std::regex said{
        "<dt>zombie</dt><dd>a zombie from [0-9.]+ ms to [0-9.]+ ms, collected by "
        "zombie [0-9]+</dd>"};
    EXPECT_TRUE(std::regex_search(dom, said)) << dom;
}

// An orphan, whose parent ended first, is collected by whoever adopted it,
// no process of the run's: its details say so, from its end.
TEST(PageDetails, SayThatNobodyTracedCollectedAnOrphan) {
    if (::access(chromium, X_OK) != 0) {
        GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
    }
    TempDir dir;
    const auto page = dir.path() / "run.html";
    const Outcome traced = run({program("forktree").string(), "--html", page.string(), "-o",
                                "/dev/null", program("orphans").string(), "1"},
                               Sink::pipe, dir.path());
    ASSERT_EQ(traced.exit_code(), 0) << traced.err;
    TempDir profile;
    // The first process, its child, then the grandchild that outlives it.
    const std::string dom = dom_of(page, profile, "?process=2");
    EXPECT_NE(dom.find("data-ready=\"yes\""), std::string::npos) << "the scripts did not finish";
    const std::regex said{
        "<dt>zombie</dt><dd>a zombie from [0-9.]+ ms: collected by nobody traced</dd>"};
    EXPECT_TRUE(std::regex_search(dom, said)) << dom;
    EXPECT_NE(dom.find("<dt>reaped by</dt><dd>nobody traced</dd>"), std::string::npos) << dom;
}

// The page marks the processes on the critical path in the tree and the
// timeline, lists what the record proves, and shares the time out in the
// table of costs.
TEST(PagePath, HighlightsTheCriticalPathAndListsTheInsights) {
    if (::access(chromium, X_OK) != 0) {
        GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
    }
    TempDir dir;
    const auto page = dir.path() / "run.html";
    Outcome traced = run({program("forktree").string(), "--html", page.string(), "-o", "/dev/null",
                          "/bin/sh", "-c", "sleep 0.3 & sleep 0.1 & wait"},
                         Sink::pipe, dir.path());
    ASSERT_EQ(traced.exit_code(), 0) << traced.err;
    TempDir profile;
    const std::string dom = dom_of(page, profile);
    EXPECT_NE(dom.find("data-ready=\"yes\""), std::string::npos) << "the scripts did not finish";
    EXPECT_EQ(dom.find("data-error="), std::string::npos) << "a script error";
    EXPECT_EQ(count_of(dom, "<span class=\"mark path\">(critical path)</span>"), 2U)
        << "the shell and its slower sleep: " << dom;
    EXPECT_EQ(count_of(dom, "class=\"node on-path\""), 2U) << dom;
    EXPECT_GE(count_of(dom, "<rect class=\"path\""), 2U) << dom;
    EXPECT_NE(dom.find("<li>critical path: "), std::string::npos) << dom;
    EXPECT_NE(dom.find("<li data-process=\"2\">off the path: sleep "), std::string::npos)
        << "the quick sleep: " << dom;
    EXPECT_NE(dom.find("<th>weighted</th><th>critical</th>"), std::string::npos) << dom;
}

// A class's projector is 1024 x 768: the page fits its width with nothing
// to scroll sideways, whatever the command lines and the lines written are
// long, and however deep the tree and its "(outlived its parent)" marks. A script added at the
// page's end measures the laid-out page and names what is wider than its box; Chromium's screenshot
// is of that size.
TEST(PageLayout, FitsAProjectorWithoutSidewaysScrolling) {
    if (::access(chromium, X_OK) != 0) {
        GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
    }
    TempDir dir;
    const auto page = dir.path() / "run.html";
    std::string long_word;
    for (int i = 0; i < 40; ++i) {
        long_word += "argument" + std::to_string(i) + "-";
    }
    // Three shells with long arguments, each writing a long line to both
    // streams; forkpids' lines; forkloop's tree; orphans' marked grandchildren.
    const std::string script =
        "for i in 1 2 3; do sh -c 'printf \"%s\\n\" \"$0\" >&2; printf \"%s\\n\" \"$0$0\"' "
        "\"$1\"; done; \"$2\"; \"$3\"; \"$4\" 3";
    Outcome traced = run({program("forktree").string(), "--html", page.string(), "-o", "/dev/null",
                          "/bin/sh", "-c", script, "sh", long_word, program("forkpids").string(),
                          program("forkloop").string(), program("orphans").string()},
                         Sink::pipe);
    ASSERT_EQ(traced.exit_code(), 0) << traced.err;

    std::string html = read_text(page);
    const std::string measure = R"(<script>
const offenders = [];
const wider = (name, element) => {
  if (element.scrollWidth > element.clientWidth + 1) offenders.push(name + " " + element.scrollWidth + ">" + element.clientWidth);
};
wider("page", document.documentElement);
for (const section of document.querySelectorAll("section")) wider(section.id, section);
wider("timeline", document.getElementById("timeline"));
wider("output", document.getElementById("output"));
const tree = document.getElementById("tree-pane").getBoundingClientRect();
for (const part of document.querySelectorAll(".node span"))
  if (part.getBoundingClientRect().right > tree.right + 1) offenders.push("tree row " + part.parentNode.textContent);
for (const line of document.querySelectorAll("#output .line"))
  if (line.offsetHeight > line.clientHeight) offenders.push("scroll bar under write " + line.dataset.write);
document.body.dataset.overflow = offenders.length > 0 ? offenders.join("; ") : "none";
document.body.dataset.lines = document.querySelectorAll("#output .line").length;
</script>
</body>)";
    const std::size_t body_end = html.rfind("</body>");
    ASSERT_NE(body_end, std::string::npos);
    html.replace(body_end, std::string_view{"</body>"}.size(), measure);
    const auto measured = dir.path() / "measured.html";
    dir.add_file("measured.html", html);

    TempDir profile;
    const std::string dom = dom_of(measured, profile);
    EXPECT_NE(dom.find("data-ready=\"yes\""), std::string::npos) << "the scripts did not finish";
    EXPECT_NE(dom.find("data-lines=\"8\""), std::string::npos) << "3 x 2 writes and forkpids' 2";
    EXPECT_NE(dom.find("data-overflow=\"none\""), std::string::npos)
        << dom.substr(0, dom.find("<main"));
    // The tree gives the command lines, cut short in view, whole in the DOM;
    // orphans' grandchildren are marked, by construction.
    EXPECT_NE(dom.find("<span class=\"arguments\">-c 'printf"), std::string::npos) << dom;
    EXPECT_GE(count_of(dom, ">(outlived its parent)</span>"), 3U) << dom;
    // The timeline: its axis starts at the command's exec, not at 0; in a
    // row, the write dots come last, over the end marks and wait bars; and
    // no process is drawn in red, the colour of stderr and failure.
    EXPECT_EQ(dom.find(">0</text>"), std::string::npos) << "the axis starts before the exec";
    const std::size_t svg_at = dom.find("<svg");
    const std::string timeline = dom.substr(svg_at, dom.find("</svg>") - svg_at);
    EXPECT_NE(timeline.find("<circle"), std::string::npos) << timeline;
    for (const char* after : {"</circle><rect", "</circle><line", "</circle><path"}) {
        EXPECT_EQ(timeline.find(after), std::string::npos) << "a write drawn under a mark";
    }
    const std::regex hue{R"(hsl\((\d+),)"};
    EXPECT_NE(std::sregex_iterator(dom.begin(), dom.end(), hue), std::sregex_iterator());
    for (auto it = std::sregex_iterator(dom.begin(), dom.end(), hue); it != std::sregex_iterator();
         ++it) {
        const int degrees = std::stoi((*it)[1]);
        EXPECT_TRUE(degrees >= 40 && degrees <= 300) << "a process drawn in red: " << it->str();
    }

    const auto screenshot = dir.path() / "page.png";
    dom_of(page, profile, {}, screenshot);
    const std::string png = read_text(screenshot);
    ASSERT_GE(png.size(), 24U) << "no screenshot";
    // The PNG's header: its width and height, big-endian, at bytes 16 and 20.
    const auto number_at = [&png](std::size_t at) {
        return (static_cast<unsigned char>(png[at]) << 24U) |
               (static_cast<unsigned char>(png[at + 1]) << 16U) |
               (static_cast<unsigned char>(png[at + 2]) << 8U) |
               static_cast<unsigned char>(png[at + 3]);
    };
    EXPECT_EQ(number_at(16), 1024U);
    EXPECT_EQ(number_at(20), 768U);
}

// Runs far larger than the demonstrations: the page loads, and only the
// output in view is in its DOM. (The benchmark loads 200,000 writes, a
// 10,000-deep chain and 50 MB of output.)
TEST(PageScale, ManyWritesADeepChainAndLargeWritesLoad) {
    if (::access(chromium, X_OK) != 0) {
        GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
    }
    TempDir dir;
    TempDir profile;
    // The page of `command`, made in the test's folder.
    const auto page_of = [&](const std::string& name, const std::vector<std::string>& command) {
        auto page = dir.path() / name;
        std::vector<std::string> argv{program("forktree").string(), "--html", page.string(), "-o",
                                      "/dev/null"};
        argv.insert(argv.end(), command.begin(), command.end());
        EXPECT_EQ(run(argv, Sink::pipe).exit_code(), 0) << name;
        return page;
    };
    const auto writes = page_of("writes.html", {program("manyforks").string(), "write", "2000"});
    const std::string many = dom_of(writes, profile);
    EXPECT_NE(many.find("data-ready=\"yes\""), std::string::npos);
    EXPECT_NE(many.find("data-writes=\"2000\""), std::string::npos);
    EXPECT_LT(count_of(many, "data-write=\""), 200U) << "more of the output than is in view";
    EXPECT_NE(many.find(">line 0\n</span>"), std::string::npos);

    const auto chain = page_of("chain.html", {program("manyforks").string(), "chain", "500"});
    const std::string deep = dom_of(chain, profile, "?step=2");
    EXPECT_NE(deep.find("data-ready=\"yes\""), std::string::npos);
    EXPECT_EQ(count_of(deep, "data-order=\""), 500U);
    EXPECT_NE(deep.find(">[499] </span>"), std::string::npos) << "depth not shown as a number";
    EXPECT_NE(deep.find("padding-left: 17.6em"), std::string::npos) << "no indentation cap";
    EXPECT_EQ(deep.find("padding-left: 18.7em"), std::string::npos) << "no indentation cap";

    if (::access("/usr/bin/python3", X_OK) != 0) {
        GTEST_SKIP() << "python3 is not installed: it makes the large write";
    }
    // One write of 200,000 bytes, and bytes that are not UTF-8.
    const auto large = page_of(
        "large.html", {"/usr/bin/python3", "-c",
                       "import os; os.write(1, b'\\xff\\xfe odd\\n'); os.write(1, b'x' * 200000)"});
    const std::string page_text = read_text(large);
    EXPECT_LT(page_text.size(), 150000U);
    EXPECT_NE(page_text.find("\"data_left_out\": 134464"), std::string::npos);
    const std::string big = dom_of(large, profile);
    EXPECT_NE(big.find("data-ready=\"yes\""), std::string::npos);
    EXPECT_NE(big.find("\\xff\\xfe odd"), std::string::npos) << "bytes that are not UTF-8";
    EXPECT_NE(big.find("134464 more bytes, in the JSON only"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Demonstrations, Page,
                         ::testing::Values("forkvalue", "forkarray", "forkpids", "forkexec",
                                           "forkthrice", "forkloop"),
                         [](const auto& info) { return std::string{info.param}; });

}  // namespace
}  // namespace forkkit::testing
