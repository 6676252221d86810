/*
 * Merges the GoogleTest reports of tests that each ran in their own process into one report file
 * in GoogleTest's XML or JSON layout. requestedReport turns a --gtest_output value into a format
 * and an absolute path, and MergedReport makes a private temporary folder whose single report file
 * every test process is told to write through childOutputFlag. After each process ends, addRun
 * reads that file, takes the test's case from it or makes one up, marks it failed when the exit
 * status disagrees with the report, and deletes the file, so addRun must run after each process
 * and before the next one starts. addNotRun adds made-up cases for tests that never ran. write
 * groups the cases by suite in the order they were added, totals them, and prints the markup by
 * hand.
 */
#include "tests/support/ProcessPerTestReport.hpp"

#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "tests/support/ReportMarkup.hpp"

namespace quenmark::test {

namespace {

namespace pt = boost::property_tree;
using Clock = MergedReport::Clock;

// Only "xml" is checked, so any other format, "json" included, takes the JSON branch everywhere.
bool isXml(const std::string& format) { return format == "xml"; }

// A field of a test case: an attribute in XML, a key in JSON.
std::string field(const std::string& format, const std::string& key) {
    // Boost's XML parser keeps attributes under a "<xmlattr>" child, so "name" becomes
    // "<xmlattr>.name", while JSON keys sit directly on the object.
    return isXml(format) ? "<xmlattr>." + key : key;
}

// GoogleTest's words for a test case's status and result: lower case in XML, upper case in JSON.
std::string word(const std::string& format, std::string text) {
    if (!isXml(format)) {
        // The cast to unsigned char keeps toupper defined for bytes above 127; for example
        // "notrun" becomes "NOTRUN".
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    }
    return text;
}

// GoogleTest's local timestamp: with milliseconds in XML; in JSON without them, and marked "Z" although local.
std::string formatTimestamp(const std::string& format, const Clock::time_point when) {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    // Integer division truncates, so 5123 ms gives 5 seconds here and ".123" below.
    const auto seconds = static_cast<time_t>(milliseconds / 1000);
    struct tm local {};
    std::array<char, 32> text{};
    // A failed conversion or a result too long for the buffer gives an empty timestamp instead of
    // an exception.
    if (::localtime_r(&seconds, &local) == nullptr ||
        std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &local) == 0) {
        return "";
    }
    if (!isXml(format)) {
        return std::string(text.data()) + "Z";
    }
    std::array<char, 8> fraction{};
    // %03d pads with zeros, so 5 ms after the second becomes ".005".
    std::snprintf(fraction.data(), fraction.size(), ".%03d", static_cast<int>(milliseconds % 1000));
    return std::string(text.data()) + fraction.data();
}

// GoogleTest's seconds: "0.012" in XML, "0.012s" in JSON.
std::string formatTime(const std::string& format, const std::chrono::milliseconds time) {
    std::ostringstream text;
    // The stream's default six significant digits print 12 ms as "0.012" and 1500 ms as "1.5",
    // with "s" added in JSON ("1.5s").
    text << static_cast<double>(time.count()) * 1e-3 << (isXml(format) ? "" : "s");
    return text.str();
}

// Either of GoogleTest's seconds; anything else counts as no time.
std::chrono::milliseconds parseTime(const std::string& text) {
    try {
        // stod reads the leading number and ignores a trailing "s", so "0.012s" gives 12 ms after
        // rounding; text that is not a number, or is out of range, throws and is caught below.
        return std::chrono::milliseconds(std::llround(std::stod(text) * 1000));
    } catch (const std::exception&) {
        return std::chrono::milliseconds(0);
    }
}

std::string spaces(const int count) { return std::string(static_cast<std::size_t>(count), ' '); }

// The elements named element below node in XML; the items of the array named element in JSON.
std::vector<const pt::ptree*> elements(const std::string& format, const pt::ptree& node, const std::string& element) {
    std::vector<const pt::ptree*> found;
    if (isXml(format)) {
        // XML children are keyed by element name, so the "<xmlattr>" child never matches the
        // element names asked for here.
        for (const auto& [key, child] : node) {
            if (key == element) {
                found.push_back(&child);
            }
        }
    } else if (const auto array = node.get_child_optional(element)) {
        for (const auto& item : *array) {
            found.push_back(&item.second);
        }
    }
    return found;
}

// The test's case in a report of GoogleTest's layout.
std::optional<pt::ptree> findTestCase(const std::string& format, const pt::ptree& report, const PlannedTest& test) {
    const bool xml = isXml(format);
    // XML has a "testsuites" root element; in JSON the top-level object itself holds the
    // "testsuites" array, and wrapping it in boost::optional gives both branches one type.
    const auto root = xml ? report.get_child_optional("testsuites") : boost::optional<const pt::ptree&>(report);
    if (!root) {
        return std::nullopt;
    }
    // XML suites are "testsuite" elements holding "testcase" elements; JSON suites are items of
    // the "testsuites" array, each holding its cases in a "testsuite" array.
    for (const auto* suite : elements(format, *root, xml ? "testsuite" : "testsuites")) {
        if (suite->get(field(format, "name"), "") != test.suite) {
            continue;
        }
        for (const auto* testCase : elements(format, *suite, xml ? "testcase" : "testsuite")) {
            if (testCase->get(field(format, "name"), "") == test.name) {
                // The first case matching both suite and name wins, and it is copied out so it
                // outlives the parsed report.
                return *testCase;
            }
        }
    }
    return std::nullopt;
}

// A test case as GoogleTest writes it, for a test whose process wrote none.
pt::ptree makeTestCase(const std::string& format, const PlannedTest& test, const bool ran,
                       const Clock::time_point started, const std::chrono::milliseconds time) {
    // ptree keeps insertion order, so the fields are written in this order, which follows
    // GoogleTest's; the two params appear only when the test has them.
    std::vector<std::pair<std::string, std::string>> fields{{"name", test.name}};
    if (test.valueParam) {
        fields.emplace_back("value_param", *test.valueParam);
    }
    if (test.typeParam) {
        fields.emplace_back("type_param", *test.typeParam);
    }
    fields.emplace_back("file", test.file);
    fields.emplace_back("line", std::to_string(test.line));
    // ran picks "run"/"completed" for a process that wrote no report and "notrun"/"suppressed" for
    // a test never started, upper-cased in JSON.
    fields.emplace_back("status", word(format, ran ? "run" : "notrun"));
    fields.emplace_back("result", word(format, ran ? "completed" : "suppressed"));
    // GoogleTest puts the time first in XML and the timestamp first in JSON.
    const std::pair<std::string, std::string> duration{"time", formatTime(format, time)};
    const std::pair<std::string, std::string> timestamp{"timestamp", formatTimestamp(format, started)};
    fields.push_back(isXml(format) ? duration : timestamp);
    fields.push_back(isXml(format) ? timestamp : duration);
    fields.emplace_back("classname", test.suite);
    pt::ptree node;
    for (const auto& [key, value] : fields) {
        node.put(field(format, key), value);
    }
    return node;
}

bool hasFailure(const std::string& format, const pt::ptree& testCase) {
    // XML has one "failure" element per failure, JSON one "failures" array, so a count above zero
    // means the case failed in either format.
    return testCase.count(isXml(format) ? "failure" : "failures") > 0;
}

void addFailure(const std::string& format, pt::ptree& testCase, const std::string& text) {
    pt::ptree failure;
    if (isXml(format)) {
        failure.put("<xmlattr>.message", text);
        failure.put("<xmlattr>.type", "");
        // The message is both the attribute and the element's text.
        failure.put_value(text);
        testCase.add_child("failure", failure);
        return;
    }
    failure.put("failure", text);
    failure.put("type", "");
    // The "failures" array is created only once, so a reported case that already has failures gets
    // this one appended to its own.
    if (!testCase.get_child_optional("failures")) {
        testCase.put_child("failures", pt::ptree());
    }
    // An empty key makes the failure an array item when written as JSON.
    testCase.get_child("failures").push_back({"", failure});
}

// GoogleTest's process exits with 1 when its test failed and with 0 otherwise, after writing its report.
bool endedAsReported(const std::string& format, const std::optional<pt::ptree>& testCase, const int waitStatus) {
    // True only when a case was reported, the process exited normally, and its code matches the
    // case: 1 with failures, 0 without. A passing case with exit code 1, or a failing case with
    // code 0, gives false.
    return testCase && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == (hasFailure(format, *testCase) ? 1 : 0);
}

std::string processEndText(const int waitStatus, const bool reported) {
    if (WIFSIGNALED(waitStatus)) {
        // strsignal supplies the signal's description, for example the text for 11 on most
        // systems.
        const int signalNumber = WTERMSIG(waitStatus);
        return "The test's process was ended by signal " + std::to_string(signalNumber) + " (" +
               ::strsignal(signalNumber) + ").";
    }
    const int code = WEXITSTATUS(waitStatus);
    // A clean exit with no report is named as such, since code 0 alone would not explain the
    // failure.
    if (code == 0 && !reported) {
        return "The test's process exited with code 0 without writing its report.";
    }
    return "The test's process exited with code " + std::to_string(code) + ".";
}

struct Totals {
    int tests = 0;
    int failures = 0;
    int disabled = 0;
    int skipped = 0;
    std::chrono::milliseconds time{0};
};

// A suite's cases in the order they ran.
using Suite = std::pair<std::string, std::vector<const MergedTestCase*>>;

// The suites in the order their first tests ran.
std::vector<Suite> suitesOf(const std::vector<MergedTestCase>& testCases) {
    // A linear search per case keeps suites in first-seen order, at a cost that grows with cases
    // times suites.
    std::vector<Suite> suites;
    for (const auto& testCase : testCases) {
        const auto suite = std::find_if(suites.begin(), suites.end(),
                                        [&testCase](const Suite& each) { return each.first == testCase.suite; });
        if (suite == suites.end()) {
            // The pointers point into testCases and stay valid because write, the only user, is
            // const and changes nothing.
            suites.push_back({testCase.suite, {&testCase}});
        } else {
            suite->second.push_back(&testCase);
        }
    }
    return suites;
}

// Counted as GoogleTest counts: failed tests, not failures; the time is that of the tests.
Totals totalsOf(const std::string& format, const std::vector<const MergedTestCase*>& testCases) {
    Totals sum;
    for (const auto* testCase : testCases) {
        ++sum.tests;
        // GoogleTest counts failed tests, so a case with three failures adds one.
        sum.failures += hasFailure(format, testCase->node) ? 1 : 0;
        sum.disabled += testCase->disabled ? 1 : 0;
        sum.skipped += testCase->node.get(field(format, "result"), "") == word(format, "skipped") ? 1 : 0;
        // A case without a readable time adds nothing.
        sum.time += parseTime(testCase->node.get(field(format, "time"), ""));
    }
    return sum;
}

// Time is left at zero here: writeXml and writeJson write the report's wall time instead of
// summing tests.
Totals totalsOf(const std::string& format, const std::vector<Suite>& suites) {
    Totals sum;
    for (const auto& suite : suites) {
        const Totals part = totalsOf(format, suite.second);
        sum.tests += part.tests;
        sum.failures += part.failures;
        sum.disabled += part.disabled;
        sum.skipped += part.skipped;
    }
    return sum;
}

void writeAttribute(std::ostream& out, const std::string& name, const std::string& value) {
    // Only the value is escaped; every name passed in is a fixed literal.
    out << ' ' << name << "=\"" << escapeXmlAttribute(value) << '"';
}

void writeXmlCounts(std::ostream& out, const Totals& sum) {
    writeAttribute(out, "tests", std::to_string(sum.tests));
    writeAttribute(out, "failures", std::to_string(sum.failures));
    writeAttribute(out, "disabled", std::to_string(sum.disabled));
    writeAttribute(out, "skipped", std::to_string(sum.skipped));
    writeAttribute(out, "errors", "0");
}

void writeXmlSuite(std::ostream& out, const Suite& suite) {
    const auto& [name, testCases] = suite;
    // A suite's time is the sum of its cases' times; suitesOf never makes an empty suite, so
    // front() below always has a case.
    const Totals sum = totalsOf("xml", testCases);
    out << "  <testsuite";
    writeAttribute(out, "name", name);
    writeXmlCounts(out, sum);
    writeAttribute(out, "time", formatTime("xml", sum.time));
    writeAttribute(out, "timestamp", testCases.front()->node.get("<xmlattr>.timestamp", ""));
    out << ">\n";
    for (const auto* testCase : testCases) {
        writeXmlElement(out, "testcase", testCase->node, 4);
    }
    out << "  </testsuite>\n";
}

void writeXml(std::ostream& out, const std::vector<MergedTestCase>& testCases, const Clock::time_point started,
              const std::chrono::milliseconds elapsed, const std::optional<int> randomSeed) {
    const auto suites = suitesOf(testCases);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites";
    writeXmlCounts(out, totalsOf("xml", suites));
    // The top-level time is the wall time since the MergedReport was built, so it includes the
    // runner's own work between processes.
    writeAttribute(out, "time", formatTime("xml", elapsed));
    writeAttribute(out, "timestamp", formatTimestamp("xml", started));
    if (randomSeed) {
        writeAttribute(out, "random_seed", std::to_string(*randomSeed));
    }
    writeAttribute(out, "name", "AllTests");
    out << ">\n";
    for (const auto& suite : suites) {
        writeXmlSuite(out, suite);
    }
    out << "</testsuites>\n";
}

void writeJsonCounts(std::ostream& out, const Totals& sum, const std::string& indent) {
    out << indent << "\"tests\": " << sum.tests << ",\n"
        << indent << "\"failures\": " << sum.failures << ",\n"
        << indent << "\"disabled\": " << sum.disabled << ",\n"
        << indent << "\"skipped\": " << sum.skipped << ",\n"
        << indent << "\"errors\": 0,\n";
}

void writeJsonText(std::ostream& out, const std::string& indent, const std::string& key, const std::string& value) {
    out << indent << '"' << key << "\": \"" << escapeJson(value) << "\",\n";
}

void writeJsonSuite(std::ostream& out, const Suite& suite) {
    const auto& [name, testCases] = suite;
    const Totals sum = totalsOf("json", testCases);
    const std::string indent = spaces(6);
    out << "    {\n";
    writeJsonText(out, indent, "name", name);
    writeJsonCounts(out, sum, indent);
    writeJsonText(out, indent, "timestamp", testCases.front()->node.get("timestamp", ""));
    writeJsonText(out, indent, "time", formatTime("json", sum.time));
    out << indent << "\"testsuite\": [\n";
    for (std::size_t i = 0; i < testCases.size(); ++i) {
        // The comma goes before every item but the first, so the array never ends in a trailing
        // comma.
        out << (i == 0 ? "" : ",\n") << spaces(8);
        writeJsonValue(out, "", testCases[i]->node, 8);
    }
    out << '\n' << indent << "]\n    }";
}

void writeJson(std::ostream& out, const std::vector<MergedTestCase>& testCases, const Clock::time_point started,
               const std::chrono::milliseconds elapsed, const std::optional<int> randomSeed) {
    const auto suites = suitesOf(testCases);
    const std::string indent = spaces(2);
    out << "{\n";
    // Each count line ends in a comma because more fields always follow it.
    writeJsonCounts(out, totalsOf("json", suites), indent);
    if (randomSeed) {
        out << indent << "\"random_seed\": " << *randomSeed << ",\n";
    }
    writeJsonText(out, indent, "timestamp", formatTimestamp("json", started));
    writeJsonText(out, indent, "time", formatTime("json", elapsed));
    writeJsonText(out, indent, "name", "AllTests");
    out << indent << "\"testsuites\": [\n";
    for (std::size_t i = 0; i < suites.size(); ++i) {
        out << (i == 0 ? "" : ",\n");
        writeJsonSuite(out, suites[i]);
    }
    out << '\n' << indent << "]\n}\n";
}

// Not TempRoot: it points QUENMARK_ROOT at itself, and the tests' processes would inherit that.
std::string makePrivateFolder() {
    // mkdtemp fills in the XXXXXX and creates the folder readable only by its owner; it needs a
    // writable NUL-terminated buffer, hence the copy.
    const std::string pattern = (boost::filesystem::temp_directory_path() / "quenmark-reports-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("cannot create a folder for the tests' reports: " + std::string(::strerror(errno)));
    }
    return buffer.data();
}

}  // namespace

std::optional<ReportRequest> requestedReport(const std::string& outputFlag, const std::string& workingDirectory,
                                             const std::string& executableName) {
    // Text before the first colon is the format: "xml:out/r.xml" gives format "xml" and path
    // "out/r.xml"; with no colon the whole flag is the format.
    const std::size_t colon = outputFlag.find(':');
    const std::string format = outputFlag.substr(0, colon);
    if (format != "xml" && format != "json") {
        return std::nullopt;
    }
    std::string directory = workingDirectory;
    // Trailing slashes are stripped so each join adds exactly one; a working directory of "/"
    // becomes empty and yields "/test_detail.xml".
    while (!directory.empty() && directory.back() == '/') {
        directory.pop_back();
    }
    if (colon == std::string::npos) {
        return ReportRequest{format, directory + "/test_detail." + format};
    }
    std::string path = outputFlag.substr(colon + 1);
    // A relative or empty path is joined to the working directory: "xml:" gives the directory plus
    // "/", which the next check treats as a folder.
    if (path.empty() || path.front() != '/') {
        path = directory + "/" + path;
    }
    if (path.back() != '/') {
        return ReportRequest{format, path};
    }
    // Tries <executable>.<format>, then _1, _2 and on, taking the first that does not exist; with
    // "reports/" and executable "unit", an existing reports/unit.xml leads to reports/unit_1.xml.
    // The loop has no upper bound.
    for (int number = 0;; ++number) {
        const std::string candidate =
            path + executableName + (number == 0 ? "" : "_" + std::to_string(number)) + "." + format;
        boost::system::error_code unreadable;  // taken as free, as GoogleTest takes a path it cannot stat
        if (!boost::filesystem::exists(candidate, unreadable)) {
            return ReportRequest{format, candidate};
        }
    }
}

// Members initialise in declaration order, so childReport reads this->request after the move and
// the folder already exists when its path is formed.
MergedReport::MergedReport(ReportRequest request)
    : request(std::move(request)),
      folder(makePrivateFolder()),
      childReport(folder + "/test." + this->request.format),
      started(Clock::now()) {}

MergedReport::~MergedReport() {
    boost::system::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    boost::filesystem::remove_all(folder, ignored);
}

// For example "--gtest_output=xml:<folder>/test.xml", the file reportedTestCase reads back.
std::string MergedReport::childOutputFlag() const { return "--gtest_output=" + request.format + ":" + childReport; }

void MergedReport::addRun(const PlannedTest& test, const int waitStatus, const Clock::time_point testStarted) {
    // The report must be read before the file is removed below.
    const auto reported = reportedTestCase(test);
    // Every test's process writes the same file: the next one must not find this one's report.
    boost::system::error_code ignored;
    boost::filesystem::remove(childReport, ignored);
    // This time runs from the process's start until now, and is used only for a made-up case; a
    // reported case keeps its own time.
    const auto time = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - testStarted);
    auto node = reported ? *reported : makeTestCase(request.format, test, true, testStarted, time);
    if (!endedAsReported(request.format, reported, waitStatus)) {
        addFailure(request.format, node, processEndText(waitStatus, reported.has_value()));
    }
    // Cases are appended in call order, which fixes both the suite order and the case order in the
    // written report.
    testCases.push_back({test.suite, test.disabled, std::move(node)});
}

void MergedReport::addNotRun(const PlannedTest& test) {
    // A test that never ran gets the current time as its timestamp and a time of zero.
    testCases.push_back({test.suite, test.disabled,
                         makeTestCase(request.format, test, false, Clock::now(), std::chrono::milliseconds(0))});
}

void MergedReport::write(const std::optional<int> randomSeed) const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    std::ostringstream text;
    if (isXml(request.format)) {
        writeXml(text, testCases, started, elapsed, randomSeed);
    } else {
        writeJson(text, testCases, started, elapsed, randomSeed);
    }
    boost::system::error_code ignored;  // opening the file below says what is wrong
    boost::filesystem::create_directories(boost::filesystem::path(request.path).parent_path(), ignored);
    // Binary mode avoids newline translation, and trunc overwrites an older report.
    std::ofstream out(request.path, std::ios::binary | std::ios::trunc);
    out << text.str();
    // A file that failed to open leaves the stream failed, so this one check covers both opening
    // and writing.
    if (!out.flush()) {
        throw std::runtime_error("cannot write the report " + request.path);
    }
}

std::optional<pt::ptree> MergedReport::reportedTestCase(const PlannedTest& test) const {
    pt::ptree report;
    try {
        if (isXml(request.format)) {
            // trim_whitespace drops whitespace-only text and no_comments keeps comments from
            // becoming children that findTestCase would walk.
            pt::read_xml(childReport, report, pt::xml_parser::trim_whitespace | pt::xml_parser::no_comments);
        } else {
            pt::read_json(childReport, report);
        }
    } catch (const pt::ptree_error&) {
        return std::nullopt;  // none written, or cut short
    }
    return findTestCase(request.format, report, test);
}

}  // namespace quenmark::test
