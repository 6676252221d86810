// The main of a test executable whose tests share process-wide state that a
// test cannot undo: the service's context is a singleton that keeps its first
// configuration, TLS settings and operating system name for the life of the
// process. ctest runs every test in a process of its own; run whole, the
// executable does the same, starting itself once per selected test and
// keeping what GoogleTest's flags ask for: repetitions, shuffling, stopping
// at the first failure, and one report of every test. Run for one test (as
// ctest does) or to list them, it is a plain GoogleTest main.

#include <fnmatch.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ProcessPerTestReport.hpp"

extern char** environ;

namespace {

using quenmark::test::MergedReport;
using quenmark::test::PlannedTest;
using quenmark::test::ReportRequest;

bool matchesAny(const std::string& name, const std::string& patterns) {
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = patterns.find(':', at);
        const std::string pattern = patterns.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!pattern.empty() && ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) {
            return true;
        }
        if (end == std::string::npos) {
            return false;
        }
        at = end + 1;
    }
}

// GoogleTest's filter: positive patterns, then after a '-' the negative ones.
bool matchesFilter(const std::string& name) {
    const std::string filter = GTEST_FLAG_GET(filter);
    const std::size_t dash = filter.find('-');
    const std::string positive = filter.substr(0, dash);
    const std::string negative = dash == std::string::npos ? std::string() : filter.substr(dash + 1);
    return matchesAny(name, positive.empty() ? "*" : positive) && !matchesAny(name, negative);
}

PlannedTest plannedTest(const testing::TestInfo& info) {
    const std::string disabled = "DISABLED_*:*/DISABLED_*";
    PlannedTest test;
    test.suite = info.test_suite_name();
    test.name = info.name();
    if (info.value_param() != nullptr) {
        test.valueParam = info.value_param();
    }
    if (info.type_param() != nullptr) {
        test.typeParam = info.type_param();
    }
    test.file = info.file();
    test.line = info.line();
    test.disabled = matchesAny(test.suite, disabled) || matchesAny(test.name, disabled);
    test.runs = !test.disabled || GTEST_FLAG_GET(also_run_disabled_tests);
    return test;
}

// The tests the filter selects, in the order they were registered. Disabled ones stay in the list: GoogleTest
// reports them as not run.
std::vector<PlannedTest> selectedTests() {
    std::vector<PlannedTest> tests;
    const auto& unit = *testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const auto& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            PlannedTest test = plannedTest(*suite.GetTestInfo(j));
            if (matchesFilter(test.fullName())) {
                tests.push_back(std::move(test));
            }
        }
    }
    return tests;
}

std::size_t runnableCount(const std::vector<PlannedTest>& tests) {
    std::size_t count = 0;
    for (const auto& test : tests) {
        count += test.runs ? 1 : 0;
    }
    return count;
}

// GoogleTest's seeds run from 1 to 99999; 0 takes one from the clock.
constexpr int kMaxRandomSeed = 99999;

int firstSeed(const std::int32_t seedFlag) {
    const auto clockMilliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    const auto raw = static_cast<unsigned>(seedFlag == 0 ? clockMilliseconds.count() : seedFlag);
    return static_cast<int>((raw - 1U) % static_cast<unsigned>(kMaxRandomSeed)) + 1;
}

int nextSeed(const int seed) { return seed == kMaxRandomSeed ? 1 : seed + 1; }

// GoogleTest's generator and Fisher-Yates shuffle, so that a seed gives the same order with every standard library,
// which std::shuffle does not promise. Each test runs alone, so the whole list is shuffled rather than suite by suite.
std::vector<PlannedTest> shuffled(std::vector<PlannedTest> tests, const int seed) {
    auto state = static_cast<std::uint32_t>(seed);
    for (std::size_t width = tests.size(); width >= 2; --width) {
        state = static_cast<std::uint32_t>((1103515245ULL * state + 12345U) % (1ULL << 31));
        std::swap(tests[state % width], tests[width - 1]);
    }
    return tests;
}

// Every argument this process got, then the runner's own flags: last, so that they win over the same flags earlier,
// also in a flag file.
std::vector<std::string> childArguments(const std::vector<std::string>& arguments, const PlannedTest& test,
                                        const MergedReport* report) {
    std::vector<std::string> child = arguments;
    child.push_back("--gtest_filter=" + test.fullName());
    child.emplace_back("--gtest_shuffle=0");
    child.emplace_back("--gtest_repeat=1");
    if (report != nullptr) {
        child.push_back(report->childOutputFlag());
    }
    return child;
}

// Runs this executable with the arguments and returns how it ended, as waitpid gives it.
int runChild(std::vector<std::string> arguments) {
    std::vector<char*> pointers;
    for (auto& argument : arguments) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    std::fflush(nullptr);
    pid_t child = -1;
    if (const int error = ::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, pointers.data(), environ);
        error != 0) {
        std::fprintf(stderr, "cannot start /proc/self/exe: %s\n", std::strerror(error));
        return W_EXITCODE(127, 0);
    }
    int status = 0;
    pid_t waited = -1;
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited == child ? status : W_EXITCODE(127, 0);
}

// What the whole run asks for, fixed before the first test runs.
struct Run {
    std::vector<std::string> arguments;
    std::optional<ReportRequest> report;
    bool shuffle = false;
    bool failFast = false;
    int repeat = 1;
};

Run runFromFlags(const std::vector<std::string>& arguments) {
    const std::string workingDirectory = boost::filesystem::current_path().string();
    const std::string executableName = boost::filesystem::path(arguments.front()).filename().string();
    return {arguments, quenmark::test::requestedReport(GTEST_FLAG_GET(output), workingDirectory, executableName),
            GTEST_FLAG_GET(shuffle), GTEST_FLAG_GET(fail_fast), GTEST_FLAG_GET(repeat)};
}

// Runs the test in a process of its own; true when it passed.
bool runAlone(const Run& run, const PlannedTest& test, MergedReport* report) {
    const auto started = MergedReport::Clock::now();
    const int status = runChild(childArguments(run.arguments, test, report));
    if (report != nullptr) {
        report->addRun(test, status, started);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct RepetitionOutcome {
    std::size_t ran = 0;
    std::vector<std::string> failed;
    bool stopped = false;
};

void printSummary(const RepetitionOutcome& outcome) {
    std::printf("[==========] %zu tests ran, each in a process of its own.\n", outcome.ran);
    std::printf("[  PASSED  ] %zu tests.\n", outcome.ran - outcome.failed.size());
    for (const auto& name : outcome.failed) {
        std::printf("[  FAILED  ] %s\n", name.c_str());
    }
}

RepetitionOutcome runRepetition(const Run& run, const std::vector<PlannedTest>& order, const std::optional<int> seed) {
    std::optional<MergedReport> report;
    if (run.report) {
        report.emplace(*run.report);
    }
    RepetitionOutcome outcome;
    for (const auto& test : order) {
        if (!test.runs) {
            if (report) {
                report->addNotRun(test);
            }
            continue;
        }
        ++outcome.ran;
        if (!runAlone(run, test, report ? &*report : nullptr)) {
            outcome.failed.push_back(test.fullName());
            if (run.failFast) {
                outcome.stopped = true;
                break;
            }
        }
    }
    if (report) {
        report->write(seed);
    }
    printSummary(outcome);
    return outcome;
}

// GoogleTest's repetitions: a negative count repeats forever, and each shuffles anew with the next seed.
int runEachAlone(const Run& run, const std::vector<PlannedTest>& tests) {
    int seed = firstSeed(GTEST_FLAG_GET(random_seed));
    bool anyFailed = false;
    for (int i = 0; run.repeat < 0 || i < run.repeat; ++i) {
        if (run.repeat != 1) {
            std::printf("\nRepeating all tests (iteration %d) . . .\n\n", i + 1);
        }
        if (run.shuffle) {
            std::printf("Note: Randomizing tests' orders with a seed of %d .\n", seed);
        }
        const auto outcome = runRepetition(run, run.shuffle ? shuffled(tests, seed) : tests,
                                           run.shuffle ? std::optional<int>(seed) : std::nullopt);
        anyFailed = anyFailed || !outcome.failed.empty();
        // GoogleTest would go on with the next repetition; failing fast means no test runs after a failure.
        if (outcome.stopped) {
            break;
        }
        seed = run.shuffle ? nextSeed(seed) : seed;
    }
    return anyFailed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Taken before InitGoogleTest removes the flags: every test's process gets them all.
    const std::vector<std::string> arguments(argv, argv + argc);
    testing::InitGoogleTest(&argc, argv);
    const std::vector<PlannedTest> tests = selectedTests();
    if (GTEST_FLAG_GET(list_tests) || runnableCount(tests) <= 1) {
        return RUN_ALL_TESTS();
    }
    try {
        return runEachAlone(runFromFlags(arguments), tests);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
