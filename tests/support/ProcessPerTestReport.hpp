#pragma once

#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quenmark::test {

/// A test as the per-test runner knows it before it runs.
struct PlannedTest {
    std::string suite;
    std::string name;
    std::optional<std::string> valueParam;
    std::optional<std::string> typeParam;
    std::string file;
    int line = 0;
    /// Named DISABLED_: counted as disabled in the report, run only on request.
    bool disabled = false;
    /// False for a disabled test that is only reported, as GoogleTest reports it: not run.
    bool runs = true;

    /// Suite.Name, as filters and summaries spell it.
    std::string fullName() const { return suite + "." + name; }
};

/// The report that --gtest_output asks for.
struct ReportRequest {
    /// "xml" or "json".
    std::string format;
    /// The file to write, absolute.
    std::string path;
};

/// The report the --gtest_output value asks for, by GoogleTest's rules: "xml" alone is test_detail.xml in the working
/// directory, a relative path is taken from there, and a path ending in "/" is a folder that gets
/// <executable>.<format>, numbered _1, _2, ... when that name is taken. Nothing when no report or an unknown format is
/// asked for.
std::optional<ReportRequest> requestedReport(const std::string& outputFlag, const std::string& workingDirectory,
                                             const std::string& executableName);

/// A test case of a merged report, as the test's process reported it or as the runner made it up.
struct MergedTestCase {
    std::string suite;
    bool disabled = false;
    /// The testcase element or object, as Boost's parser for the report's format reads it.
    boost::property_tree::ptree node;
};

/// The report of one repetition of tests that each ran in a process of their own: every process writes its own report
/// into a private folder, and this merges their test cases into one file of GoogleTest's layout. A test whose process
/// did not end as its report says (it crashed, wrote no report, or failed after its report was written) is shown
/// failed, with how the process ended.
class MergedReport {
public:
    using Clock = std::chrono::system_clock;

    /// Creates the private folder; throws when it cannot.
    explicit MergedReport(ReportRequest request);
    /// Removes the private folder.
    ~MergedReport();
    MergedReport(const MergedReport&) = delete;
    MergedReport& operator=(const MergedReport&) = delete;

    /// The flag that makes a test's process write its report where addRun() reads it.
    std::string childOutputFlag() const;
    /// Adds the test whose process started at started and has just ended with waitStatus (as waitpid gives it).
    void addRun(const PlannedTest& test, int waitStatus, Clock::time_point started);
    /// Adds a test reported without running it.
    void addNotRun(const PlannedTest& test);
    /// Writes the report over the requested file, with randomSeed when the tests were shuffled; throws when it cannot.
    void write(std::optional<int> randomSeed) const;

private:
    std::optional<boost::property_tree::ptree> reportedTestCase(const PlannedTest& test) const;

    ReportRequest request;
    std::string folder;
    std::string childReport;
    Clock::time_point started;
    std::vector<MergedTestCase> testCases;
};

}  // namespace quenmark::test
