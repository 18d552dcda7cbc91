/*
 * Makes self-signed test certificates and runs a loopback TLS server on its own thread.
 * Certificates come from signing a fresh or reused key, and they are handed out as PEM strings
 * plus a fingerprint. FakeReceiver parses those strings back inside its thread to build the server
 * context. The constructor opens the listener and starts the thread, which takes one connection at
 * a time, reads one HTTP request, records it under the mutex and answers through the plain or raw
 * handler. The destructor sets the stop flag and joins the thread.
 */
#include "tests/net/support/TlsTestPeers.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <stdexcept>

#include "net/TlsIdentity.h"

namespace oru::test {
namespace {

struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(X509* certificate) const { X509_free(certificate); }
    void operator()(BIO* bio) const { BIO_free(bio); }
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// Runs the given PEM writer into a memory BIO and copies the buffer out; the void* signature lets
// keys and certificates share one routine.
std::string PemOf(int (*write)(BIO*, const void*), const void* object) {
    Owned<BIO> memory(BIO_new(BIO_s_mem()));
    if (write(memory.get(), object) != 1) {
        throw std::runtime_error("PEM write failed");
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(memory.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// No cipher and no passphrase, so the key PEM is unencrypted.
int WriteKey(BIO* bio, const void* key) {
    return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(const_cast<void*>(key)), nullptr,
                                    nullptr, 0, nullptr, nullptr);
}

int WriteCertificate(BIO* bio, const void* certificate) {
    return PEM_write_bio_X509(bio, static_cast<X509*>(const_cast<void*>(certificate)));
}

// An empty pointer comes back when the text holds no readable key.
Owned<EVP_PKEY> ReadKey(const std::string& pem) {
    Owned<BIO> memory(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Owned<EVP_PKEY>(PEM_read_bio_PrivateKey(memory.get(), nullptr, nullptr, nullptr));
}

Owned<X509> ReadCertificate(const std::string& pem) {
    Owned<BIO> memory(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Owned<X509>(PEM_read_bio_X509(memory.get(), nullptr, nullptr, nullptr));
}

TestCertificate Certify(EVP_PKEY* key, std::chrono::seconds notBefore,
                        std::chrono::seconds notAfter, const std::string& commonName) {
    Owned<X509> certificate(X509_new());
    // The version field counts from zero, so 2 makes an X.509 v3 certificate.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 7);
    // Offsets are from the current time, so a negative notBefore starts validity in the past; the
    // defaults of -1 h and +1 h give a two-hour window around the call.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), static_cast<long>(notBefore.count()));
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), static_cast<long>(notAfter.count()));
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    // The issuer is the subject's own name and the signature below uses the same key, which makes
    // the certificate self-signed.
    X509_set_issuer_name(certificate.get(), name);
    if (X509_sign(certificate.get(), key, EVP_sha256()) <= 0) {
        throw std::runtime_error("test certificate signing failed");
    }
    // The fingerprint is taken from the signed certificate.
    return TestCertificate{PemOf(WriteKey, key), PemOf(WriteCertificate, certificate.get()),
                           CertificateFingerprint(certificate.get())};
}

// Reads one HTTP request: the header block, then as many body bytes as Content-Length says.
std::string ReadRequest(SSL* ssl) {
    std::string text;
    std::array<char, 4096> buffer{};
    // npos means the blank line ending the headers has not been seen; after that, wanted is the
    // total length to read.
    std::size_t wanted = std::string::npos;
    while (wanted == std::string::npos || text.size() < wanted) {
        const int got = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
        // A close or error ends the request with what has arrived, which may be shorter than
        // wanted.
        if (got <= 0) {
            break;
        }
        text.append(buffer.data(), static_cast<std::size_t>(got));
        // Searching the whole text each time finds a blank line that was split across two reads.
        const auto end = text.find("\r\n\r\n");
        if (wanted == std::string::npos && end != std::string::npos) {
            std::size_t length = 0;
            const auto at = text.find("Content-Length: ");
            // Only a Content-Length inside the header block counts, matched case-sensitively with
            // one space: headers ending at index 100 with "Content-Length: 5" give wanted = 100 +
            // 4 + 5 = 109.
            if (at != std::string::npos && at < end) {
                length = std::stoul(text.substr(at + 16));
            }
            wanted = end + 4 + length;
        }
    }
    return text;
}

}  // namespace

TestCertificate MakeCertificate(std::chrono::seconds notBefore, std::chrono::seconds notAfter,
                                const std::string& commonName) {
    // Each call makes its own P-256 key.
    Owned<EVP_PKEY> key(EVP_EC_gen("prime256v1"));
    return Certify(key.get(), notBefore, notAfter, commonName);
}

TestCertificate ReissueCertificate(const TestCertificate& original, std::chrono::seconds notBefore,
                                   std::chrono::seconds notAfter) {
    auto key = ReadKey(original.keyPem);
    // Keeps the original key but always uses a fixed common name in place of the original one.
    return Certify(key.get(), notBefore, notAfter, "Reissued Receiver");
}

FakeReceiver::FakeReceiver(TestCertificate certificate, Handler handler)
    : certificate_(std::move(certificate)), handler_(std::move(handler)) {
    // Port 0 lets the system pick a free port, read back below so tests know where to connect.
    auto listener = platform::ListenTcp("127.0.0.1", 0, 8);
    if (!listener) {
        throw std::runtime_error("fake receiver cannot listen");
    }
    listener_ = std::move(*listener);
    port_ = platform::LocalPort(listener_);
    // The thread starts last because Serve reads listener_, port_ and the certificate set above.
    thread_ = std::thread([this] { Serve(); });
}

FakeReceiver::FakeReceiver(TestCertificate certificate, RawHandler handler)
    : FakeReceiver(std::move(certificate), Handler()) {
    // The thread reads rawHandler_ only after a connection arrives; set it before any can.
    std::lock_guard guard(mutex_);
    rawHandler_ = std::move(handler);
}

FakeReceiver::~FakeReceiver() {
    // Serve checks the flag only between accept waits, so the join waits out one wait of up to 50
    // ms and any connection being served.
    stopping_.store(true);
    thread_.join();
}

std::vector<ReceivedRequest> FakeReceiver::requests() const {
    std::lock_guard guard(mutex_);
    // Returns a copy taken under the lock, so the test can read while the thread appends.
    return requests_;
}

void FakeReceiver::Serve() {
    Owned<SSL_CTX> context(SSL_CTX_new(TLS_server_method()));
    auto key = ReadKey(certificate_.keyPem);
    auto certificate = ReadCertificate(certificate_.certificatePem);
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_use_certificate(context.get(), certificate.get());
    SSL_CTX_use_PrivateKey(context.get(), key.get());
    // Asks for a client certificate and approves any chain presented. Without
    // SSL_VERIFY_FAIL_IF_NO_PEER_CERT a client that sends none is also accepted, which gives the
    // empty fingerprint below.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    while (!stopping_.load()) {
        // The short wait lets the stop flag be checked often; an empty result just loops.
        auto client = platform::AcceptTcp(listener_, std::chrono::milliseconds(50),
                                          std::chrono::milliseconds(5000));
        if (!client) {
            continue;
        }
        // Counted before the handshake, so connections() includes those whose handshake fails.
        ++connections_;
        Owned<SSL> ssl(SSL_new(context.get()));
        SSL_set_fd(ssl.get(), client->native());
        // A failed handshake drops the connection without recording a request.
        if (SSL_accept(ssl.get()) != 1) {
            ERR_clear_error();
            continue;
        }
        ReceivedRequest request;
        request.text = ReadRequest(ssl.get());
        // The get1 call returns a new reference, so Owned frees it here.
        Owned<X509> peer(SSL_get1_peer_certificate(ssl.get()));
        request.clientFingerprint = peer ? CertificateFingerprint(peer.get()) : std::string();
        RawHandler raw;
        {
            std::lock_guard guard(mutex_);
            requests_.push_back(request);
            // The raw handler is copied under the lock, so the call itself runs without holding
            // it.
            raw = rawHandler_;
        }
        if (raw) {
            raw(ssl.get(), request);
        } else {
            // On the plain path the whole answer is written, stopping at the first failed write.
            const std::string answer = handler_(request);
            std::string_view rest(answer);
            while (!rest.empty()) {
                const int written =
                    SSL_write(ssl.get(), rest.data(), static_cast<int>(rest.size()));
                if (written <= 0) {
                    break;
                }
                rest.remove_prefix(static_cast<std::size_t>(written));
            }
        }
        // The close alert is sent after either handler; the accepted socket closes when client
        // leaves scope, after ssl is freed.
        SSL_shutdown(ssl.get());
        ERR_clear_error();
    }
}

std::string HttpAnswer(int status, const std::string& body) {
    // The reason phrase is always "X" and there is no Content-Length, so a client reads the body
    // until the close.
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n\r\n" +
           body;
}

}  // namespace oru::test
