/*
 * Drives ContentDisposition through tables of header values and checks what it keeps: the type,
 * the filename cut down to its last path element, a clamped size and dates as text. It also checks
 * the ERROR lines it logs for parameters it cannot use. LogCaptureFixture supplies logs, and each
 * row clears it first so the comparison covers that row's parse alone. A last test shows that a
 * second parse overwrites only the fields the new value names, and that reset alone empties the
 * rest.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/http/ContentDisposition.hpp"
#include "tests/support/LogCapture.hpp"

namespace {

using quenmark::http::ContentDisposition;

class ContentDispositionTest : public quenmark::test::LogCaptureFixture {};

TEST_F(ContentDispositionTest, ParsesTypeAndParameters) {
    struct Row {
        const char* value;
        std::string type;
        std::string filename;
        std::int64_t size;
        std::vector<std::string> errors;  // ERROR messages, without the prefix
    };
    // The type is trimmed but keeps its case, while parameter names match in any case. Size is
    // read as a 32-bit number, so 99999999999 clamps to 2147483647 and text gives 0. A repeated
    // filename keeps the last one. A segment with no '=' or with two is logged with its leading
    // space. A semicolon inside quotes still splits, so filename="a;b.txt" stores quote-a and logs
    // the remainder.
    const Row rows[] = {
        {"inline", "inline", "", 0, {}},
        {"", "", "", 0, {}},
        {"  attachment  ", "attachment", "", 0, {}},
        {"attachment; filename=\"C:\\Users\\me\\report.pdf\"", "attachment", "report.pdf", 0, {}},
        {"attachment; filename=../docs/a.txt", "attachment", "a.txt", 0, {}},
        {"attachment; filename=dir/", "attachment", ".", 0, {}},
        {"attachment; FileName=x.txt", "attachment", "x.txt", 0, {}},
        {"Attachment; size=5", "Attachment", "", 5, {}},
        {"attachment; size=abc", "attachment", "", 0, {}},
        {"attachment; size= 42 ", "attachment", "", 42, {}},
        {"attachment; size=-7", "attachment", "", -7, {}},
        {"attachment; size=99999999999", "attachment", "", 2147483647, {}},
        {"attachment; size=-99999999999", "attachment", "", -2147483648LL, {}},
        {"attachment; filename=\"\"", "attachment", "", 0, {}},
        {"attachment; filename=a.txt; filename=b.txt", "attachment", "b.txt", 0, {}},
        {"attachment; filename=\" spaced.txt \"", "attachment", "spaced.txt", 0, {}},
        {"attachment; foo", "attachment", "", 0, {"not handled content-disposition parameter: ' foo'"}},
        {"attachment; a=b=c", "attachment", "", 0, {"not handled content-disposition parameter: ' a=b=c'"}},
        {"attachment;", "attachment", "", 0, {"not handled content-disposition parameter: ''"}},
        {"attachment; filename=", "attachment", "", 0, {"There was no parameter value for parameter : 'filename'"}},
        {"attachment; foo=bar", "attachment", "", 0, {"Parameter 'foo' with value 'bar' was not recognized!"}},
        {"attachment; filename*=UTF-8''a.txt",
         "attachment",
         "",
         0,
         {"NOT IMPLEMENTED filename* (filename with encodings), ignoring for now, but needs implementation: ''"}},
        {"attachment; filename=\"a;b.txt\"",
         "attachment",
         "\"a",
         0,
         {"not handled content-disposition parameter: 'b.txt\"'"}},
    };
    for (const auto& row : rows) {
        logs.clear();
        ContentDisposition disposition;
        // Parsing reports success for every row, including those that log errors, so problems show
        // only in the log.
        EXPECT_TRUE(disposition.parseContentDisposition(row.value, "[cid:2]  "));
        EXPECT_TRUE(disposition.isParsed()) << row.value;
        EXPECT_EQ(disposition.getType(), row.type) << row.value;
        EXPECT_EQ(disposition.getFilename(), row.filename) << row.value;
        EXPECT_EQ(disposition.getSize(), row.size) << row.value;
        const auto events = logs.events();
        // ASSERT ends the row when the counts differ, so the loop below never indexes row.errors
        // past its end.
        ASSERT_EQ(events.size(), row.errors.size()) << row.value << "\n" << logs.dump();
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].level, log4cplus::ERROR_LOG_LEVEL) << row.value;
            EXPECT_EQ(events[i].logger, "ContentDisposition") << row.value;
            EXPECT_EQ(events[i].message, "[cid:2]  " + row.errors[i]) << row.value;
        }
    }
}

TEST_F(ContentDispositionTest, ReducesFilenamesByWindowsPathRules) {
    // Each name is quoted so that only the path reduction is under test. The part after the last
    // slash, backslash or drive colon is kept, and "dir/" gives ".". A name that is only a root or
    // a server comes back unchanged, while "C:\\" drops the drive and keeps its separator.
    const std::pair<const char*, const char*> rows[] = {
        {"report.pdf", "report.pdf"},
        {"C:\\Users\\me\\report.pdf", "report.pdf"},
        {"a/b\\c.txt", "c.txt"},
        {"C:report.txt", "report.txt"},
        {"dir/", "."},
        {"dir\\", "."},
        {"/", "/"},
        {"C:\\", "\\"},
        {"C:/", "/"},
        {"C:", "C:"},
        {"\\\\server", "\\\\server"},
        {"\\\\server\\share", "share"},
        {"//", "//"},
        {"abc:", "abc:"},
        {"a:b:c", "c"},
        {"..", ".."},
        {"\xc3\xa4rger.txt", "\xc3\xa4rger.txt"},
    };
    for (const auto& [given, reduced] : rows) {
        ContentDisposition disposition;
        disposition.parseContentDisposition(std::string("attachment; filename=\"") + given + "\"", "");
        EXPECT_EQ(disposition.getFilename(), reduced) << given;
    }
}

TEST_F(ContentDispositionTest, DatesAreKeptAsText) {
    ContentDisposition disposition;
    // Date parameters are neither parsed nor checked. The quoted value only loses its quotes, x
    // and y are stored as given, and the names match in any case.
    disposition.parseContentDisposition(
        "attachment; creation-date=\"Wed, 12 Feb 1997 16:29:51 -0500\"; MODIFICATION-DATE=x; read-date=y", "");
    EXPECT_EQ(disposition.getCreationDate(), "Wed, 12 Feb 1997 16:29:51 -0500");
    EXPECT_EQ(disposition.getModificationDate(), "x");
    EXPECT_EQ(disposition.getReadDate(), "y");
}

TEST_F(ContentDispositionTest, LaterParseKeepsUnmentionedFieldsUntilReset) {
    ContentDisposition disposition;
    disposition.parseContentDisposition("attachment; size=5; filename=a", "");
    // "inline" names no size or filename, so the size and filename from the first parse are still
    // reported until reset.
    disposition.parseContentDisposition("inline", "");
    EXPECT_EQ(disposition.getType(), "inline");
    EXPECT_EQ(disposition.getSize(), 5);
    EXPECT_EQ(disposition.getFilename(), "a");
    disposition.reset();
    EXPECT_FALSE(disposition.isParsed());
    EXPECT_EQ(disposition.getType(), "");
    EXPECT_EQ(disposition.getFilename(), "");
    EXPECT_EQ(disposition.getSize(), 0);
}

}  // namespace
