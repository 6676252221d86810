// Tests for ProcessPerTestMainTest to run through the per-test runner: they
// pass, skip, fail and crash. Each appends a line to the file that
// QUENMARK_SAMPLE_LOG names: its name, how many tests its process has run so
// far (1 when it runs alone), and the arguments its process got after the
// program.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

class Recorded : public testing::Test {
protected:
    void SetUp() override {
        static int testsRun = 0;
        ++testsRun;
        const char* log = std::getenv("QUENMARK_SAMPLE_LOG");
        if (log == nullptr) {
            return;
        }
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        std::ofstream out(log, std::ios::app);
        out << test->test_suite_name() << '.' << test->name() << ' ' << testsRun;
        std::ifstream commandLine("/proc/self/cmdline");
        std::string argument;
        std::getline(commandLine, argument, '\0');  // the program
        while (std::getline(commandLine, argument, '\0')) {
            out << ' ' << argument;
        }
        out << '\n';
    }
};

class Failing : public Recorded {};
class Passing : public Recorded {};

// Registered first, so that the passing tests run after them.
TEST_F(Failing, Fails) { ADD_FAILURE() << "failed on purpose"; }

TEST_F(Failing, Aborts) { std::abort(); }

// Its report says it passed; the exit code that follows says otherwise.
TEST_F(Failing, ExitsWithCodeThreeAfterPassing) {
    std::atexit([] { std::_Exit(3); });
}

TEST_F(Passing, First) {}

TEST_F(Passing, Second) {}

TEST_F(Passing, Skips) { GTEST_SKIP() << "skipped on purpose"; }

TEST_F(Passing, DISABLED_RunsOnlyOnRequest) {}

}  // namespace
