// The main of a test executable whose tests share process-wide state that a
// test cannot undo: the service's context is a singleton that keeps its first
// configuration, TLS settings and operating system name for the life of the
// process. ctest runs every test in a process of its own; run whole, the
// executable does the same, starting itself once per selected test. Run for
// one test (as ctest does) or to list them, it is a plain GoogleTest main.

#include <fnmatch.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace {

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

// GoogleTest's filter: positive patterns, then after a '-' the negative ones; disabled tests only on request.
bool selected(const testing::TestInfo& test) {
    const std::string name = std::string(test.test_suite_name()) + "." + test.name();
    const std::string disabled = "DISABLED_";
    if ((std::string(test.test_suite_name()).rfind(disabled, 0) == 0 ||
         std::string(test.name()).rfind(disabled, 0) == 0) &&
        !GTEST_FLAG_GET(also_run_disabled_tests)) {
        return false;
    }
    const std::string filter = GTEST_FLAG_GET(filter);
    const std::size_t dash = filter.find('-');
    const std::string positive = filter.substr(0, dash);
    const std::string negative = dash == std::string::npos ? std::string() : filter.substr(dash + 1);
    return matchesAny(name, positive.empty() ? "*" : positive) && !matchesAny(name, negative);
}

std::vector<std::string> selectedTests() {
    std::vector<std::string> names;
    const auto& unit = *testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const auto& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            if (selected(*suite.GetTestInfo(j))) {
                names.push_back(std::string(suite.name()) + "." + suite.GetTestInfo(j)->name());
            }
        }
    }
    return names;
}

// Runs this executable for the one test, with the arguments GoogleTest left; true when it passed.
bool runAlone(const std::string& name, int argc, char** argv) {
    std::vector<std::string> arguments{argv[0], "--gtest_filter=" + name};
    if (GTEST_FLAG_GET(also_run_disabled_tests)) {
        arguments.emplace_back("--gtest_also_run_disabled_tests");
    }
    arguments.insert(arguments.end(), argv + 1, argv + argc);
    std::vector<char*> pointers;
    for (auto& argument : arguments) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    std::fflush(nullptr);
    pid_t child = -1;
    if (::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, pointers.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    pid_t waited = -1;
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const std::vector<std::string> names = selectedTests();
    if (GTEST_FLAG_GET(list_tests) || names.size() <= 1) {
        return RUN_ALL_TESTS();
    }
    std::vector<std::string> failed;
    for (const auto& name : names) {
        if (!runAlone(name, argc, argv)) {
            failed.push_back(name);
        }
    }
    std::printf("[==========] %zu tests ran, each in a process of its own.\n", names.size());
    std::printf("[  PASSED  ] %zu tests.\n", names.size() - failed.size());
    for (const auto& name : failed) {
        std::printf("[  FAILED  ] %s\n", name.c_str());
    }
    return failed.empty() ? 0 : 1;
}
