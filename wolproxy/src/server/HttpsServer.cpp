#include "wolproxy/include/server/HttpsServer.hpp"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/boost/IOServicePool.hpp"
#include "common/openssl/CertManager.hpp"
#include "common/openssl/OpenSslTypes.hpp"
#include "common/platform/FileContent.hpp"
#include "common/transport/SSLTransport.hpp"
#include "wolproxy/include/appcontext/AppContextOrvoWolProxy.hpp"
#include "wolproxy/include/appcontext/FileSystemOperations.hpp"
#include "wolproxy/include/http/HttpProcessorWOLProxy.hpp"
#include "wolproxy/include/server/Connection.hpp"

namespace quenmark::http {

namespace {

log4cplus::Logger& logger() {
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("HttpsServer");
    return instance;
}

using boost::system::error_code;
using pelorvowebservices::AppContextOrvoWolProxy;

// How long the accept loop waits after running out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
// How long stop waits for the acceptor's own thread to run the cancel.
constexpr std::chrono::seconds kCancelWait{2};

// Ends the line that reports a failure after which the accept loop tries again.
std::string retryText() {
    return " Retrying every " + std::to_string(kAcceptRetryDelay.count()) + " ms until a client is accepted.";
}

boost::asio::ssl::context makeTlsContext() {
    boost::asio::ssl::context context(boost::asio::ssl::context::tls);
    SSL_CTX_set_options(context.native_handle(), SSL_OP_NO_COMPRESSION);
    return context;
}

void throwOnError(const error_code& ec, const char* what) {
    if (ec) {
        throw boost::system::system_error(ec, what);
    }
}

bool isOneOf(const error_code& ec, std::initializer_list<int> errnoValues) {
    if (ec.category() != boost::system::system_category()) {
        return false;
    }
    return std::find(errnoValues.begin(), errnoValues.end(), ec.value()) != errnoValues.end();
}

// Errors that the system reports on the listening socket but that belong to
// the one connection being accepted (it failed, or a firewall rule refused
// it): the next client is not affected.
bool isConnectionAcceptError(const error_code& ec) {
    return isOneOf(ec, {ENETDOWN, EPROTO, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH, EPERM,
                        ECONNABORTED});
}

// The process or the system is short of descriptors or memory: a later accept may well succeed.
bool isResourceAcceptError(const error_code& ec) { return isOneOf(ec, {EMFILE, ENFILE, ENOBUFS, ENOMEM}); }

const char* enabledText(bool enabled) { return enabled ? "enabled" : "disabled"; }

// The security level of a connection of context once its transport has applied
// cipherList (an "@SECLEVEL=n" in it sets one; an empty list keeps the context's).
int connectionSecurityLevel(SSL_CTX* context, const std::string& cipherList) {
    const certificate::SslPtr connection(SSL_new(context));
    if (!connection) {
        ERR_clear_error();
        return SSL_CTX_get_security_level(context);
    }
    if (!cipherList.empty()) {
        SSL_set_cipher_list(connection.get(), cipherList.c_str());
        ERR_clear_error();
    }
    return SSL_get_security_level(connection.get());
}

// The soft limit of open files; RLIM_INFINITY when it cannot be read.
std::uint64_t descriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return RLIM_INFINITY;
    }
    return limit.rlim_cur;
}

}  // namespace

bool stripUtf8Bom(std::string& text) {
    if (text.size() < 3) {
        return false;
    }
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text.erase(0, 3);
    }
    return true;
}

HttpsServer::HttpsServer(boost::asio::io_context& ioIn, std::uint16_t portIn, const std::string& certFile,
                         const std::string& keyFile, const std::string& chainFile, boostutils::IOServicePool* poolIn)
    : pool(poolIn),
      io(ioIn),
      acceptor(ioIn),
      sslContext(makeTlsContext()),
      port(portIn),
      retryTimer(ioIn),
      // The limit is raised at start, before the server is made.
      connectionBound(openConnectionBound(descriptorLimit())) {
    openListener(portIn);
    const auto config = AppContextOrvoWolProxy::instance().getServerConfig();
    if (!config) {
        throw std::runtime_error("Could not get server config!");
    }
    configureTls(*config);
    port = acceptor.local_endpoint().port();
    loadCertificate(certFile, keyFile, chainFile, config->getCipher());
    LOG4CPLUS_DEBUG(logger(), "At most " << connectionBound.most << " connections open at once; from "
                                         << (connectionBound.most + 1) / 2 << " on, " << connectionBound.perClient
                                         << " per client");
}

ClientShares::Bound HttpsServer::openConnectionBound(const std::uint64_t descriptorLimit) noexcept {
    const std::uint64_t room = descriptorLimit > kReservedDescriptors ? descriptorLimit - kReservedDescriptors : 1;
    const auto most = static_cast<unsigned>(std::min<std::uint64_t>(kMaxOpenConnections, room));
    return {most, std::max(kMinOpenConnectionsPerClient, most / 64)};
}

HttpsServer::~HttpsServer() = default;

void HttpsServer::openListener(std::uint16_t requestedPort) {
    // [::] with IPV6_V6ONLY off takes IPv4 clients too, as IPv4-mapped addresses.
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v6::any(), requestedPort);
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    throwOnError(ec, "open");
    acceptor.set_option(boost::asio::ip::v6_only(false), ec);
    throwOnError(ec, "open");
    // On Linux this only lets the service restart while old connections sit in
    // TIME_WAIT; a second listener on the port is still refused by bind.
    acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
    throwOnError(ec, "open");
    acceptor.bind(endpoint, ec);
    throwOnError(ec, "bind");
    acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    throwOnError(ec, "listen");
}

void HttpsServer::configureTls(const data::wolproxy::ServerConfig& config) {
    SSL_CTX* const context = sslContext.native_handle();
    SSL_CTX_set_options(context, SSL_OP_ALL | SSL_OP_NO_SSLv3 | (config.isTLSv1Enabled() ? 0 : SSL_OP_NO_TLSv1) |
                                     (config.isTLSv1_1Enabled() ? 0 : SSL_OP_NO_TLSv1_1) |
                                     (config.isTLSv1_2Enabled() ? 0 : SSL_OP_NO_TLSv1_2) |
                                     (config.isTLSv1_3Enabled() ? 0 : SSL_OP_NO_TLSv1_3));
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
    LOG4CPLUS_INFO(logger(), "TLS 1.0  " << enabledText(config.isTLSv1Enabled()));
    LOG4CPLUS_INFO(logger(), "TLS 1.1  " << enabledText(config.isTLSv1_1Enabled()));
    LOG4CPLUS_INFO(logger(), "TLS 1.2  " << enabledText(config.isTLSv1_2Enabled()));
    LOG4CPLUS_INFO(logger(), "TLS 1.3  " << enabledText(config.isTLSv1_3Enabled()));
}

void HttpsServer::loadCertificate(const std::string& certFile, const std::string& keyFile, const std::string& chainFile,
                                  const std::string& cipherList) {
    std::optional<std::string> chain;
    try {
        const std::string certificateText = loadFileStripBom(certFile);
        if (!chainFile.empty() && pelorvowebservices::fileExists(chainFile)) {
            chain = loadFileStripBom(chainFile);
        }
        // The certificate file may hold the intermediates after the server's
        // certificate (a full chain), so it is read as a chain too.
        sslContext.use_certificate_chain(
            boost::asio::buffer(certificate::CertManager::servedCertificates(certificateText, chain)));
        const std::string key = loadFileStripBom(keyFile);
        sslContext.use_private_key(boost::asio::buffer(key), boost::asio::ssl::context::pem);
        // Every handshake checks the set at its connection's level and fails
        // on a certificate below it; such a set stops the start instead.
        const int level = connectionSecurityLevel(sslContext.native_handle(), cipherList);
        if (const auto refusal = certificate::CertManager::serveRefusal(certificateText, chain, key, level)) {
            throw std::runtime_error("security level " + std::to_string(level) + ": " + refusal->reason);
        }
    } catch (const std::exception& e) {
        const std::string text = "Exception '" + std::string(e.what()) + "' using cert file: '" + certFile +
                                 "' and using key file: '" + keyFile + "'";
        LOG4CPLUS_FATAL(logger(), text);
        throw std::runtime_error(text);
    }
    LOG4CPLUS_TRACE(logger(), "Using certificate file '" << certFile << "'");
    if (chain) {
        LOG4CPLUS_TRACE(logger(), "Using certificate chain file '" << chainFile << "'");
    }
    LOG4CPLUS_TRACE(logger(), "Using certificate key file '" << keyFile << "'");
}

std::string HttpsServer::loadFileStripBom(const std::string& path) {
    // A folder or a FIFO is a file that cannot be opened (a FIFO would block the start).
    const int notRegular = platform::checkRegularFile(path);
    std::ifstream file;
    if (notRegular == 0) {
        file.open(path);
    }
    file.seekg(0, std::ios::end);
    const std::streampos size = file.tellg();
    file.seekg(0, std::ios::beg);
    if (size == std::streampos(-1)) {
        const int error = notRegular != 0 ? notRegular : errno;
        LOG4CPLUS_ERROR(logger(), "Filesize returned -1 for file '" << path << "'. Last error was: '"
                                                                    << std::generic_category().message(error) << "'");
        return std::string();
    }
    std::string text;
    text.reserve(static_cast<std::size_t>(size));
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    stripUtf8Bom(text);
    return text;
}

// Accepting

void HttpsServer::start() {
    boost::asio::post(io, [self = shared_from_this()] { self->start_accept(); });
}

void HttpsServer::stop() { cancelAccept(); }

void HttpsServer::cancelAccept() {
    // The acceptor belongs to its context's thread: cancelling it from another
    // thread would race with the reactor. Waiting for it means that no client
    // is taken on once stop has returned, so closing all connections after
    // stop reaches every one of them.
    if (io.get_executor().running_in_this_thread()) {
        cancelOnOwnThread();
        return;
    }
    auto cancelled = std::make_shared<std::promise<void>>();
    auto done = cancelled->get_future();
    boost::asio::post(io, [self = shared_from_this(), cancelled] {
        self->cancelOnOwnThread();
        cancelled->set_value();
    });
    if (done.wait_for(kCancelWait) != std::future_status::ready) {
        LOG4CPLUS_WARN(logger(), "The accept loop did not stop within " << kCancelWait.count()
                                                                        << " s; clients may still be taken on.");
    }
}

void HttpsServer::cancelOnOwnThread() {
    stopped = true;
    retryTimer.cancel();
    error_code ec;
    acceptor.cancel(ec);
    if (ec) {
        LOG4CPLUS_ERROR(logger(), "Cannot cancel the pending accept: '" << ec.message() << "'");
    }
}

void HttpsServer::start_accept() {
    if (stopped) {
        return;
    }
    try {
        const auto config = AppContextOrvoWolProxy::instance().getServerConfig();
        if (!config) {
            LOG4CPLUS_FATAL(logger(), "Could not get server config! Stop accepting!");
            return;
        }
        // A TLS handshake keeps its thread busy for milliseconds: each goes to the context with the fewest in
        // flight, never to the acceptor's own, so that accepts do not wait behind one.
        auto [context, claim] = pool->claimLeastBusy(&io);
        auto transport =
            std::make_shared<transport::SSLTransport>(context, sslContext, true, nullptr, config->getCipher());
        auto processor = std::make_shared<HttpProcessorWOLProxy>();
        auto connection = std::make_shared<transport::Connection>(
            transport, config->useHttpReadLimits(), config->getMaxHeaderSize(), config->getMaxPayloadSize(), processor);
        connection->init();
        connection->holdWhileHandshaking(std::move(claim));
        acceptor.async_accept(transport->socket(), [self = shared_from_this(), connection](const error_code& ec) {
            self->handle_accept(connection, ec);
        });
    } catch (const std::exception& e) {
        if (retryAccept()) {
            LOG4CPLUS_ERROR(logger(), "Caught Exception ' " << e.what() << "'!" << retryText());
        }
    } catch (...) {
        if (retryAccept()) {
            LOG4CPLUS_ERROR(logger(), "Caught Exception!" << retryText());
        }
    }
}

void HttpsServer::handle_accept(std::shared_ptr<transport::Connection> connection, const error_code& ec) {
    if (!ec) {
        retrying = false;
        // Else the connection is dropped, which closes its socket.
        if (!stopped) {
            admit(connection);
        }
        start_accept();
        return;
    }
    if (ec == boost::asio::error::operation_aborted) {
        return;  // stop
    }
    if (isConnectionAcceptError(ec)) {
        retrying = false;
        LOG4CPLUS_WARN(logger(),
                       "Handle_accept error. Error was: '" << ec.message() << "'. Accepting the next client.");
        start_accept();
        return;
    }
    if (isResourceAcceptError(ec)) {
        if (retryAccept()) {
            LOG4CPLUS_WARN(logger(), "Handle_accept error. Error was: '" << ec.message() << "'." << retryText());
        }
        return;
    }
    LOG4CPLUS_FATAL(logger(), "Handle_accept error. Error was: '" << ec.message() << "'. Stop accepting!");
}

// Starts the connection's handshake when the bounds of open connections and
// of handshakes leave room for it; else the caller drops the connection,
// which closes it before any TLS work.
void HttpsServer::admit(const std::shared_ptr<transport::Connection>& connection) {
    connection->initEndpoint();
    // An address that cannot be read (the client has already reset the connection) parses as 0.0.0.0.
    error_code ignored;
    const auto client = ClientShares::clientOf(boost::asio::ip::make_address(connection->getRemoteIp(), ignored));
    auto taken = shares.take(client, connectionBound, handshakeBound);
    if (taken.refusal) {
        logRefusal(*connection, client, *taken.refusal);
        return;
    }
    connection->holdPlace(std::move(taken.place));
    startConnection(connection);
}

void HttpsServer::startConnection(const std::shared_ptr<transport::Connection>& connection) {
    LOG4CPLUS_TRACE(logger(), "Accepted connection from client '" << connection->getRemoteIp() << ":"
                                                                  << connection->getRemotePort() << "' from country '"
                                                                  << connection->getCountry() << "'");
    // Listed before its handshake starts, so that a handshake that fails at
    // once cannot remove it before it is listed.
    AppContextOrvoWolProxy::instance().addConnection(connection);
    connection->postStartTransport({});
}

void HttpsServer::logRefusal(const transport::Connection& connection, const boost::asio::ip::address& client,
                             const ClientShares::Refusal& refusal) const {
    const bool handshakes = refusal.count == ClientShares::Count::Handshakes;
    const ClientShares::Bound& bound = handshakes ? handshakeBound : connectionBound;
    const std::string what = handshakes ? "Too many TLS handshakes in progress" : "Too many open connections";
    const std::string port = std::to_string(connection.getRemotePort());
    std::string text;
    std::string rest;
    if (refusal.overall) {
        text = what + " (" + std::to_string(bound.most) + "): closing the connection from client '" +
               connection.getRemoteIp() + ":" + port + "'";
        rest = ", and every new one until there is room.";
    } else {
        text = what + " from client '" + client.to_string() + "' (" + std::to_string(bound.perClient) +
               " per client while " + std::to_string((bound.most + 1) / 2) + " or more are " +
               (handshakes ? "in progress" : "open") + "): closing its connection from port " + port;
        rest = ", and every new one while it has that many.";
    }
    // Once per episode: a flood, from many addresses or from one, would write a warning for every connection.
    if (refusal.first) {
        LOG4CPLUS_WARN(logger(), text << rest);
    } else {
        LOG4CPLUS_DEBUG(logger(), text << ".");
    }
}

bool HttpsServer::retryAccept() {
    retryTimer.expires_after(kAcceptRetryDelay);
    retryTimer.async_wait([self = shared_from_this()](const error_code& ec) {
        if (!ec) {
            self->start_accept();
        }
    });
    // The failure is reported once until a client is accepted again, not at every retry.
    return !std::exchange(retrying, true);
}

}  // namespace quenmark::http
