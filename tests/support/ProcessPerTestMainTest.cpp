// The per-test runner, run whole on a sample whose tests pass, skip, fail and
// crash (ProcessPerTestSample.cpp).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.hpp"
#include "tests/support/TempRoot.hpp"
#include "tests/support/TestWait.hpp"

namespace quenmark::test {
namespace {

namespace pt = boost::property_tree;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

// The macro gives the sample executable's path; every test here runs that executable and then
// reads the log that the sample appends to the file named by QUENMARK_SAMPLE_LOG.
const std::string kSample = QUENMARK_PROCESS_PER_TEST_SAMPLE;

// The sample's tests that run, in the order they were registered.
const std::vector<std::string> kRegistered{"Failing.Fails", "Failing.Aborts", "Failing.ExitsWithCodeThreeAfterPassing",
                                           "Passing.First", "Passing.Second", "Passing.Skips"};

/// A line of the sample's log: which test ran, how many tests its process had run by then, and its arguments.
struct LoggedTest {
    std::string name;
    // 1 when the test had its process to itself; a plain GoogleTest main that runs two repetitions
    // logs 2 for the second one.
    int testsRunInItsProcess = 0;
    // The arguments the sample's process got, split on whitespace, so an argument holding a space
    // would arrive as several.
    std::vector<std::string> arguments;
};

LoggedTest parseLogLine(const std::string& line) {
    std::istringstream words(line);
    LoggedTest test;
    // If the second word is no number, the failed extraction leaves the count at 0 and the
    // stream's failure keeps the argument loop from running.
    words >> test.name >> test.testsRunInItsProcess;
    for (std::string argument; words >> argument;) {
        test.arguments.push_back(argument);
    }
    return test;
}

// first is taken by value and appended to, so a call such as concatenated(kRegistered,
// kRegistered) builds the order that two repetitions log.
std::vector<std::string> concatenated(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// A sorted copy, so two orders can be compared as sets of names regardless of the order they ran
// in.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// The sample's output for a failure message, its skip markers altered: ctest takes a test whose output holds one
// for a skipped test.
std::string shown(const std::string& output) { return boost::replace_all_copy(output, "[  SKIPPED ]", "[  skipped ]"); }

// The seeds the runner said it shuffled with, in order.
std::vector<int> printedSeeds(const std::string& output) {
    // Compiled once. The escaped period and the newline tie a match to the whole line the runner
    // prints, so "...with a seed of 7 .\n" yields 7.
    static const std::regex line("Note: Randomizing tests' orders with a seed of ([0-9]+) \\.\n");
    std::vector<int> seeds;
    for (auto match = std::sregex_iterator(output.begin(), output.end(), line); match != std::sregex_iterator();
         ++match) {
        seeds.push_back(std::stoi((*match)[1]));
    }
    return seeds;
}

// SetUp points the sample's log and TMPDIR into the test's own TempRoot, and TearDown puts TMPDIR
// back as it was. The runner's temporary report folders therefore appear under root/tmp, where a
// test can check that they are gone.
class ProcessPerTestMainTest : public testing::Test {
protected:
    void SetUp() override {
        ::setenv("QUENMARK_SAMPLE_LOG", root.file("sample.log").c_str(), 1);
        // The runner's private report folders land here, where a test can see them go.
        boost::filesystem::create_directories(root.file("tmp"));
        // The earlier value is kept so that TearDown can restore it; when TMPDIR was unset before,
        // it is unset again afterwards.
        if (const char* previous = ::getenv("TMPDIR")) {
            previousTemporaryFolder = previous;
        }
        ::setenv("TMPDIR", root.file("tmp").c_str(), 1);
    }

    void TearDown() override {
        ::unsetenv("QUENMARK_SAMPLE_LOG");
        if (previousTemporaryFolder) {
            ::setenv("TMPDIR", previousTemporaryFolder->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

    CompletedProcess runSample(const std::vector<std::string>& arguments) {
        // Each call passes a new output prefix, root/run-1, root/run-2 and so on, so the runs made
        // within one test keep their outputs apart.
        return runToEnd(kSample, arguments, nextOutputPrefix(), root.path());
    }

    std::string nextOutputPrefix() { return root.file("run-" + std::to_string(++runs)); }

    // The whole lines of the log so far; a test may be writing the next one.
    std::vector<LoggedTest> log() const {
        std::vector<LoggedTest> tests;
        const std::string text = root.readFile("sample.log").value_or("");
        std::size_t at = 0;
        // Only text up to the last newline is parsed, so a line that a running sample has not
        // finished writing is left out; a missing log reads as empty.
        for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', at)) {
            tests.push_back(parseLogLine(text.substr(at, end - at)));
            at = end + 1;
        }
        return tests;
    }

    std::vector<std::string> loggedNames() const {
        std::vector<std::string> names;
        for (const auto& test : log()) {
            names.push_back(test.name);
        }
        return names;
    }

    // The next run then starts a fresh log; removing the file does nothing when it is absent.
    void clearLog() const { boost::filesystem::remove(root.file("sample.log")); }

    // Any test that shared its process with an earlier one logs a count above 1 and fails here,
    // naming the test.
    void expectEachRanAlone() const {
        for (const auto& test : log()) {
            EXPECT_EQ(test.testsRunInItsProcess, 1) << test.name;
        }
    }

    TempRoot root{false};
    // Numbers the output prefixes; it only grows within a test.
    int runs = 0;
    // Stays empty when TMPDIR was unset before SetUp.
    std::optional<std::string> previousTemporaryFolder;
};

// Two repetitions of the six runnable tests give twelve log lines in registration order; the exit
// code is 1 because the Failing suite fails.
TEST_F(ProcessPerTestMainTest, RepeatsEveryTestEachInAProcessOfItsOwn) {
    const auto run = runSample({"--gtest_repeat=2"});

    EXPECT_EQ(run.exitCode, 1) << shown(run.standardOutput);
    EXPECT_EQ(loggedNames(), concatenated(kRegistered, kRegistered));
    expectEachRanAlone();
    EXPECT_THAT(shown(run.standardOutput), HasSubstr("Repeating all tests (iteration 2) . . ."));
}

// The runner is started without waiting for its end, because a negative count never finishes on
// its own.
TEST_F(ProcessPerTestMainTest, RepeatsForeverOnANegativeCount) {
    ChildProcess runner(kSample, {"--gtest_filter=Passing.First:Passing.Second", "--gtest_repeat=-1"},
                        nextOutputPrefix(), root.path());

    // Three repetitions are more than any count but "forever" gives here.
    EXPECT_TRUE(waitUntil([this] { return log().size() >= 6; })) << shown(runner.output());
    expectEachRanAlone();
}

TEST_F(ProcessPerTestMainTest, ShufflesByTheSeedAndAnewInEachRepetition) {
    // A seed whose two repetitions order the tests differently, and neither as registered.
    const std::vector<std::string> shuffleTwice{"--gtest_shuffle", "--gtest_random_seed=7", "--gtest_repeat=2"};
    const auto run = runSample(shuffleTwice);
    const auto order = loggedNames();
    expectEachRanAlone();
    // Clearing the log between runs keeps each order separate from the previous run's.
    clearLog();
    runSample(shuffleTwice);
    const auto sameSeedOrder = loggedNames();
    clearLog();
    // One repetition with seed 8 has to match the second repetition of the seed-7 run, because
    // nextSeed turns 7 into 8.
    runSample({"--gtest_shuffle", "--gtest_random_seed=8"});
    const auto nextSeedOrder = loggedNames();

    ASSERT_EQ(order.size(), 2 * kRegistered.size());
    const std::vector<std::string> first(order.begin(), order.begin() + kRegistered.size());
    const std::vector<std::string> second(order.begin() + kRegistered.size(), order.end());
    EXPECT_EQ(sorted(first), sorted(kRegistered));
    // The first repetition is a permutation of the registered tests, but not the registered order
    // itself.
    EXPECT_NE(first, kRegistered);
    EXPECT_NE(second, first);
    EXPECT_EQ(second, nextSeedOrder) << "the second repetition shuffles with the next seed";
    EXPECT_EQ(sameSeedOrder, order);
    // One printed seed per repetition: 7, then 8.
    EXPECT_THAT(printedSeeds(run.standardOutput), ElementsAre(7, 8));
}

TEST_F(ProcessPerTestMainTest, NumbersTheSeedsAsGoogleTestDoes) {
    // Each row gives a seed flag and the two seeds it leads to; for 100000, (100000 - 1) % 99999 +
    // 1 gives 1, and 99999 is followed by 1 because nextSeed wraps.
    const struct {
        std::string seedFlag;
        std::vector<int> seeds;
    } rows[] = {
        {"--gtest_random_seed=99999", {99999, 1}},
        {"--gtest_random_seed=100000", {1, 2}},
        // Taken as unsigned: 4294967295 lands on 10245.
        {"--gtest_random_seed=-1", {10245, 10246}},
    };
    for (const auto& row : rows) {
        const auto run = runSample(
            {"--gtest_filter=Passing.First:Passing.Second", "--gtest_shuffle", row.seedFlag, "--gtest_repeat=2"});
        EXPECT_EQ(run.exitCode, 0) << row.seedFlag << "\n" << shown(run.standardOutput);
        EXPECT_EQ(printedSeeds(run.standardOutput), row.seeds) << row.seedFlag;
    }
}

// With no seed flag the clock supplies one, so only its range and the step to the next seed can be
// checked.
TEST_F(ProcessPerTestMainTest, TakesTheSeedFromTheClockWithoutOne) {
    const auto run = runSample({"--gtest_filter=Passing.First:Passing.Second", "--gtest_shuffle", "--gtest_repeat=2"});

    const auto seeds = printedSeeds(run.standardOutput);
    ASSERT_EQ(seeds.size(), 2U) << shown(run.standardOutput);
    EXPECT_GE(seeds[0], 1);
    EXPECT_LE(seeds[0], 99999);
    EXPECT_EQ(seeds[1], seeds[0] == 99999 ? 1 : seeds[0] + 1);
}

// Failing fast ends the whole run at the first failing test in the filtered order, second
// repetition included, so only that test is logged.
TEST_F(ProcessPerTestMainTest, StopsAtTheFirstFailureWhenAskedToFailFast) {
    const struct {
        std::string filter;
        std::vector<std::string> ran;
    } rows[] = {
        {"*", {"Failing.Fails"}},
        {"-Failing.Fails", {"Failing.Aborts"}},
        {"Failing.Exits*:Passing.*", {"Failing.ExitsWithCodeThreeAfterPassing"}},
    };
    for (const auto& row : rows) {
        clearLog();
        // Each row clears the log first, so only that row's run is compared.
        const auto run = runSample({"--gtest_filter=" + row.filter, "--gtest_fail_fast", "--gtest_repeat=2"});
        EXPECT_EQ(run.exitCode, 1) << row.filter;
        EXPECT_EQ(loggedNames(), row.ran) << row.filter;
    }
}

TEST_F(ProcessPerTestMainTest, GivesEachTestEveryArgumentThenItsOwnFlags) {
    // The flag file's repeat count is the runner's; the runner's own count for each test comes after it and wins.
    const std::string flagFile = root.writeFile("flags", "--gtest_repeat=2\n");
    const std::vector<std::string> arguments{"--gtest_filter=Passing.First:Passing.Second",
                                             "--gtest_color=no",
                                             "--gtest_death_test_style=threadsafe",
                                             "--gtest_break_on_failure",
                                             "--gtest_flagfile=" + flagFile,
                                             "not-a-flag",
                                             "--gtest_output=json:" + root.file("report.json")};

    const auto run = runSample(arguments);

    EXPECT_EQ(run.exitCode, 0) << shown(run.standardOutput);
    const auto tests = log();
    // The flag file's --gtest_repeat=2 reached the runner, so both tests ran twice.
    ASSERT_EQ(loggedNames(), concatenated({"Passing.First", "Passing.Second"}, {"Passing.First", "Passing.Second"}));
    for (const auto& test : tests) {
        // Each child gets every one of the parent's arguments unchanged and in order, the stray
        // "not-a-flag" included, followed by exactly four of the runner's own.
        ASSERT_EQ(test.arguments.size(), arguments.size() + 4) << test.name;
        EXPECT_EQ(std::vector<std::string>(test.arguments.begin(), test.arguments.begin() + arguments.size()),
                  arguments);
        EXPECT_THAT(std::vector<std::string>(test.arguments.begin() + arguments.size(), test.arguments.end()),
                    ElementsAre("--gtest_filter=" + test.name, "--gtest_shuffle=0", "--gtest_repeat=1",
                                StartsWith("--gtest_output=json:" + root.file("tmp") + "/")));
    }
}

// With a single runnable test, main falls back to RUN_ALL_TESTS, so one process runs both
// repetitions.
TEST_F(ProcessPerTestMainTest, IsAPlainGoogleTestMainForOneTestOrAList) {
    const auto one = runSample({"--gtest_filter=Passing.First", "--gtest_repeat=2"});
    EXPECT_EQ(one.exitCode, 0) << shown(one.standardOutput);
    const auto tests = log();
    ASSERT_EQ(tests.size(), 2U);
    EXPECT_EQ(tests[1].testsRunInItsProcess, 2) << "one process runs both repetitions";

    clearLog();
    const auto list = runSample({"--gtest_list_tests"});
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_THAT(list.standardOutput, HasSubstr("Passing.\n  First\n"));
    // Listing runs no test, so the sample logs nothing.
    EXPECT_TRUE(log().empty());
}

// Reports

/// What a report says, in either format.
struct ReadTestCase {
    std::string name;
    // status and result as the tests below expect them, e.g. "run" and "completed"; JSON values
    // are lowercased to match.
    std::string status;
    std::string result;
    std::vector<std::string> failures;
};
struct ReadSuite {
    std::string name;
    // The counts in the form totalsOf gives them.
    std::string totals;
    std::vector<ReadTestCase> testCases;
};
struct ReadReport {
    std::string totals;
    std::vector<ReadSuite> suites;
};

std::string lowerCase(std::string text) {
    // The lambda takes unsigned char because std::tolower on a negative char value is undefined.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Joins the five counts in a fixed order, e.g. "tests=7 failures=3 disabled=1 skipped=1 errors=0";
// a missing count shows as "?" and fails the comparison.
std::string totalsOf(const pt::ptree& counts) {
    std::string totals;
    for (const char* name : {"tests", "failures", "disabled", "skipped", "errors"}) {
        totals += std::string(totals.empty() ? "" : " ") + name + "=" + counts.get<std::string>(name, "?");
    }
    return totals;
}

ReadTestCase readXmlTestCase(const pt::ptree& node) {
    // ptree's get throws when an attribute is missing, which fails the test that reads the report.
    ReadTestCase testCase{node.get<std::string>("<xmlattr>.name"),
                          node.get<std::string>("<xmlattr>.status"),
                          node.get<std::string>("<xmlattr>.result"),
                          {}};
    // The text of each failure child is its message; other children such as skipped are passed
    // over.
    for (const auto& [key, child] : node) {
        if (key == "failure") {
            testCase.failures.push_back(child.data());
        }
    }
    return testCase;
}

ReadReport readXmlReport(const std::string& path) {
    pt::ptree tree;
    pt::read_xml(path, tree, pt::xml_parser::trim_whitespace);
    const auto& top = tree.get_child("testsuites");
    ReadReport report{totalsOf(top.get_child("<xmlattr>")), {}};
    // Only testsuite children are read; the <xmlattr> child of testsuites holds the totals that
    // were read above.
    for (const auto& [key, suite] : top) {
        if (key != "testsuite") {
            continue;
        }
        report.suites.push_back({suite.get<std::string>("<xmlattr>.name"), totalsOf(suite.get_child("<xmlattr>")), {}});
        for (const auto& [childKey, testCase] : suite) {
            if (childKey == "testcase") {
                report.suites.back().testCases.push_back(readXmlTestCase(testCase));
            }
        }
    }
    return report;
}

ReadReport readJsonReport(const std::string& path) {
    pt::ptree tree;
    pt::read_json(path, tree);
    // JSON keeps the counts as plain members of the top object, not under <xmlattr> as XML does.
    ReadReport report{totalsOf(tree), {}};
    // A JSON array becomes children with empty keys in a ptree, so each suite is reached through
    // .second.
    for (const auto& suite : tree.get_child("testsuites")) {
        report.suites.push_back({suite.second.get<std::string>("name"), totalsOf(suite.second), {}});
        for (const auto& item : suite.second.get_child("testsuite")) {
            const auto& node = item.second;
            ReadTestCase testCase{node.get<std::string>("name"),
                                  lowerCase(node.get<std::string>("status")),
                                  lowerCase(node.get<std::string>("result")),
                                  {}};
            // A test that did not fail has no failures array at all.
            if (const auto failures = node.get_child_optional("failures")) {
                for (const auto& failure : *failures) {
                    testCase.failures.push_back(failure.second.get<std::string>("failure"));
                }
            }
            report.suites.back().testCases.push_back(testCase);
        }
    }
    return report;
}

MATCHER_P4(IsCase, name, status, result, failures, "") {
    // Each field is matched through ExplainMatchResult, so a mismatch says which field differed;
    // the first one that fails stops the rest.
    return testing::ExplainMatchResult(name, arg.name, result_listener) &&
           testing::ExplainMatchResult(status, arg.status, result_listener) &&
           testing::ExplainMatchResult(result, arg.result, result_listener) &&
           testing::ExplainMatchResult(failures, arg.failures, result_listener);
}

// Found by argument-dependent lookup, so GoogleTest prints a read case readably in failure
// messages.
void PrintTo(const ReadTestCase& testCase, std::ostream* out) {
    *out << testCase.name << " " << testCase.status << " " << testCase.result << " "
         << testing::PrintToString(testCase.failures);
}

/// An output flag, with <root> for the test's folder, and the report it gives, relative to that folder.
struct ReportRow {
    const char* name;
    // The --gtest_output value; "<root>" is replaced by the test's root path, and any other
    // relative path is resolved against that root.
    std::string outputFlag;
    // The file the merged report must appear in, relative to the root.
    std::string report;
    // A file created before the run, so that the runner has to choose a new name; empty when there
    // is none.
    std::string takenName;
};

// Only the row's name appears when GoogleTest describes a parameter.
void PrintTo(const ReportRow& row, std::ostream* out) { *out << row.name; }

// The rows cover a file, a folder ending in '/' where the report takes the executable's name, a
// taken name that moves on to _1, and a format alone, which gives test_detail.xml.
const ReportRow kReportRows[] = {
    {"XmlFile", "xml:reports/run.xml", "reports/run.xml", ""},
    {"JsonFile", "json:<root>/run.json", "run.json", ""},
    {"XmlIntoAFolder", "xml:<root>/reports/", "reports/process_per_test_sample.xml", ""},
    {"JsonIntoAFolderWhereTheNameIsTaken", "json:reports/", "reports/process_per_test_sample_1.json",
     "reports/process_per_test_sample.json"},
    {"XmlAlone", "xml", "test_detail.xml", ""},
};

// Gets the log and TMPDIR set-up of the main fixture.
class ProcessPerTestReportTest : public ProcessPerTestMainTest, public testing::WithParamInterface<ReportRow> {};

// The row's name becomes the suffix of the test's name, e.g.
// Flags/ProcessPerTestReportTest.OneReportHoldsEveryTestThatRan/XmlFile.
INSTANTIATE_TEST_SUITE_P(Flags, ProcessPerTestReportTest, testing::ValuesIn(kReportRows),
                         [](const testing::TestParamInfo<ReportRow>& info) { return info.param.name; });

TEST_P(ProcessPerTestReportTest, OneReportHoldsEveryTestThatRan) {
    const ReportRow& row = GetParam();
    if (!row.takenName.empty()) {
        root.writeFile(row.takenName, "");
    }

    const auto run = runSample({"--gtest_output=" + boost::replace_all_copy(row.outputFlag, "<root>", root.path())});

    EXPECT_EQ(run.exitCode, 1) << shown(run.standardOutput);
    const std::string path = root.file(row.report);
    ASSERT_TRUE(boost::filesystem::exists(path)) << testing::PrintToString(folderEntries(root.path()));
    // The report's extension chooses the parser; every JSON row ends in ".json".
    const bool json = path.substr(path.size() - 5) == ".json";
    const ReadReport report = json ? readJsonReport(path) : readXmlReport(path);
    // Seven tests: the six that run and one disabled test that is reported as not run.
    EXPECT_EQ(report.totals, "tests=7 failures=3 disabled=1 skipped=1 errors=0");
    ASSERT_EQ(report.suites.size(), 2U);
    const auto& failing = report.suites[0];
    EXPECT_EQ(failing.name, "Failing");
    EXPECT_EQ(failing.totals, "tests=3 failures=3 disabled=0 skipped=0 errors=0");
    // A crash or a nonzero exit shows up as a failure whose message is built from the wait status,
    // such as signal 6 for abort or code 3.
    EXPECT_THAT(failing.testCases,
                ElementsAre(IsCase("Fails", "run", "completed", ElementsAre(HasSubstr("failed on purpose"))),
                            IsCase("Aborts", "run", "completed",
                                   ElementsAre("The test's process was ended by signal 6 (Aborted).")),
                            IsCase("ExitsWithCodeThreeAfterPassing", "run", "completed",
                                   ElementsAre("The test's process exited with code 3."))));
    const auto& passing = report.suites[1];
    EXPECT_EQ(passing.name, "Passing");
    EXPECT_EQ(passing.totals, "tests=4 failures=0 disabled=1 skipped=1 errors=0");
    EXPECT_THAT(
        passing.testCases,
        ElementsAre(IsCase("First", "run", "completed", IsEmpty()), IsCase("Second", "run", "completed", IsEmpty()),
                    IsCase("Skips", "run", "skipped", IsEmpty()),
                    IsCase("DISABLED_RunsOnlyOnRequest", "notrun", "suppressed", IsEmpty())));
    if (json) {
        EXPECT_THAT(*root.readFile(row.report), HasSubstr("\n  \"tests\": 7,\n")) << "counts are numbers";
    }
    // root/tmp is the runner's TMPDIR, so an empty folder means each child's report was deleted
    // once it had been merged.
    EXPECT_TRUE(folderEntries(root.file("tmp")).empty()) << "the tests' own reports are removed";
}

}  // namespace
}  // namespace quenmark::test
