/*
 * Exercises the registry emulation that keeps each key as a folder under var/lib/quenmark/registry
 * in the machine root and each value as a file holding a type line and the data. Helpers open or
 * create a key, run one value call and close the key, checking the close; tests then compare both
 * the returned statuses and the bytes left on disk. Every test builds its own TempRoot, so stores
 * never carry over between tests. Key paths use backslashes, while the folders on disk use
 * slashes.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <string>
#include <vector>

#include "common/platform/MachinePaths.hpp"
#include "common/platform/Registry.hpp"
#include "tests/support/TempRoot.hpp"

namespace {

using namespace quenmark::platform;
using quenmark::test::folderEntries;
using quenmark::test::TempRoot;

// Store location relative to the root; it ends in a slash so key folders can be appended directly.
const std::string kStore = "var/lib/quenmark/registry/";
const std::string kServiceKey = "Software\\Quenmark\\OrvoWOLProxy\\";
// The same key as kServiceKey, spelled as the folder path it maps to inside the store.
const std::string kServiceFolder = kStore + "Software/Quenmark/OrvoWOLProxy/";

// Collects one read: the status, the text and the type reported through the out pointer.
struct QueryResult {
    int status = -1;
    std::string text;
    DWORD type = 0;
};

// Opens rather than creates the key, so a missing key shows up as the open's error in status; the
// key is closed only after a successful open, and that close must return 0.
QueryResult queryValue(const std::string& keyPath, const std::string& valueName, std::size_t bufferBytes = 2048) {
    QueryResult result;
    RegistryKey key;
    result.status = regOpenKey(keyPath, key);
    if (result.status == 0) {
        result.status = regQueryStringValue(key, valueName, bufferBytes, result.text, &result.type);
        EXPECT_EQ(regCloseKey(key), 0);
    }
    return result;
}

// Creates the key, and any missing parent folders, before writing one string value; the type
// defaults to REG_SZ.
int writeValue(const std::string& keyPath, const std::string& valueName, const std::string& text, DWORD type = REG_SZ) {
    RegistryKey key;
    int status = regCreateKey(keyPath, key);
    if (status == 0) {
        status = regSetStringValue(key, valueName, type, text);
        EXPECT_EQ(regCloseKey(key), 0);
    }
    return status;
}

TEST(RegistryTest, WrittenStringsReadBackWithTypeAndFileFormat) {
    const TempRoot root;
    ASSERT_EQ(writeValue(kServiceKey, "selfsignedCertName", "myhost"), 0);
    ASSERT_EQ(writeValue(kServiceKey, "EventMessageFile", "/usr/sbin/OrvoWolProxy", REG_EXPAND_SZ), 0);

    const auto name = queryValue(kServiceKey, "selfsignedCertName");
    EXPECT_EQ(name.status, 0);
    EXPECT_EQ(name.text, "myhost");
    EXPECT_EQ(name.type, REG_SZ);
    const auto path = queryValue(kServiceKey, "EventMessageFile");
    EXPECT_EQ(path.text, "/usr/sbin/OrvoWolProxy");
    EXPECT_EQ(path.type, REG_EXPAND_SZ);

    // The interface stores the type name, a newline, the text and one terminating null: "REG_SZ\n"
    // is 7 bytes, "myhost" 6 and the null 1, giving 14; the expanded type gives 14 + 22 + 1 = 37.
    EXPECT_EQ(root.readFile(kServiceFolder + "selfsignedCertName"), std::string("REG_SZ\nmyhost\0", 14));
    EXPECT_EQ(root.readFile(kServiceFolder + "EventMessageFile"),
              std::string("REG_EXPAND_SZ\n/usr/sbin/OrvoWolProxy\0", 37));
}

TEST(RegistryTest, HandWrittenValueWithoutNullReadsBack) {
    const TempRoot root;
    // What `printf 'REG_SZ\nmyhost' > .../selfsignedCertName` leaves behind.
    root.writeFile(kServiceFolder + "selfsignedCertName", "REG_SZ\nmyhost");
    // The missing null is not an error; the text runs to the end of the file.
    const auto result = queryValue(kServiceKey, "selfsignedCertName");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.text, "myhost");
}

TEST(RegistryTest, MissingKeyAndMissingValueAreNotFound) {
    const TempRoot root;
    RegistryKey key;
    EXPECT_EQ(regOpenKey(kServiceKey, key), ENOENT) << "no store yet";
    EXPECT_FALSE(key.isOpen());

    // A parent key exists now, yet the deeper key still reports ENOENT.
    ASSERT_EQ(writeValue("Software\\Quenmark", "other", "x"), 0);
    EXPECT_EQ(regOpenKey(kServiceKey, key), ENOENT) << "store without the key";
    EXPECT_FALSE(key.isOpen());

    ASSERT_EQ(regCreateKey(kServiceKey, key), 0);
    std::string text = "unchanged";
    // The key exists but has no InstallDir file, and the output string keeps its old contents.
    EXPECT_EQ(regQueryStringValue(key, "InstallDir", 510, text), ENOENT);
    EXPECT_EQ(text, "unchanged");
}

// The buffer size is counted in UTF-16 bytes, two per unit, and includes the stored null when the
// data has one: 254 characters plus null are 255 units, exactly 510 bytes, while 255 plus null
// need 512 and fail with ERANGE.
TEST(RegistryTest, BufferSizeCountsUtf16Bytes) {
    struct Row {
        const char* name;
        std::string data;  // written by hand after the type line
        std::size_t bufferBytes;
        int status;
        std::string text;
    };
    const std::string a254(254, 'a');
    const std::string a255(255, 'a');
    std::string e255;
    for (int i = 0; i < 255; ++i) {
        e255 += "\xC3\xA9";  // é: two UTF-8 bytes, one UTF-16 unit
    }
    // Each row writes its data after the type line by hand, so a row can omit the null, embed
    // several or hold bytes that are not valid UTF-8. A four-byte UTF-8 character becomes a
    // surrogate pair of two units, 4 bytes; text stops at its first null; a lone null needs 2
    // bytes; an invalid byte is dropped.
    const Row rows[] = {
        {"254 characters and null fill 510 bytes", a254 + '\0', 510, 0, a254},
        {"255 characters and null need 512 bytes", a255 + '\0', 510, ERANGE, ""},
        {"255 characters without null fill the buffer exactly", a255, 510, 0, a255},
        {"256 characters without null", a255 + "a", 510, ERANGE, ""},
        {"non-ASCII counted in UTF-16 units", e255, 510, 0, e255},
        {"non-ASCII one unit too many", e255 + "\xC3\xA9", 510, ERANGE, ""},
        {"surrogate pair is two units", "\xF0\x9F\x98\x80", 4, 0, "\xF0\x9F\x98\x80"},
        {"surrogate pair does not fit 3 bytes", "\xF0\x9F\x98\x80", 3, ERANGE, ""},
        {"text ends at its first null", std::string("ab\0cd\0", 6), 2048, 0, "ab"},
        {"empty text", std::string(1, '\0'), 2, 0, ""},
        {"ill-formed UTF-8 is skipped",
         "a\xFF"
         "b",
         2048, 0, "ab"},
    };
    const TempRoot root;
    // Every row reuses the one value file, each write replacing the previous row's data.
    for (const auto& row : rows) {
        root.writeFile(kServiceFolder + "value", "REG_SZ\n" + row.data);
        const auto result = queryValue(kServiceKey, "value", row.bufferBytes);
        EXPECT_EQ(result.status, row.status) << row.name;
        EXPECT_EQ(result.text, row.text) << row.name;
    }
}

// Values written through regSetStringValue carry a null, so 255 characters need 256 units: 512
// bytes fit and 510 do not.
TEST(RegistryTest, ValueWrittenThroughTheInterfaceCountsItsNull) {
    const TempRoot root;
    ASSERT_EQ(writeValue(kServiceKey, "InstallDir", std::string(255, 'd')), 0);
    EXPECT_EQ(queryValue(kServiceKey, "InstallDir", 510).status, ERANGE);
    EXPECT_EQ(queryValue(kServiceKey, "InstallDir", 512).text, std::string(255, 'd'));
}

TEST(RegistryTest, KeyAndValueNamesMatchIgnoringCase) {
    const TempRoot root;
    root.writeFile(kStore + "SOFTWARE/quenmark/OrvoWOLProxy/SelfSignedCertName", "REG_SZ\nfirst");

    EXPECT_EQ(queryValue("software\\QUENMARK\\orvowolproxy", "selfsignedcertname").text, "first");

    // Creating reuses the folders whatever their case and adds the missing one with the case given.
    ASSERT_EQ(writeValue("Software\\Quenmark\\NewKey\\", "v", "x"), 0);
    // The existing upper-case folder is reused instead of a second "Software" folder appearing
    // beside it, so the store still holds one entry.
    EXPECT_EQ(folderEntries(root.file(kStore)), std::vector<std::string>{"SOFTWARE"});
    EXPECT_EQ(folderEntries(root.file(kStore + "SOFTWARE/quenmark")),
              (std::vector<std::string>{"NewKey", "OrvoWOLProxy"}));

    // Writing a value under another case replaces the existing file and keeps its name.
    ASSERT_EQ(writeValue(kServiceKey, "selfsignedCertName", "second"), 0);
    EXPECT_EQ(folderEntries(root.file(kStore + "SOFTWARE/quenmark/OrvoWOLProxy")),
              std::vector<std::string>{"SelfSignedCertName"});
    EXPECT_EQ(queryValue(kServiceKey, "SELFSIGNEDCERTNAME").text, "second");
}

// With "Name" and "name" both present, an exact match wins; for "NAME" neither is exact, and
// "Name" is chosen because it sorts before "name" in byte order.
TEST(RegistryTest, ExactNameIsPreferredOverOtherCases) {
    const TempRoot root;
    root.writeFile(kServiceFolder + "Name", "REG_SZ\nupper");
    root.writeFile(kServiceFolder + "name", "REG_SZ\nlower");
    EXPECT_EQ(queryValue(kServiceKey, "name").text, "lower");
    EXPECT_EQ(queryValue(kServiceKey, "Name").text, "upper");
    EXPECT_EQ(queryValue(kServiceKey, "NAME").text, "upper") << "the smallest name wins when none is exact";
}

TEST(RegistryTest, RewriteReplacesTheFileAndLeavesNoTemporary) {
    const TempRoot root;
    RegistryKey key;
    ASSERT_EQ(regCreateKey(kServiceKey, key), 0);
    ASSERT_EQ(regSetStringValue(key, "selfsignedCertName", REG_SZ, "a much longer first value"), 0);
    ASSERT_EQ(regSetStringValue(key, "selfsignedCertName", REG_SZ, "short"), 0);
    // The shorter second write leaves 7 + 5 + 1 = 13 bytes, with no tail of the longer first
    // value, and the folder lists only the value itself, so no temporary file stays beside it.
    EXPECT_EQ(root.readFile(kServiceFolder + "selfsignedCertName"), std::string("REG_SZ\nshort\0", 13));
    EXPECT_EQ(folderEntries(root.file(kServiceFolder)), std::vector<std::string>{"selfsignedCertName"});
}

TEST(RegistryTest, DwordValuesAreStoredInDecimal) {
    const TempRoot root;
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\OrvoWebServicesWOLProxy";
    const std::string folder =
        kStore + "SYSTEM/CurrentControlSet/Services/EventLog/Application/OrvoWebServicesWOLProxy/";
    RegistryKey handle;
    ASSERT_EQ(regCreateKey(key, handle), 0);
    ASSERT_EQ(regSetDwordValue(handle, "TypesSupported", 31), 0);
    ASSERT_EQ(regSetDwordValue(handle, "Largest", 0xFFFFFFFFu), 0);
    // DWORD files hold the number as decimal text with no trailing null; 0xFFFFFFFF is written as
    // 4294967295.
    EXPECT_EQ(root.readFile(folder + "TypesSupported"), "REG_DWORD\n31");
    EXPECT_EQ(root.readFile(folder + "Largest"), "REG_DWORD\n4294967295");

    // Read as text, a DWORD is its four little-endian bytes as UTF-16 units.
    const auto result = queryValue(key, "TypesSupported", 4);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.type, REG_DWORD);
    // 31 is 0x1F, so the bytes 1F 00 00 00 form the units 0x001F and 0x0000; the text ends at the
    // second unit, leaving "\x1F", and a 3-byte buffer cannot take both units.
    EXPECT_EQ(result.text, "\x1F");
    EXPECT_EQ(queryValue(key, "TypesSupported", 3).status, ERANGE);
}

TEST(RegistryTest, MalformedValueFilesAreRejected) {
    const TempRoot root;
    // Rejected contents: no type line, an unsupported or lower-case type name, an empty file, and
    // DWORD data that is not plain decimal, is empty, exceeds 4294967295 or carries a sign. Each
    // entry replaces the same file.
    const char* contents[] = {"myhost",      "REG_BINARY\nxx",        "reg_sz\nx",    "", "REG_DWORD\n12a",
                              "REG_DWORD\n", "REG_DWORD\n4294967296", "REG_DWORD\n-1"};
    for (const char* content : contents) {
        root.writeFile(kServiceFolder + "value", content);
        EXPECT_EQ(queryValue(kServiceKey, "value").status, EBADMSG) << content;
    }
}

TEST(RegistryTest, DeleteRemovesAKeyWithValuesButNoSubkeys) {
    const TempRoot root;
    EXPECT_EQ(regDeleteKey(kServiceKey), ENOENT);
    ASSERT_EQ(writeValue(kServiceKey, "InstallDir", "/opt/x/"), 0);
    ASSERT_EQ(writeValue(kServiceKey, "selfsignedCertName", "myhost"), 0);

    // Software\Quenmark still holds the service key as a subkey, so the delete is refused.
    EXPECT_EQ(regDeleteKey("Software\\Quenmark"), ENOTEMPTY);
    EXPECT_TRUE(root.readFile(kServiceFolder + "InstallDir")) << "a refused delete removes no value";

    // Case is ignored and a single trailing backslash is accepted.
    EXPECT_EQ(regDeleteKey("software\\quenmark\\orvowolproxy\\"), 0);
    RegistryKey key;
    EXPECT_EQ(regOpenKey(kServiceKey, key), ENOENT);
    EXPECT_EQ(regOpenKey("Software\\Quenmark", key), 0) << "the parent stays";
    // Deleting the already removed key reports ENOENT again.
    EXPECT_EQ(regDeleteKey(kServiceKey), ENOENT);
}

TEST(RegistryTest, NamesThatWouldLeaveTheStoreAreInvalid) {
    const TempRoot root;
    // Rejected key paths: empty, a leading backslash, an empty component from doubled backslashes,
    // "." or ".." components, a slash inside a name and an embedded null. A single trailing
    // backslash is accepted elsewhere, but a doubled one leaves an empty component.
    const std::string keyPaths[] = {
        "",    "\\",   "\\Software",   "Software\\\\Quenmark", "..", "Software\\..", "..\\x", ".", "Software\\.",
        "a/b", "../x", "Software\\\\", std::string("a\0b", 3)};
    for (const auto& path : keyPaths) {
        RegistryKey key;
        EXPECT_EQ(regCreateKey(path, key), EINVAL) << path;
        EXPECT_EQ(regOpenKey(path, key), EINVAL) << path;
        EXPECT_EQ(regDeleteKey(path), EINVAL) << path;
        EXPECT_FALSE(key.isOpen()) << path;
    }
    // None of the refused calls created a folder, inside the store or beside it.
    EXPECT_FALSE(boost::filesystem::exists(root.file("var/lib/quenmark/x")));
    EXPECT_FALSE(boost::filesystem::exists(root.file("var/lib/quenmark/registry/a")));

    RegistryKey key;
    ASSERT_EQ(regCreateKey(kServiceKey, key), 0);
    // Value names get the same checks, with the empty name refused too.
    const std::string valueNames[] = {"", ".", "..", "../escape", "a/b", std::string("a\0b", 3)};
    for (const auto& name : valueNames) {
        std::string text;
        EXPECT_EQ(regSetStringValue(key, name, REG_SZ, "x"), EINVAL) << name;
        EXPECT_EQ(regSetDwordValue(key, name, 1), EINVAL) << name;
        EXPECT_EQ(regQueryStringValue(key, name, 2048, text), EINVAL) << name;
    }
    // The key folder stays empty after all the refused writes.
    EXPECT_TRUE(folderEntries(root.file(kServiceFolder)).empty());
    EXPECT_FALSE(boost::filesystem::exists(root.file(kStore + "Software/Quenmark/escape")));
}

TEST(RegistryTest, FileWhereAKeyFolderShouldBeIsNotADirectory) {
    const TempRoot root;
    root.writeFile(kStore + "Software/Quenmark", "a file, not a key");
    RegistryKey key;
    EXPECT_EQ(regOpenKey(kServiceKey, key), ENOTDIR);
    EXPECT_EQ(regCreateKey(kServiceKey, key), ENOTDIR);
    EXPECT_EQ(regOpenKey("software\\quenmark", key), ENOTDIR);
    EXPECT_EQ(regDeleteKey("Software\\Quenmark"), ENOTDIR);
    EXPECT_FALSE(key.isOpen());
}

TEST(RegistryTest, StoreFolderProblemsFailTheCreate) {
    RegistryKey key;
    {
        const TempRoot bare(false);
        // The bare root lacks var/lib, and creating a key does not make it.
        EXPECT_EQ(regCreateKey(kServiceKey, key), ENOENT) << "the application-data folder is not created";
    }
    {
        const TempRoot root;
        // A file in the store's place makes both open and create report ENOTDIR.
        root.writeFile("var/lib/quenmark", "a file where the store should be");
        EXPECT_EQ(regCreateKey(kServiceKey, key), ENOTDIR);
        EXPECT_EQ(regOpenKey(kServiceKey, key), ENOTDIR);
    }
    ::setenv(kRootVariable, "relative/root", 1);
    EXPECT_EQ(regCreateKey(kServiceKey, key), EINVAL);
    EXPECT_EQ(regOpenKey(kServiceKey, key), EINVAL);
    ::unsetenv(kRootVariable);
    EXPECT_FALSE(key.isOpen());
}

TEST(RegistryTest, WriteFailuresReturnTheirErrorAndLeaveNoTemporary) {
    const TempRoot root;
    RegistryKey key;
    ASSERT_EQ(regCreateKey(kServiceKey, key), 0);

    // A subkey with the value's name: the rename fails and the temporary file goes.
    ASSERT_TRUE(boost::filesystem::create_directory(root.file(kServiceFolder + "Sub")));
    // "sub" matches the folder "Sub" ignoring case, so the rename onto it fails with EISDIR and
    // only the folder remains.
    EXPECT_EQ(regSetStringValue(key, "sub", REG_SZ, "x"), EISDIR);
    EXPECT_EQ(folderEntries(root.file(kServiceFolder)), std::vector<std::string>{"Sub"});
    std::string text;
    // A folder is a subkey, not a value, so the lookup reports it missing.
    EXPECT_EQ(regQueryStringValue(key, "Sub", 2048, text), ENOENT) << "a subkey is no value";

    // The key's folder disappears while the key is open.
    boost::filesystem::remove_all(root.file(kServiceFolder));
    // The open key does not keep its folder: later calls go back to the path and report ENOENT.
    EXPECT_EQ(regSetStringValue(key, "v", REG_SZ, "x"), ENOENT);
    EXPECT_EQ(regSetDwordValue(key, "v", 1), ENOENT);
    EXPECT_EQ(regQueryStringValue(key, "v", 2048, text), ENOENT);

    // ... or becomes a file.
    root.writeFile(kServiceFolder.substr(0, kServiceFolder.size() - 1), "file");
    EXPECT_EQ(regSetStringValue(key, "v", REG_SZ, "x"), ENOTDIR);
}

TEST(RegistryTest, ClosedKeysAndOtherTypesAreRefused) {
    const TempRoot root;
    RegistryKey key;
    std::string text;
    // A default-constructed key is closed, and every value call and close on it reports EBADF.
    EXPECT_EQ(regQueryStringValue(key, "v", 2048, text), EBADF);
    EXPECT_EQ(regSetStringValue(key, "v", REG_SZ, "x"), EBADF);
    EXPECT_EQ(regSetDwordValue(key, "v", 1), EBADF);
    EXPECT_EQ(regCloseKey(key), EBADF);

    ASSERT_EQ(regCreateKey(kServiceKey, key), 0);
    // The string setter refuses REG_DWORD with EINVAL.
    EXPECT_EQ(regSetStringValue(key, "v", REG_DWORD, "x"), EINVAL);

    // Moving hands the open key over; the source reads as closed afterwards.
    RegistryKey moved(std::move(key));
    EXPECT_TRUE(moved.isOpen());
    EXPECT_FALSE(key.isOpen());  // NOLINT(bugprone-use-after-move): a moved-from key is closed
    EXPECT_EQ(regCloseKey(moved), 0);
    // A second close of the same key reports EBADF, and the closed key refuses writes.
    EXPECT_EQ(regCloseKey(moved), EBADF);
    EXPECT_EQ(regSetStringValue(moved, "v", REG_SZ, "x"), EBADF);
}

}  // namespace
