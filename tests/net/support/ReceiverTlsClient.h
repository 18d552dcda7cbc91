#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/net/support/TlsTestPeers.h"

struct ssl_ctx_st;

// A receiver as the Host's control server sees it: one TLS connection to loopback, one
// request, everything read until the server closes.
namespace oru::test {

// How the receiver ends its side after the request.
enum class RequestEnd {
    KeepOpen,      // sends the request and waits for the answer
    CloseSending,  // sends the request, then the TLS close alert, then waits
};

struct ControlExchange {
    bool connected = false;  // TCP connection and TLS handshake completed
    std::string answer;      // every byte until the server closed (or the read timed out)
};

class ReceiverTlsClient {
  public:
    // Presents `certificate` as its client certificate; std::nullopt presents none.
    explicit ReceiverTlsClient(std::optional<TestCertificate> certificate);
    ~ReceiverTlsClient();
    ReceiverTlsClient(const ReceiverTlsClient&) = delete;
    ReceiverTlsClient& operator=(const ReceiverTlsClient&) = delete;

    // One connection to 127.0.0.1:`port`. Reads give up after `timeout` each.
    ControlExchange Exchange(std::uint16_t port, std::string_view request,
                             RequestEnd end = RequestEnd::KeepOpen,
                             std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

    // The same with the request written as TLS records of these pieces, one record each, so
    // that the server's reads return them one at a time.
    ControlExchange ExchangeInRecords(
        std::uint16_t port, const std::vector<std::string>& records,
        std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

  private:
    ControlExchange Send(std::uint16_t port, const std::vector<std::string_view>& records,
                         RequestEnd end, std::chrono::milliseconds timeout) const;

    std::shared_ptr<ssl_ctx_st> context_;
};

}  // namespace oru::test
