/*
 * Acts as a TLS client to a loopback server for tests. The constructor builds one client context,
 * which holds a client certificate only when one is given. Each exchange opens a fresh TCP
 * connection, does a handshake and writes each request piece with its own SSL_write call. It can
 * then send a close alert, and it reads until the server stops. A failed connect or handshake
 * throws nothing: it comes back as an exchange with connected false and an empty answer.
 */
#include "tests/net/support/ReceiverTlsClient.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <array>
#include <stdexcept>

#include "platform/Socket.h"

namespace oru::test {
namespace {

// Bounds only the TCP connect; the caller's timeout reaches ConnectTcp as a separate argument.
constexpr std::chrono::seconds kConnectTimeout{3};

// One deleter for each OpenSSL type owned here, chosen by overload, so each Owned<T> is freed by
// its matching free function.
struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(X509* certificate) const { X509_free(certificate); }
    void operator()(BIO* bio) const { BIO_free(bio); }
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// Parses the key and certificate PEM text from memory and installs both in the context; a failed
// parse leaves its owner empty, which the check below turns into an exception.
void UseCertificate(SSL_CTX* context, const TestCertificate& certificate) {
    Owned<BIO> keyPem(
        BIO_new_mem_buf(certificate.keyPem.data(), static_cast<int>(certificate.keyPem.size())));
    Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(keyPem.get(), nullptr, nullptr, nullptr));
    Owned<BIO> certificatePem(BIO_new_mem_buf(certificate.certificatePem.data(),
                                              static_cast<int>(certificate.certificatePem.size())));
    Owned<X509> x509(PEM_read_bio_X509(certificatePem.get(), nullptr, nullptr, nullptr));
    if (!key || !x509 || SSL_CTX_use_certificate(context, x509.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context, key.get()) != 1) {
        throw std::runtime_error("test receiver certificate unusable");
    }
}

// Loops until every byte is taken, moving past each accepted count; a return of zero or less stops
// with false.
bool WriteAll(SSL* ssl, std::string_view bytes) {
    while (!bytes.empty()) {
        const int written = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

ReceiverTlsClient::ReceiverTlsClient(std::optional<TestCertificate> certificate)
    : context_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free) {
    if (!context_) {
        throw std::runtime_error("test receiver has no TLS context");
    }
    // Handshakes below TLS 1.2 are refused.
    SSL_CTX_set_min_proto_version(context_.get(), TLS1_2_VERSION);
    if (certificate) {
        UseCertificate(context_.get(), *certificate);
    }
}

ReceiverTlsClient::~ReceiverTlsClient() = default;

ControlExchange ReceiverTlsClient::Exchange(std::uint16_t port, std::string_view request,
                                            RequestEnd end,
                                            std::chrono::milliseconds timeout) const {
    // The single request becomes a one-element list so both entry points share Send.
    return Send(port, {request}, end, timeout);
}

ControlExchange ReceiverTlsClient::ExchangeInRecords(std::uint16_t port,
                                                     const std::vector<std::string>& records,
                                                     std::chrono::milliseconds timeout) const {
    // Views point into the caller's strings, which outlive the call; record-wise requests always
    // keep the sending side open.
    return Send(port, std::vector<std::string_view>(records.begin(), records.end()),
                RequestEnd::KeepOpen, timeout);
}

ControlExchange ReceiverTlsClient::Send(std::uint16_t port,
                                        const std::vector<std::string_view>& records,
                                        RequestEnd end, std::chrono::milliseconds timeout) const {
    ControlExchange exchange;
    platform::TcpConnection tcp = platform::ConnectTcp("127.0.0.1", port, kConnectTimeout, timeout);
    // A refused or timed-out connect returns the default exchange: connected false, answer empty.
    if (tcp.status != platform::ConnectStatus::Connected) {
        return exchange;
    }
    Owned<SSL> ssl(SSL_new(context_.get()));
    // The ssl is declared after tcp, so it is freed before the socket closes; on failure the
    // OpenSSL error queue is cleared so it does not show up in later calls on this thread.
    if (!ssl || SSL_set_fd(ssl.get(), tcp.socket.native()) != 1 || SSL_connect(ssl.get()) != 1) {
        ERR_clear_error();
        return exchange;
    }
    exchange.connected = true;
    bool written = true;
    for (const std::string_view record : records) {
        // After one failed record the && skips the rest, but the answer is still read.
        written = written && WriteAll(ssl.get(), record);
    }
    // The close alert goes out only after every byte was written; the read loop below still
    // collects what the server sends afterwards.
    if (written && end == RequestEnd::CloseSending) {
        SSL_shutdown(ssl.get());
    }
    // One SSL_read returns at most one record's plaintext, which TLS caps at 16384 bytes.
    std::array<char, 16384> buffer{};
    for (;;) {
        const int got = SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
        // A clean close, a reset and a timed-out read all end the answer with whatever arrived so
        // far.
        if (got <= 0) {
            break;
        }
        exchange.answer.append(buffer.data(), static_cast<std::size_t>(got));
    }
    // Drops the errors left by the final failing read.
    ERR_clear_error();
    return exchange;
}

}  // namespace oru::test
