/*
 * Keeps an optional authenticated identity with its token and expiry, plus a tag from which a
 * cached log prefix is built. Strings, groups and the prefix cache are guarded by the mutex, while
 * the flags and expiry are atomics that some readers use without it. isValid checks in order
 * authentication, expiry and then the token, and clears the identity on expiry or a token
 * mismatch. Every method that changes the tag or the identity resets both prefix-cache flags, so
 * the next getLogPrefix rebuilds the prefix.
 */
#include "common/connection/AuthInfo.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <ctime>

namespace quenmark::authentication {

bool AuthInfo::isAuthenticated() const { return authenticated; }

bool AuthInfo::hasExtraFlag() const { return extraFlag; }

bool AuthInfo::isService() const { return isServiceFlag; }

std::int64_t AuthInfo::getExpiry() const { return expiry; }

bool AuthInfo::isValid(const std::string& givenToken) {
    if (!isAuthenticated()) {
        return false;
    }
    // Read once so the test and comparison use the same value; 0 or below never expires, e.g.
    // expiry 1000 with the clock at 1001 clears the identity.
    const std::int64_t end = expiry;
    if (end > 0 && static_cast<std::int64_t>(std::time(nullptr)) > end) {
        clear();
        return false;
    }
    // An empty given token skips the comparison: authentication and expiry alone decide.
    if (givenToken.empty()) {
        return true;
    }
    {
        // The lock is scoped to the comparison and released before clear, which takes the same
        // non-recursive mutex again.
        const std::lock_guard<std::mutex> lock(mutex);
        // Constant time, so the comparison does not tell how much of a guess was right.
        if (givenToken.size() == token.size() && CRYPTO_memcmp(givenToken.data(), token.data(), token.size()) == 0) {
            return true;
        }
    }
    clear();
    return false;
}

void AuthInfo::setTag(const std::string& newTag) {
    const std::lock_guard<std::mutex> lock(mutex);
    // Both caches were built from the old tag, so both are invalidated.
    authenticatedPrefixCached = false;
    anonymousPrefixCached = false;
    tag = newTag;
}

void AuthInfo::setAuthenticated(std::string newUserName, std::vector<std::string> newGroups, std::string newToken,
                                std::int64_t newExpiry, bool newExtraFlag, bool newIsService) {
    const std::lock_guard<std::mutex> lock(mutex);
    extraFlag = newExtraFlag;
    isServiceFlag = newIsService;
    userName = std::move(newUserName);
    groups = std::move(newGroups);
    authenticatedPrefixCached = false;
    anonymousPrefixCached = false;
    authenticated = true;
    token = std::move(newToken);
    expiry = newExpiry;
}

void AuthInfo::clear() {
    const std::lock_guard<std::mutex> lock(mutex);
    authenticated = false;
    authenticatedPrefixCached = false;
    anonymousPrefixCached = false;
    extraFlag = false;
    isServiceFlag = false;
    userName.clear();
    groups.clear();
    token.clear();
    // -1 restores the unset value, which isValid treats as never expiring.
    expiry = -1;
}

std::string AuthInfo::getToken() const {
    const std::lock_guard<std::mutex> lock(mutex);
    return token;
}

std::string AuthInfo::getUserName() const {
    const std::lock_guard<std::mutex> lock(mutex);
    return userName;
}

std::vector<std::string> AuthInfo::getGroups() const {
    const std::lock_guard<std::mutex> lock(mutex);
    return groups;
}

bool AuthInfo::matchesAny(const std::vector<std::string>& names, bool userOnly) const {
    // A service never matches; the flag is atomic, so it is read before taking the lock.
    if (isServiceFlag) {
        return false;
    }
    const std::lock_guard<std::mutex> lock(mutex);
    const auto listed = [&names](const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    if (listed(userName)) {
        return true;
    }
    // Groups count only when userOnly is false, e.g. names {"ops"} matches a user in group ops
    // unless userOnly is set.
    return !userOnly && std::any_of(groups.begin(), groups.end(), listed);
}

std::string AuthInfo::getLogPrefix() const {
    const std::lock_guard<std::mutex> lock(mutex);
    // isAuthenticated reads an atomic, not the mutex, so calling it under the lock does not
    // deadlock.
    const bool withIdentity = isAuthenticated();
    // The cache is valid only for the state it was built in; a switch between authenticated and
    // anonymous rebuilds it.
    if ((withIdentity && authenticatedPrefixCached) || (!withIdentity && anonymousPrefixCached)) {
        return cachedPrefix;
    }
    if (withIdentity) {
        cachedPrefix = "[" + tag + (isServiceFlag ? " s:" : " u:") + userName + "]  ";
    } else {
        cachedPrefix = "[" + tag + "]  ";
    }
    // Exactly one flag is set, the one for the state just built.
    authenticatedPrefixCached = withIdentity;
    anonymousPrefixCached = !withIdentity;
    return cachedPrefix;
}

}  // namespace quenmark::authentication
