#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Socket.h"

// The local IPv4 network as the Host's discovery sees it: the adapters with their addresses,
// the address the routing table would use, and a UDP socket that may broadcast.
namespace oru::platform {

// IPv4 addresses are numbers in host byte order here: 192.168.1.20 is 0xC0A80114.
using Ipv4Address = std::uint32_t;

struct Ipv4Endpoint {
    Ipv4Address address = 0;
    std::uint16_t port = 0;

    bool operator==(const Ipv4Endpoint&) const = default;
};

// What kind of link an adapter is, from the kernel's hardware type.
enum class AdapterKind {
    Loopback,
    Ethernet,
    Wireless,      // IEEE 802.11
    Tunnel,        // IP-in-IP, GRE, TUN devices and WireGuard: typically a VPN
    PointToPoint,  // PPP
    Other,
};

struct AdapterAddress {
    Ipv4Address address = 0;
    int prefixLength = 0;  // on-link prefix, 0 to 32

    bool operator==(const AdapterAddress&) const = default;
};

struct NetworkAdapter {
    std::string name;  // the interface name, e.g. "wlp2s0"
    AdapterKind kind = AdapterKind::Other;
    bool up = false;  // administratively up and operational (carrier present)
    std::vector<AdapterAddress> ipv4;

    bool operator==(const NetworkAdapter&) const = default;
};

// Every adapter with its IPv4 unicast addresses, in the kernel's order (by interface index,
// addresses in the order they were added). std::nullopt when the list cannot be read.
std::optional<std::vector<NetworkAdapter>> ListNetworkAdapters();

// The local address the routing table picks for traffic to `target`: a UDP socket is
// connected there and asked for its own address; nothing is sent. std::nullopt when there
// is no route or no socket.
std::optional<Ipv4Address> RoutedLocalAddress(const Ipv4Endpoint& target);

// Dotted-decimal text and back; std::nullopt for anything but four decimal parts.
std::optional<Ipv4Address> ParseIpv4(std::string_view text);
std::string FormatIpv4(Ipv4Address address);

struct Datagram {
    std::string bytes;
    Ipv4Endpoint source;
    bool truncated = false;  // it was longer than the limit it was received with
};

// A UDP socket bound to any address and a free port, allowed to send to broadcast
// addresses, whose receives give up after a fixed time-out.
class BroadcastSocket {
  public:
    // std::nullopt when the socket cannot be created or set up.
    static std::optional<BroadcastSocket> Open(std::chrono::milliseconds receiveTimeout);

    // One datagram; false when it could not be sent.
    bool SendTo(const Ipv4Endpoint& target, std::span<const std::uint8_t> bytes) const;
    // The next datagram, at most `limit` bytes of it; std::nullopt on time-out or error.
    std::optional<Datagram> Receive(std::size_t limit) const;

    std::uint16_t port() const { return LocalPort(socket_); }

  private:
    explicit BroadcastSocket(Socket socket) : socket_(std::move(socket)) {}

    Socket socket_;
};

}  // namespace oru::platform
