/*
 * Tests the platform file helpers. replaceFileContent writes with the given mode, follows links to
 * their real target and leaves no temporary file behind. readFileContent reads only regular files,
 * up to a byte bound, and never waits on a FIFO. isSameFile decides whether two names, existing or
 * not yet, denote one file. checkRegularFile reports a path's kind as an errno. Cases that change
 * the working folder or the mounts run in a forked child, so the test process keeps its own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <climits>
#include <string>

#include "common/platform/FileContent.hpp"
#include "tests/support/Fifo.hpp"
#include "tests/support/ForkedCall.hpp"
#include "tests/support/MountNamespace.hpp"
#include "tests/support/TempRoot.hpp"

namespace {

using namespace quenmark::platform;
using quenmark::test::bindInPrivateMounts;
using quenmark::test::finishesWithoutFifoWriter;
using quenmark::test::runInChild;
using quenmark::test::TempRoot;

// Counts a folder's entries to show that no temporary file is left beside the target.
std::size_t entryCount(const std::string& folder) {
    return static_cast<std::size_t>(std::distance(boost::filesystem::directory_iterator(folder), {}));
}

TEST(FileContentTest, ReplaceWritesWithTheModeAndReadsBack) {
    const TempRoot root;
    const std::string path = root.file("etc/value");
    // The first content includes a NUL byte. The second call replaces it and changes the mode from
    // 0600 to 0640, so the mode comes from the last call and not from the existing file.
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
    // Each failure returns the errno of its step: ENOENT for a missing folder, ENOTDIR when a file
    // sits in the path, and EISDIR when the target is a folder.
    EXPECT_EQ(replaceFileContent(root.file("missing/value"), "x", 0644), ENOENT);
    root.writeFile("file", "a file where a folder should be");
    EXPECT_EQ(replaceFileContent(root.file("file/value"), "x", 0644), ENOTDIR);
    ASSERT_TRUE(boost::filesystem::create_directory(root.file("etc/folder")));
    EXPECT_EQ(replaceFileContent(root.file("etc/folder"), "x", 0644), EISDIR);
    // etc holds only the folder, so the failed EISDIR write left no temporary file.
    EXPECT_EQ(entryCount(root.file("etc")), 1u);

    // A failed read leaves the output string as it was.
    std::string content = "unchanged";
    EXPECT_EQ(readFileContent(root.file("missing"), content), ENOENT);
    EXPECT_EQ(readFileContent(root.file("etc"), content), EISDIR);
    EXPECT_EQ(content, "unchanged");
}

// A bounded read takes a file of up to the bound whole, and nothing of a larger one.
TEST(FileContentTest, ReadRefusesAFileLargerThanItsBound) {
    const TempRoot root;
    const std::string path = root.writeFile("etc/value", std::string(5000, 'v'));
    std::string content = "unchanged";
    // With bound 4999 the 5000-byte file gives EFBIG and the content stays untouched; with bound
    // 5000 it is read whole, so the bound is inclusive.
    EXPECT_EQ(readFileContent(path, content, 4999), EFBIG);
    EXPECT_EQ(content, "unchanged");
    EXPECT_EQ(readFileContent(path, content, 5000), 0);
    EXPECT_EQ(content, std::string(5000, 'v'));
}

// Only a regular file is read, and its kind is looked at on the opened file:
// a FIFO is never waited on for a writer.
TEST(FileContentTest, ReadTakesOnlyARegularFile) {
    const TempRoot root;
    const std::string file = root.writeFile("etc/file", "content");
    ::chmod(file.c_str(), 0640);
    boost::filesystem::create_symlink("file", root.file("etc/link"));
    ASSERT_EQ(::mkfifo(root.file("etc/fifo").c_str(), 0600), 0);
    const struct {
        std::string path;
        int result;
    } rows[] = {
        {file, 0},
        {root.file("etc/link"), 0},
        {root.file("etc"), EISDIR},
        {root.file("etc/fifo"), EINVAL},
        {"/dev/null", EINVAL},
    };
    for (const auto& row : rows) {
        std::string content = "unchanged";
        mode_t mode = 0;
        int result = -1;
        // Opening a FIFO that has no writer could block, so each read runs under
        // finishesWithoutFifoWriter, which must report that it ended.
        EXPECT_TRUE(finishesWithoutFifoWriter(root.file("etc/fifo"), [&] {
            result = readFileContent(row.path, content, 100, &mode);
        })) << row.path;
        EXPECT_EQ(result, row.result) << row.path;
        EXPECT_EQ(content, row.result == 0 ? "content" : "unchanged") << row.path;
        // The mode out-parameter is filled only on success: a link reports its target's 0640, and
        // every failure leaves 0. The device /dev/null counts as not regular and gives EINVAL.
        EXPECT_EQ(mode, row.result == 0 ? 0640u : 0u) << row.path;
    }
}

// Two names of one file, however they are spelled, and whether or not the file exists yet.
TEST(FileContentTest, SameFileFollowsLinksAndComparesInodes) {
    const TempRoot root;
    const std::string file = root.writeFile("etc/file", "x");
    root.writeFile("etc/other", "x");
    boost::filesystem::create_symlink("file", root.file("etc/link"));
    boost::filesystem::create_symlink("new", root.file("etc/dangling"));
    boost::filesystem::create_symlink("etc", root.file("folder-link"));
    boost::filesystem::create_hard_link(file, root.file("etc/hard"));
    // A name that does not exist yet is one with another only if both resolve to the same last
    // name in the same folder: etc/new and folder-link/new meet in etc, and a dangling link counts
    // as its missing target. etc/link and etc/dangling resolve to different names, so they are
    // two.
    const struct {
        std::string first;
        std::string second;
        bool same;
    } rows[] = {
        {file, file, true},
        {file, root.file("etc/link"), true},
        {file, root.file("etc/hard"), true},
        {file, root.file("etc/../etc/file"), true},
        {root.file("etc/new"), root.file("etc/dangling"), true},
        {root.file("etc/new"), root.file("folder-link/new"), true},
        {root.file("etc/new"), root.file("etc/./new"), true},
        {file, root.file("etc/other"), false},
        {root.file("etc/new"), root.file("etc/newer"), false},
        {root.file("etc/link"), root.file("etc/dangling"), false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(isSameFile(row.first, row.second), row.same) << row.first << " and " << row.second;
        // Each pair is asked both ways, so the answer must not depend on argument order.
        EXPECT_EQ(isSameFile(row.second, row.first), row.same) << row.second << " and " << row.first;
    }
}

// A folder bound at a second path: no path text shows the two names of a
// file to be one, existing or not yet.
TEST(FileContentTest, SameFileSeesThroughABindMount) {
    const TempRoot root;
    root.writeFile("conf/file", "x");
    ASSERT_TRUE(boost::filesystem::create_directory(root.file("alias")));
    // The bind lives only in the child's private mounts and ends with the child.
    const std::string outcome = runInChild([&] {
        // When a private mount cannot be made, the child returns the reason, and the test skips.
        if (const auto unavailable = bindInPrivateMounts(root.file("conf"), root.file("alias"))) {
            return "skip: " + *unavailable;
        }
        // In the last row, the .. after the bind point leads back to the root, so
        // alias/../conf/new names conf/new, which alias/new also reaches through the bind.
        const struct {
            const char* first;
            const char* second;
        } rows[] = {{"conf/file", "alias/file"},
                    {"conf/new", "alias/new"},
                    {"conf/new", "alias/newer"},
                    {"conf/file", "alias/new"},
                    {"alias/new", "alias/../conf/new"}};
        std::string answers;
        for (const auto& row : rows) {
            answers += std::string(row.first) + " and " + row.second + ": " +
                       (isSameFile(root.file(row.first), root.file(row.second)) ? "one" : "two") + "\n";
        }
        return answers;
    });
    // rfind at position 0 checks only the prefix.
    if (outcome.rfind("skip: ", 0) == 0) {
        GTEST_SKIP() << outcome.substr(6);
    }
    EXPECT_EQ(outcome,
              "conf/file and alias/file: one\n"
              "conf/new and alias/new: one\n"
              "conf/new and alias/newer: two\n"
              "conf/file and alias/new: two\n"
              "alias/new and alias/../conf/new: one\n");
}

// In a working folder deeper than realpath reaches, relative names of one
// file that does not exist yet are still one file.
TEST(FileContentTest, SameFileHoldsBelowTheLongestPath) {
    const TempRoot root;
    const std::string part(NAME_MAX, 'd');
    // PATH_MAX / NAME_MAX + 2 levels of NAME_MAX-byte names make the full working path longer than
    // PATH_MAX. With Linux's 4096 and 255 this gives 18 levels, about 4600 bytes.
    const std::size_t depth = PATH_MAX / NAME_MAX + 2;
    // chdir happens in the child, so the test process keeps its working folder.
    const std::string outcome = runInChild([&] {
        std::string failure;
        if (::chdir(root.path().c_str()) != 0) {
            return std::string("chdir to the root failed");
        }
        std::size_t made = 0;
        // made counts the levels entered, which the removal loop below climbs back out of.
        for (; made < depth; ++made) {
            if (::mkdir(part.c_str(), 0700) != 0 || ::chdir(part.c_str()) != 0) {
                failure = "cannot make the deep folder";
                break;
            }
        }
        std::string answers;
        if (failure.empty()) {
            // new exists nowhere. ../part/new names it again through the parent, so the answer is
            // one; newer is a different name, so it is two.
            answers = std::string(isSameFile("new", "../" + part + "/new") ? "one" : "two") + " " +
                      (isSameFile("new", "../" + part + "/newer") ? "one" : "two");
        }
        // The tree is removed from within: its paths are too long to name from above.
        for (; made > 0; --made) {
            if (::chdir("..") != 0 || ::rmdir(part.c_str()) != 0) {
                return std::string("cannot remove the deep folder");
            }
        }
        return failure.empty() ? answers : failure;
    });
    EXPECT_EQ(outcome, "one two");
}

// A rewrite through its link keeps the link: an administrator who keeps the
// file elsewhere must not find a plain copy in its place.
TEST(FileContentTest, ReplaceWritesTheTargetOfASymbolicLink) {
    const TempRoot root;
    root.writeFile("store/value", "old");
    ASSERT_TRUE(boost::filesystem::create_directories(root.file("etc/links")));
    const struct {
        const char* name;
        const char* link;
        std::string target;
        const char* changed;
    } rows[] = {
        {"absolute", "etc/absolute", root.file("store/value"), "store/value"},
        {"relative to the link's folder", "etc/links/relative", "../../store/value", "store/value"},
        {"a link to a link", "etc/second", root.file("etc/absolute"), "store/value"},
        {"a link to no file yet", "etc/dangling", "../store/new", "store/new"},
    };
    // Every row writes through its link into store, and the dangling row creates store/new.
    for (const auto& row : rows) {
        boost::filesystem::create_symlink(row.target, root.file(row.link));
        ASSERT_EQ(replaceFileContent(root.file(row.link), row.name, 0640), 0) << row.name;
        EXPECT_TRUE(boost::filesystem::is_symlink(root.file(row.link))) << row.name;
        EXPECT_EQ(root.readFile(row.changed), row.name);
    }
    // etc should hold absolute, second, dangling and the links folder, and store should hold value
    // and new.
    EXPECT_EQ(entryCount(root.file("etc")), 4u) << "no temporary file stays";
    EXPECT_EQ(entryCount(root.file("store")), 2u) << "no temporary file stays";
}

TEST(FileContentTest, ReplaceRefusesALinkLoop) {
    const TempRoot root;
    boost::filesystem::create_symlink("b", root.file("etc/a"));
    boost::filesystem::create_symlink("a", root.file("etc/b"));
    // A loop of two links fails with ELOOP, and the link a is left in place.
    EXPECT_EQ(replaceFileContent(root.file("etc/a"), "x", 0644), ELOOP);
    EXPECT_TRUE(boost::filesystem::is_symlink(root.file("etc/a")));
}

// checkRegularFile follows links, so a link to the file gives 0 and a dangling link gives ENOENT
// like a missing file. Folders give EISDIR, and other kinds, such as the FIFO and /dev/null, give
// EINVAL.
TEST(FileContentTest, OnlyARegularFileCountsAsOne) {
    const TempRoot root;
    root.writeFile("etc/file", "x");
    boost::filesystem::create_symlink("file", root.file("etc/link"));
    boost::filesystem::create_symlink("missing", root.file("etc/dangling"));
    ASSERT_EQ(::mkfifo(root.file("etc/fifo").c_str(), 0600), 0);
    const struct {
        const char* path;
        int result;
    } rows[] = {
        {"etc/file", 0},      {"etc/link", 0},         {"etc", EISDIR},
        {"etc/fifo", EINVAL}, {"etc/missing", ENOENT}, {"etc/dangling", ENOENT},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(checkRegularFile(root.file(row.path)), row.result) << row.path;
    }
    EXPECT_EQ(checkRegularFile("/dev/null"), EINVAL);
}

}  // namespace
