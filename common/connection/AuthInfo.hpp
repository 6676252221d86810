#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace quenmark::authentication {

/// Identity and log context of one transport or connection: an optional
/// authenticated identity and a tag ("tid:3", "cid:7") from which the log
/// prefix of every line written on the object's behalf is built. Shared by a
/// transport and the connection over it; safe to use from any thread.
class AuthInfo {
public:
    AuthInfo() = default;
    AuthInfo(const AuthInfo&) = delete;
    AuthInfo& operator=(const AuthInfo&) = delete;
    virtual ~AuthInfo() = default;

    /// True between setAuthenticated and clear.
    virtual bool isAuthenticated() const;
    /// True when authenticated, not expired and, unless token is empty, holding
    /// exactly this token; an expired identity or a wrong token clears it.
    virtual bool isValid(const std::string& token);
    /// The extra flag given to setAuthenticated.
    virtual bool hasExtraFlag() const;
    /// Replaces the tag that names the object in the log prefix.
    virtual void setTag(const std::string& tag);
    /// Stores an authenticated identity; expiry below 1 means it never expires.
    virtual void setAuthenticated(std::string userName, std::vector<std::string> groups, std::string token,
                                  std::int64_t expiry, bool extraFlag, bool isService);
    /// Forgets the identity; the tag stays.
    virtual void clear();
    /// Copy of the token.
    virtual std::string getToken() const;
    /// True when the identity is a service rather than a user.
    virtual bool isService() const;
    /// Copy of the user name.
    virtual std::string getUserName() const;
    /// Copy of the group names.
    virtual std::vector<std::string> getGroups() const;
    /// True when a user (never a service) is named in names, by user name or,
    /// unless userOnly, by one of its groups.
    virtual bool matchesAny(const std::vector<std::string>& names, bool userOnly) const;
    /// "[" tag "]  ", or "[" tag " u:" user "]  " (" s:" for a service) when authenticated.
    virtual std::string getLogPrefix() const;
    /// End of validity in seconds since 1970 (UTC); -1 when unset.
    virtual std::int64_t getExpiry() const;

private:
    std::atomic<bool> authenticated{false};
    std::atomic<bool> extraFlag{false};
    std::atomic<bool> isServiceFlag{false};
    std::string userName;
    std::vector<std::string> groups;
    std::string token;
    std::atomic<std::int64_t> expiry{-1};
    mutable std::mutex mutex;
    mutable std::string cachedPrefix;
    mutable bool authenticatedPrefixCached = false;
    mutable bool anonymousPrefixCached = false;
    std::string tag;
};

}  // namespace quenmark::authentication
