/*
 * Drives one client-side TLS connection over loopback for camera tests, using OpenSSL directly.
 * The constructor builds a client context from the test certificate, then connects and runs the
 * handshake; any failure leaves ssl_ null. Send, Read and WaitClosed all check ssl_, so on a link
 * that never connected they report failure or return nothing instead of calling OpenSSL. Each
 * failing OpenSSL call is followed by ERR_clear_error, so a stale error on this thread's queue
 * cannot affect a later call.
 */
#include "tests/camera/support/PhoneLink.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace oru::test {
namespace {

constexpr std::chrono::seconds kConnectTimeout{3};
constexpr const char* kLoopback = "127.0.0.1";

// Lets one unique_ptr alias free each of the three OpenSSL types with its own release function.
struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(X509* certificate) const { X509_free(certificate); }
    void operator()(BIO* bio) const { BIO_free(bio); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// Parses the PEM key and certificate from memory and installs them as the client's identity. The
// Owned wrappers release the parsed copies when the function returns; the context holds its own
// references through the OpenSSL use calls. Any failed step throws, so a fixture never builds a
// link with an unusable certificate.
std::shared_ptr<ssl_ctx_st> ClientContext(const TestCertificate& certificate) {
    std::shared_ptr<ssl_ctx_st> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    Owned<BIO> keyPem(
        BIO_new_mem_buf(certificate.keyPem.data(), static_cast<int>(certificate.keyPem.size())));
    Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(keyPem.get(), nullptr, nullptr, nullptr));
    Owned<BIO> certificatePem(BIO_new_mem_buf(certificate.certificatePem.data(),
                                              static_cast<int>(certificate.certificatePem.size())));
    Owned<X509> x509(PEM_read_bio_X509(certificatePem.get(), nullptr, nullptr, nullptr));
    if (!context || !key || !x509 || SSL_CTX_use_certificate(context.get(), x509.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1) {
        throw std::runtime_error("test phone certificate unusable");
    }
    return context;
}

}  // namespace

PhoneLink::PhoneLink(const TestCertificate& certificate, std::uint16_t port,
                     std::chrono::milliseconds readTimeout)
    : context_(ClientContext(certificate)) {
    platform::TcpConnection tcp =
        platform::ConnectTcp(kLoopback, port, kConnectTimeout, readTimeout);
    // A refused or timed-out TCP connect leaves ssl_ null, so connected() reports false rather
    // than the constructor throwing.
    if (tcp.status != platform::ConnectStatus::Connected) {
        return;
    }
    socket_ = std::move(tcp.socket);
    ssl_st* ssl = SSL_new(context_.get());
    // The read time-out set on the socket also bounds SSL_connect, because the handshake reads
    // through the same descriptor.
    if (ssl == nullptr || SSL_set_fd(ssl, socket_.native()) != 1 || SSL_connect(ssl) != 1) {
        // SSL_free accepts null, so this line serves both when SSL_new failed and when a later
        // step failed.
        SSL_free(ssl);
        ERR_clear_error();
        return;
    }
    ssl_ = ssl;
}

PhoneLink::~PhoneLink() {
    SSL_free(ssl_);
}

bool PhoneLink::Send(const LinkBytes& bytes) {
    std::size_t done = 0;
    // Loops until every byte has been accepted, adding the count each SSL_write reports. An empty
    // buffer on a connected link returns true without writing anything.
    while (ssl_ != nullptr && done < bytes.size()) {
        const int written =
            SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
        if (written <= 0) {
            ERR_clear_error();
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return ssl_ != nullptr;
}

std::string PhoneLink::Read(std::size_t count) {
    std::string out;
    std::array<char, 4096> buffer{};
    while (ssl_ != nullptr && out.size() < count) {
        // Asks for no more than the bytes still missing, capped by the 4096-byte buffer, so a
        // reply is never read past `count`; Read(4) makes reads of at most 4 bytes.
        const int got = SSL_read(ssl_, buffer.data(),
                                 static_cast<int>(std::min(buffer.size(), count - out.size())));
        if (got <= 0) {
            ERR_clear_error();
            break;
        }
        out.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return out;
}

bool PhoneLink::WaitClosed() {
    std::array<char, 4096> buffer{};
    while (ssl_ != nullptr) {
        // Data that arrives before the close is read and thrown away, so pending frames from the
        // Host do not hide its close.
        const int got = SSL_read(ssl_, buffer.data(), static_cast<int>(buffer.size()));
        if (got > 0) {
            continue;
        }
        const int error = SSL_get_error(ssl_, got);
        ERR_clear_error();
        // A read time-out shows as "try again"; anything else is the Host's end of the link.
        return error != SSL_ERROR_WANT_READ;
    }
    // Reached only when the link never connected.
    return false;
}

}  // namespace oru::test
