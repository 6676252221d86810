/*
 * Tests AuthInfo in three ways: the log prefix it builds from the tag and the authenticated
 * identity, how isValid judges state, expiry and token and resets the identity when a check fails,
 * and how matchesAny compares names against the user or its groups.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "common/connection/AuthInfo.hpp"

namespace {

using quenmark::authentication::AuthInfo;

TEST(AuthInfoTest, PrefixFollowsTagAndIdentity) {
    AuthInfo info;
    // With no tag set, the prefix is empty brackets followed by two spaces.
    EXPECT_EQ(info.getLogPrefix(), "[]  ");
    info.setTag("tid:3");
    EXPECT_EQ(info.getLogPrefix(), "[tid:3]  ");
    info.setTag("cid:5");
    EXPECT_EQ(info.getLogPrefix(), "[cid:5]  ");  // never the cached tid:3 form
    info.setAuthenticated("bob", {}, "t", 0, false, false);
    EXPECT_EQ(info.getLogPrefix(), "[cid:5 u:bob]  ");
    info.setAuthenticated("svc", {}, "t", 0, false, true);
    // The last argument of setAuthenticated switches the identity marker from u: to s:.
    EXPECT_EQ(info.getLogPrefix(), "[cid:5 s:svc]  ");
    info.clear();
    // clear drops the identity but keeps the tag.
    EXPECT_EQ(info.getLogPrefix(), "[cid:5]  ");
}

TEST(AuthInfoTest, IsValidChecksStateExpiryAndToken) {
    const std::int64_t now = std::time(nullptr);
    struct Row {
        const char* name;
        bool authenticate;
        std::int64_t expiry;
        std::string given;
        bool valid;
        bool stillAuthenticated;
    };
    // Expiry 0 and -1 both mean no expiry, and the token comparison is exact: a case change or a
    // prefix fails.
    const Row rows[] = {
        {"unauthenticated", false, 0, "", false, false},
        {"empty token, no expiry (0)", true, 0, "", true, true},
        {"empty token, no expiry (-1)", true, -1, "", true, true},
        {"same token", true, now + 3600, "Secret", true, true},
        {"expired one second ago", true, now - 1, "", false, false},
        {"token differs in case only", true, 0, "secret", false, false},
        {"token is a prefix", true, 0, "Secr", false, false},
    };
    for (const auto& row : rows) {
        AuthInfo info;
        if (row.authenticate) {
            // The flag argument is set here so that the check below shows a failed check reset it.
            info.setAuthenticated("alice", {"g"}, "Secret", row.expiry, true, false);
        }
        EXPECT_EQ(info.isValid(row.given), row.valid) << row.name;
        EXPECT_EQ(info.isAuthenticated(), row.stillAuthenticated) << row.name;
        // A failed isValid on an authenticated info clears the whole identity.
        if (row.authenticate && !row.stillAuthenticated) {
            EXPECT_EQ(info.getUserName(), "") << row.name;
            EXPECT_EQ(info.getExpiry(), -1) << row.name;
            EXPECT_EQ(info.getToken(), "") << row.name;
            EXPECT_FALSE(info.hasExtraFlag()) << row.name;
        }
    }
}

TEST(AuthInfoTest, MatchesAnyByUserOrGroup) {
    AuthInfo user;
    user.setAuthenticated("alice", {"admins", "ops"}, "", 0, false, false);
    EXPECT_TRUE(user.matchesAny({"x", "alice"}, true));
    // With the second argument true, only the user name is compared, so the group ops does not
    // match.
    EXPECT_FALSE(user.matchesAny({"ops"}, true));
    EXPECT_TRUE(user.matchesAny({"ops"}, false));
    // Matching is case-sensitive for both user and group names.
    EXPECT_FALSE(user.matchesAny({"Alice", "Ops"}, false));

    AuthInfo service;
    service.setAuthenticated("alice", {"ops"}, "", 0, false, true);
    // An identity set with the service flag matches neither its name nor its group.
    EXPECT_FALSE(service.matchesAny({"alice", "ops"}, false));
}

}  // namespace
