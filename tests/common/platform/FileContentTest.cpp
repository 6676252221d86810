#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <string>

#include "common/platform/FileContent.hpp"
#include "tests/support/TempRoot.hpp"

namespace {

using namespace quenmark::platform;
using quenmark::test::TempRoot;

std::size_t entryCount(const std::string& folder) {
    return static_cast<std::size_t>(std::distance(boost::filesystem::directory_iterator(folder), {}));
}

TEST(FileContentTest, ReplaceWritesWithTheModeAndReadsBack) {
    const TempRoot root;
    const std::string path = root.file("etc/value");
    ASSERT_EQ(replaceFileContent(path, std::string("first\0", 6), 0600), 0);
    ASSERT_EQ(replaceFileContent(path, "second", 0640), 0);
    std::string content;
    EXPECT_EQ(readFileContent(path, content), 0);
    EXPECT_EQ(content, "second");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(entryCount(root.file("etc")), 1u) << "no temporary file stays";
}

TEST(FileContentTest, FailuresReturnTheirErrorAndLeaveNoTemporary) {
    const TempRoot root;
    EXPECT_EQ(replaceFileContent(root.file("missing/value"), "x", 0644), ENOENT);
    root.writeFile("file", "a file where a folder should be");
    EXPECT_EQ(replaceFileContent(root.file("file/value"), "x", 0644), ENOTDIR);
    ASSERT_TRUE(boost::filesystem::create_directory(root.file("etc/folder")));
    EXPECT_EQ(replaceFileContent(root.file("etc/folder"), "x", 0644), EISDIR);
    EXPECT_EQ(entryCount(root.file("etc")), 1u);

    std::string content = "unchanged";
    EXPECT_EQ(readFileContent(root.file("missing"), content), ENOENT);
    EXPECT_EQ(readFileContent(root.file("etc"), content), EISDIR);
    EXPECT_EQ(content, "unchanged");
}

}  // namespace
