#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Socket.h"

struct ssl_st;

// TLS peers for tests: certificates made to order and a receiver that answers on loopback.
namespace oru::test {

struct TestCertificate {
    std::string keyPem;
    std::string certificatePem;
    std::string fingerprint;  // SHA-256 of the DER SubjectPublicKeyInfo, lower-case hex
};

// A self-signed P-256 certificate valid from now + notBefore to now + notAfter.
TestCertificate MakeCertificate(std::chrono::seconds notBefore = std::chrono::hours(-1),
                                std::chrono::seconds notAfter = std::chrono::hours(1),
                                const std::string& commonName = "Test Receiver");

// The same key under a new certificate (for "re-issued certificate keeps its fingerprint").
TestCertificate ReissueCertificate(const TestCertificate& original, std::chrono::seconds notBefore,
                                   std::chrono::seconds notAfter);

// One accepted connection as the receiver sees it.
struct ReceivedRequest {
    std::string text;               // the request as read (headers and Content-Length body)
    std::string clientFingerprint;  // "" when the client presented no certificate
};

// A TLS receiver on 127.0.0.1 (a free port) that serves one connection at a time: it asks
// for a client certificate (accepting any), reads one HTTP request (headers, then the body
// by Content-Length) and hands it to the handler, whose answer it writes before closing.
// A handler may instead take over the raw connection (RawHandler) to stall, trickle or
// close early. Stops and joins its thread in the destructor.
class FakeReceiver {
  public:
    using Handler = std::function<std::string(const ReceivedRequest& request)>;
    // Gets the TLS connection after the handshake; writes or stalls as it likes.
    using RawHandler = std::function<void(ssl_st* ssl, const ReceivedRequest& request)>;

    FakeReceiver(TestCertificate certificate, Handler handler);
    FakeReceiver(TestCertificate certificate, RawHandler handler);
    ~FakeReceiver();
    FakeReceiver(const FakeReceiver&) = delete;
    FakeReceiver& operator=(const FakeReceiver&) = delete;

    std::uint16_t port() const { return port_; }
    const TestCertificate& certificate() const { return certificate_; }
    std::vector<ReceivedRequest> requests() const;
    int connections() const { return connections_.load(); }

  private:
    void Serve();

    TestCertificate certificate_;
    Handler handler_;
    RawHandler rawHandler_;
    platform::Socket listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<ReceivedRequest> requests_;
    std::thread thread_;
};

// "HTTP/1.1 <status> X\r\nContent-Type: application/json\r\n\r\n<body>"
std::string HttpAnswer(int status, const std::string& body);

}  // namespace oru::test
