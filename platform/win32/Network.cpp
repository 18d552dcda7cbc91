/*
 * Wraps Winsock and the IP Helper API for IPv4 only: listing adapters with their addresses,
 * finding the local address the routing table would use for a target, parsing and formatting
 * dotted addresses, and a UDP socket for broadcast sends and receives. Addresses and ports cross
 * this API in host byte order; SocketAddress and the ntohl/ntohs calls convert at each system
 * call. BroadcastSocket::Open sets every socket option and the bind before the socket is handed
 * out, and returns nullopt if any step fails.
 */
#include "platform/Network.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <array>
#include <limits>

#include "platform/win32/Wide.h"
#include "platform/win32/Winsock.h"

namespace oru::platform {
namespace {

using win32::AsSocket;

// Converts a host-order endpoint into the network-order structure the socket calls take.
sockaddr_in SocketAddress(const Ipv4Endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(endpoint.address);
    address.sin_port = htons(endpoint.port);
    return address;
}

// Interface types not listed here, such as other virtual adapters, all become Other.
AdapterKind KindOf(IFTYPE type) {
    switch (type) {
        case IF_TYPE_SOFTWARE_LOOPBACK:
            return AdapterKind::Loopback;
        case IF_TYPE_ETHERNET_CSMACD:
            return AdapterKind::Ethernet;
        case IF_TYPE_IEEE80211:
            return AdapterKind::Wireless;
        case IF_TYPE_TUNNEL:
            return AdapterKind::Tunnel;
        case IF_TYPE_PPP:
            return AdapterKind::PointToPoint;
        default:
            return AdapterKind::Other;
    }
}

}  // namespace

std::optional<std::vector<NetworkAdapter>> ListNetworkAdapters() {
    // AF_INET with these skip flags limits each entry to adapter details and unicast IPv4
    // addresses.
    constexpr ULONG kFlags =
        GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // The list may grow between the size query and the read; ask again then.
    std::vector<std::uint8_t> buffer(16 * 1024);
    // Starts as overflow so the loop runs at least once.
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // On overflow the call writes the needed size into size and the buffer grows to it; after four
    // overflows result is still ERROR_BUFFER_OVERFLOW and the function returns nullopt.
    for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        auto size = static_cast<ULONG>(buffer.size());
        result =
            ::GetAdaptersAddresses(AF_INET, kFlags, nullptr,
                                   reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
        if (result == ERROR_BUFFER_OVERFLOW) {
            buffer.resize(size);
        }
    }
    // No adapters is an empty list, not a failure.
    if (result == ERROR_NO_DATA) {
        return std::vector<NetworkAdapter>{};
    }
    if (result != NO_ERROR) {
        return std::nullopt;
    }
    std::vector<NetworkAdapter> adapters;
    for (auto* entry = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); entry != nullptr;
         entry = entry->Next) {
        NetworkAdapter adapter;
        // FriendlyName is wide; if Narrow cannot convert it, the ANSI AdapterName is used instead.
        // A null field reads as empty.
        adapter.name = win32::Narrow(entry->FriendlyName != nullptr ? entry->FriendlyName : L"")
                           .value_or(entry->AdapterName != nullptr ? entry->AdapterName : "");
        adapter.kind = KindOf(entry->IfType);
        adapter.up = entry->OperStatus == IfOperStatusUp;
        for (auto* unicast = entry->FirstUnicastAddress; unicast != nullptr;
             unicast = unicast->Next) {
            const SOCKADDR* raw = unicast->Address.lpSockaddr;
            // Skips entries without an address and any non-IPv4 family.
            if (raw == nullptr || raw->sa_family != AF_INET) {
                continue;
            }
            const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(raw);
            adapter.ipv4.push_back(
                {ntohl(ipv4->sin_addr.s_addr), std::min<int>(unicast->OnLinkPrefixLength, 32)});
        }
        adapters.push_back(std::move(adapter));
    }
    return adapters;
}

// Connecting a UDP socket sends nothing; it only picks a route, and getsockname then reports the
// source address chosen for it. The socket closes on return.
std::optional<Ipv4Address> RoutedLocalAddress(const Ipv4Endpoint& target) {
    const Socket socket(win32::NewSocket(SOCK_DGRAM, IPPROTO_UDP));
    if (!socket.valid()) {
        return std::nullopt;
    }
    const sockaddr_in remote = SocketAddress(target);
    sockaddr_in local{};
    int size = sizeof(local);
    if (::connect(AsSocket(socket.native()), reinterpret_cast<const sockaddr*>(&remote),
                  sizeof(remote)) != 0 ||
        ::getsockname(AsSocket(socket.native()), reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
        local.sin_family != AF_INET) {
        return std::nullopt;
    }
    return ntohl(local.sin_addr.s_addr);
}

std::optional<Ipv4Address> ParseIpv4(std::string_view text) {
    const std::string copy(text);
    in_addr address{};
    if (copy.size() != text.size() || ::inet_pton(AF_INET, copy.c_str(), &address) != 1) {
        return std::nullopt;
    }
    return ntohl(address.s_addr);
}

// Returns an empty string if conversion fails.
std::string FormatIpv4(Ipv4Address address) {
    in_addr network{};
    network.s_addr = htonl(address);
    std::array<char, INET_ADDRSTRLEN> text{};
    if (::inet_ntop(AF_INET, &network, text.data(), text.size()) == nullptr) {
        return {};
    }
    return text.data();
}

std::optional<BroadcastSocket> BroadcastSocket::Open(std::chrono::milliseconds receiveTimeout) {
    Socket socket(win32::NewSocket(SOCK_DGRAM, IPPROTO_UDP));
    const BOOL on = TRUE;
    // Clamped to at least 1 ms, because an SO_RCVTIMEO of 0 means waiting forever; a timeout of 0
    // therefore gives 1 ms.
    const auto timeout = static_cast<DWORD>(
        std::clamp<long long>(receiveTimeout.count(), 1, std::numeric_limits<DWORD>::max()));
    const sockaddr_in any = SocketAddress({});
    const SOCKET raw = AsSocket(socket.native());
    // valid() is tested first, so the option calls and bind never run on a socket that was not
    // created.
    if (!socket.valid() ||
        ::setsockopt(raw, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on),
                     sizeof(on)) != 0 ||
        ::setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                     sizeof(timeout)) != 0 ||
        ::bind(raw, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
        return std::nullopt;
    }
    return BroadcastSocket(std::move(socket));
}

bool BroadcastSocket::SendTo(const Ipv4Endpoint& target,
                             std::span<const std::uint8_t> bytes) const {
    const sockaddr_in address = SocketAddress(target);
    // sendto takes an int length; larger spans are refused instead of being cut.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return false;
    }
    const int sent =
        ::sendto(AsSocket(socket_.native()), reinterpret_cast<const char*>(bytes.data()),
                 static_cast<int>(bytes.size()), 0, reinterpret_cast<const sockaddr*>(&address),
                 sizeof(address));
    // A partial send counts as failure.
    return sent == static_cast<int>(bytes.size());
}

std::optional<Datagram> BroadcastSocket::Receive(std::size_t limit) const {
    Datagram datagram;
    // The buffer is sized to the limit up front and shrunk after a successful read.
    datagram.bytes.resize(limit);
    sockaddr_in source{};
    int size = sizeof(source);
    // A longer datagram fills the buffer and fails with WSAEMSGSIZE; its rest is gone.
    const int length =
        ::recvfrom(AsSocket(socket_.native()), datagram.bytes.data(),
                   static_cast<int>(std::min<std::size_t>(limit, std::numeric_limits<int>::max())),
                   0, reinterpret_cast<sockaddr*>(&source), &size);
    // A too-long datagram is kept cut to limit bytes with truncated set; a receive timeout, any
    // other error or a non-IPv4 sender gives nullopt.
    if (length < 0 && ::WSAGetLastError() == WSAEMSGSIZE && source.sin_family == AF_INET) {
        datagram.truncated = true;
    } else if (length < 0 || source.sin_family != AF_INET) {
        return std::nullopt;
    } else {
        datagram.bytes.resize(static_cast<std::size_t>(length));
    }
    datagram.source = {ntohl(source.sin_addr.s_addr), ntohs(source.sin_port)};
    return datagram;
}

}  // namespace oru::platform
