/*
 * Checks errorNumberToString and getWindowsVersion. getWindowsVersion reads the PRETTY_NAME value
 * from an os-release file and returns it. When it cannot, it returns an empty string and writes a
 * message with the error code to stderr.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "common/utils/SystemUtils.hpp"
#include "tests/support/TempRoot.hpp"

namespace {

using namespace quenmark::utils;
using quenmark::test::TempRoot;

TEST(SystemUtilsTest, ErrorNumberToString) {
    struct Row {
        int errorNumber;
        std::string text;
    };
    // Unknown and negative numbers both give a fixed fallback text, spelled differently from the
    // one BaseException renders.
    const Row rows[] = {
        {ENOENT, "No such file or directory"},
        {EACCES, "Permission denied"},
        {99999, "Error while converting error-number to string!"},
        {-5, "Error while converting error-number to string!"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(errorNumberToString(row.errorNumber), row.text) << row.errorNumber;
    }
}

struct VersionCase {
    const char* name;
    std::optional<std::string> osRelease;
    std::string version;
    std::string errorOutput;
};

TEST(SystemUtilsTest, GetWindowsVersionReadsThePrettyName) {
    // A missing file reports code 2 with the description unquoted. A file without PRETTY_NAME
    // reports the same code with it quoted, and a value over 254 characters reports code 34. Each
    // failure returns an empty string, and the first row shows the surrounding quotes are
    // stripped.
    const VersionCase rows[] = {
        {"Debian", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "Debian GNU/Linux 12 (bookworm)", ""},
        {"missing files", std::nullopt, "",
         "Cant get Windows Version! The error code was: '2'. Error was: No such file or directory\n"},
        {"no PRETTY_NAME", "NAME=x\n", "",
         "Cant get Windows Version! The error code was: '2'. Error was: 'No such file or directory'\n"},
        {"longer than 254 characters", "PRETTY_NAME=" + std::string(255, 'x') + "\n", "",
         "Cant get Windows Version! The error code was: '34'. Error was: 'Numerical result out of range'\n"},
    };
    for (const auto& row : rows) {
        const TempRoot root;
        if (row.osRelease) {
            root.writeFile("usr/lib/os-release", *row.osRelease);
        }
        testing::internal::CaptureStderr();
        const std::string version = getWindowsVersion();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.errorOutput) << row.name;
        EXPECT_EQ(version, row.version) << row.name;
    }
}

TEST(SystemUtilsTest, GetWindowsVersionReadsAgainOnEveryCall) {
    const TempRoot root;
    root.writeFile("etc/os-release", "PRETTY_NAME=First\n");
    // The second call sees the rewritten file, so the value is not kept between calls.
    EXPECT_EQ(getWindowsVersion(), "First");
    root.writeFile("etc/os-release", "PRETTY_NAME=Second\n");
    EXPECT_EQ(getWindowsVersion(), "Second");
}

}  // namespace
