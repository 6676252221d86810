/*
 * Checks parseLogLevel: each level name maps to its number in any letter case, while anything
 * else, including a synonym, surrounding spaces, the empty string or a numeric string, yields -1.
 */
#include <gtest/gtest.h>

#include "common/application/LogLevelParser.hpp"

namespace quenmark::common {
namespace {

TEST(LogLevelParserTest, MapsLevelNamesInAnyCase) {
    const struct {
        const char* name;
        int level;
    } rows[] = {
        {"trace", 0},     {"debug", 10000}, {"info", 20000}, {"warn", 30000}, {"error", 40000},
        {"fatal", 50000}, {"off", 60000},   {"WARN", 30000}, {"oFf", 60000},  {"Trace", 0},
        {"warning", -1},  {"", -1},         {" info", -1},   {"info ", -1},   {"10000", -1},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(parseLogLevel(row.name), row.level) << "name: '" << row.name << "'";
    }
}

}  // namespace
}  // namespace quenmark::common
