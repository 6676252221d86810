#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "wolproxy/include/http/HttpHandler.hpp"

namespace quenmark::http {

/// The registry of handler kinds, by name. Handler sources register their kind
/// from a static initialiser, before main; afterwards the registry is only
/// read, from any thread.
class HttpHandlerFactory {
public:
    /// Makes a new handler of one kind.
    using Creator = std::unique_ptr<HttpHandler> (*)();

    HttpHandlerFactory(const HttpHandlerFactory&) = delete;
    HttpHandlerFactory& operator=(const HttpHandlerFactory&) = delete;

    /// The process-wide registry, created on first use.
    static HttpHandlerFactory& getInstance();

    /// Registers Handler under key; false (and nothing changed) when key is taken.
    template <typename Handler>
    bool registerHandler(const std::string& key) {
        return creators.emplace(key, &createInstance<Handler>).second;
    }
    /// A new Handler, seen through its HttpHandler base.
    template <typename Handler>
    static std::unique_ptr<HttpHandler> createInstance() {
        return std::make_unique<Handler>();
    }
    /// One new handler of every registered kind, in ascending order of their names.
    std::vector<std::shared_ptr<HttpHandler>> createHandlers() const;

private:
    HttpHandlerFactory() = default;

    std::map<std::string, Creator> creators;
};

}  // namespace quenmark::http
