#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Socket.h"
#include "tests/camera/support/LinkBytes.h"
#include "tests/net/support/TlsTestPeers.h"

struct ssl_st;
struct ssl_ctx_st;

// A phone on loopback: one TLS connection to the camera port with its own client
// certificate, raw bytes in both directions.
namespace oru::test {

class PhoneLink {
  public:
    // Connects to 127.0.0.1:`port`; each read gives up after `readTimeout`.
    PhoneLink(const TestCertificate& certificate, std::uint16_t port,
              std::chrono::milliseconds readTimeout = std::chrono::seconds(5));
    ~PhoneLink();
    PhoneLink(const PhoneLink&) = delete;
    PhoneLink& operator=(const PhoneLink&) = delete;

    // TCP connection and TLS handshake completed.
    bool connected() const { return ssl_ != nullptr; }

    bool Send(const LinkBytes& bytes);

    // Up to `count` bytes: fewer when the Host closes the link or a read times out.
    std::string Read(std::size_t count);

    // Whether the Host ends the link (close or reset) before a read times out. Bytes that
    // arrive first are skipped.
    bool WaitClosed();

  private:
    std::shared_ptr<ssl_ctx_st> context_;
    platform::Socket socket_;
    ssl_st* ssl_ = nullptr;
};

}  // namespace oru::test
