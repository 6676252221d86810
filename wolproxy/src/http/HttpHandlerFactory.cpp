#include "wolproxy/include/http/HttpHandlerFactory.hpp"

#include "wolproxy/include/http/HttpHandlerStatus.hpp"
#include "wolproxy/include/http/HttpHandlerWOL.hpp"

namespace quenmark::http {

// The handlers register themselves from static initialisers in their own
// sources, which nothing else refers to. Naming their flags here makes the
// linker keep those sources wherever the factory is linked.
extern const bool* const kSelfRegisteredHandlers[];
const bool* const kSelfRegisteredHandlers[] = {&HttpHandlerStatus::registered, &wol::HttpHandlerWOL::registered};

HttpHandlerFactory& HttpHandlerFactory::getInstance() {
    static HttpHandlerFactory instance;
    return instance;
}

std::vector<std::shared_ptr<HttpHandler>> HttpHandlerFactory::createHandlers() const {
    std::vector<std::shared_ptr<HttpHandler>> handlers;
    for (const auto& [name, create] : creators) {
        if (std::shared_ptr<HttpHandler> handler = create()) {
            handlers.push_back(std::move(handler));
        }
    }
    return handlers;
}

}  // namespace quenmark::http
