/*
 * Checks how machine paths are mapped under the root folder named by kRootVariable, and how the
 * application-data folder is looked up there. Each test either uses a TempRoot, which points the
 * variable at its own folder, or sets the variable by hand and unsets it at the end so later tests
 * see the real paths.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>

#include "common/platform/MachinePaths.hpp"
#include "tests/support/TempRoot.hpp"

namespace {

using namespace quenmark::platform;
using quenmark::test::TempRoot;

TEST(MachinePathsTest, PrefixesTheRootWhenSet) {
    const TempRoot root;
    EXPECT_EQ(machinePath("/var/lib"), root.path() + "/var/lib");
    std::string folder;
    EXPECT_EQ(commonAppDataFolder(folder), 0);
    EXPECT_EQ(folder, root.path() + "/var/lib");
    EXPECT_EQ(trustedRootBundlePath(), root.path() + "/etc/ssl/certs/ca-certificates.crt");
}

TEST(MachinePathsTest, UnsetOrEmptyRootMeansTheRealPaths) {
    ::unsetenv(kRootVariable);
    EXPECT_EQ(machinePath("/var/lib"), "/var/lib");
    ::setenv(kRootVariable, "", 1);
    EXPECT_EQ(machinePath("/etc/os-release"), "/etc/os-release");
    ::unsetenv(kRootVariable);
}

// The root ends in a slash here, so a plain join would give "//var/lib"; the expected text has a
// single slash.
TEST(MachinePathsTest, TrailingSlashOfTheRootIsNotDoubled) {
    const TempRoot root;
    ::setenv(kRootVariable, (root.path() + "/").c_str(), 1);
    EXPECT_EQ(machinePath("/var/lib"), root.path() + "/var/lib");
}

TEST(MachinePathsTest, RelativeRootIsAnError) {
    ::setenv(kRootVariable, "relative/root", 1);
    EXPECT_FALSE(machinePath("/var/lib").has_value());
    // The marker text shows that a failing lookup leaves the output string untouched.
    std::string folder = "unchanged";
    EXPECT_EQ(commonAppDataFolder(folder), EINVAL);
    EXPECT_EQ(folder, "unchanged");
    ::unsetenv(kRootVariable);
}

// A TempRoot built with false lacks var/lib, so the lookup reports ENOENT rather than creating it;
// once a plain file sits at that path the same call reports ENOTDIR.
TEST(MachinePathsTest, AppDataFolderIsLookedUpNotCreated) {
    const TempRoot bare(false);
    std::string folder;
    EXPECT_EQ(commonAppDataFolder(folder), ENOENT);
    bare.writeFile("var/lib", "a file where the folder should be");
    EXPECT_EQ(commonAppDataFolder(folder), ENOTDIR);
}

}  // namespace
