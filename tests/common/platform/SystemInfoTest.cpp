/*
 * Checks the product name read from os-release, C library error texts, the executable's own path
 * and the host name. ProductNameSource opens etc/os-release under the machine root, falling back
 * to usr/lib/os-release, and query then extracts PRETTY_NAME into a buffer sized in UTF-16 bytes;
 * query needs a successful open first.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "common/platform/MachinePaths.hpp"
#include "common/platform/SystemInfo.hpp"
#include "tests/support/TempRoot.hpp"

namespace {

using namespace quenmark::platform;
using quenmark::test::TempRoot;

TEST(SystemInfoTest, ProductNameComesFromOsRelease) {
    struct Row {
        const char* name;
        std::optional<std::string> etcFile;
        std::optional<std::string> usrLibFile;
        std::size_t bufferBytes;
        int openStatus;
        int queryStatus;
        std::string text;
    };
    const std::string debian =
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n";
    const std::string long254 = "PRETTY_NAME=\"" + std::string(254, 'x') + "\"\n";
    const std::string long255 = "PRETTY_NAME=\"" + std::string(255, 'x') + "\"\n";
    // Quoting follows shell rules: single-quoted parts join, so 'It''s "x"' gives Its "x"; inside
    // double quotes \" and \$ lose the backslash while \d keeps it; an unquoted value stops at
    // white space. Without PRETTY_NAME, open succeeds but query reports ENOENT, and after a failed
    // open query reports EBADF.
    const Row rows[] = {
        {"double quotes", debian, std::nullopt, 510, 0, 0, "Debian GNU/Linux 12 (bookworm)"},
        {"fallback file", std::nullopt, debian, 510, 0, 0, "Debian GNU/Linux 12 (bookworm)"},
        {"etc wins over usr/lib", "PRETTY_NAME=Etc\n", "PRETTY_NAME=UsrLib\n", 510, 0, 0, "Etc"},
        {"unquoted", "ID=debian\nPRETTY_NAME=Debian\n", std::nullopt, 510, 0, 0, "Debian"},
        {"single quotes", "PRETTY_NAME='It''s \"x\"'", std::nullopt, 510, 0, 0, "Its \"x\""},
        {"escapes in double quotes", "PRETTY_NAME=\"a \\\"b\\\" \\$c \\d\"", std::nullopt, 510, 0, 0, "a \"b\" $c \\d"},
        {"unquoted value ends at white space", "PRETTY_NAME=Plain # comment", std::nullopt, 510, 0, 0, "Plain"},
        {"last assignment wins", "PRETTY_NAME=One\nPRETTY_NAME=Two\n", std::nullopt, 510, 0, 0, "Two"},
        {"empty value", "PRETTY_NAME=\n", std::nullopt, 510, 0, 0, ""},
        {"commented out", "#PRETTY_NAME=No\n NAME=x\n", std::nullopt, 510, 0, ENOENT, ""},
        {"254 characters and null fit", long254, std::nullopt, 510, 0, 0, std::string(254, 'x')},
        {"255 characters and null do not", long255, std::nullopt, 510, 0, ERANGE, ""},
        {"neither file", std::nullopt, std::nullopt, 510, ENOENT, EBADF, ""},
    };
    for (const auto& row : rows) {
        // A fresh root per row, so one row's files cannot feed the next.
        const TempRoot root;
        if (row.etcFile) {
            root.writeFile("etc/os-release", *row.etcFile);
        }
        if (row.usrLibFile) {
            root.writeFile("usr/lib/os-release", *row.usrLibFile);
        }
        ProductNameSource source;
        EXPECT_EQ(source.open(), row.openStatus) << row.name;
        std::string text;
        EXPECT_EQ(source.query(row.bufferBytes, text), row.queryStatus) << row.name;
        EXPECT_EQ(text, row.text) << row.name;
    }
}

TEST(SystemInfoTest, ProductNameSourceFailures) {
    {
        const TempRoot root;
        // Writing a file inside etc/os-release makes that path a folder; open then tries usr/lib
        // and returns that missing file's ENOENT.
        root.writeFile("etc/os-release/inside", "a folder where the file should be");
        ProductNameSource source;
        EXPECT_EQ(source.open(), ENOENT) << "the fallback's error is the result";
        root.writeFile("usr/lib/os-release/inside", "");
        // With both paths folders, the fallback's error becomes EISDIR.
        EXPECT_EQ(source.open(), EISDIR);
    }
    ::setenv(kRootVariable, "relative/root", 1);
    ProductNameSource source;
    EXPECT_EQ(source.open(), EINVAL);
    ::unsetenv(kRootVariable);
}

TEST(SystemInfoTest, ErrorTextsComeFromTheCLibrary) {
    // Texts are the C library's messages; numbers it has no text for, negatives included, give an
    // empty optional.
    EXPECT_EQ(systemErrorText(ENOENT), "No such file or directory");
    EXPECT_EQ(systemErrorText(ERANGE), "Numerical result out of range");
    EXPECT_FALSE(systemErrorText(99999).has_value());
    EXPECT_FALSE(systemErrorText(-1).has_value());
}

TEST(SystemInfoTest, ExecutableAndComputerName) {
    const std::string path = executablePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    // The executable path is absolute and its last component is the test binary's name.
    EXPECT_EQ(path.substr(path.rfind('/') + 1), "platform_test");

    char host[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the buffer keeps its last byte zero, so the name stays terminated
    // even if gethostname truncates it.
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(computerName(), std::string(host));
}

}  // namespace
