/*
 * Lists the machine's network adapters with getifaddrs. Each adapter is classified by the kernel's
 * hardware type as loopback, tunnel, wireless, point-to-point, Ethernet or other, and its IPv4
 * addresses are attached with their prefix lengths. The file also finds which local address the
 * routing table would use towards a target, and converts IPv4 text to and from numbers. It
 * provides a UDP socket that sends broadcast datagrams and receives replies. Addresses and ports
 * are kept in host byte order and converted only at the socket calls.
 */
#include "platform/Network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <bit>
#include <filesystem>
#include <memory>

namespace oru::platform {
namespace {

// GRE over IPv6; the C library's list of hardware types stops short of it.
constexpr unsigned short kHardwareIp6Gre = 823;
// A Wi-Fi adapter reports itself as Ethernet; cfg80211 gives it one of these entries.
constexpr const char* kWirelessMarkers[] = {"wireless", "phy80211"};
constexpr const char* kSysfsNet = "/sys/class/net";

// A file system error while checking counts as the marker being absent.
bool HasWirelessMarker(const std::string& name) {
    std::error_code error;
    return std::any_of(
        std::begin(kWirelessMarkers), std::end(kWirelessMarkers), [&](const char* marker) {
            // For name "wlan0" this checks /sys/class/net/wlan0/wireless and then
            // /sys/class/net/wlan0/phy80211.
            return std::filesystem::exists(std::filesystem::path(kSysfsNet) / name / marker, error);
        });
}

// The loopback flag wins over any hardware type; an Ethernet type is then refined by the sysfs
// check, and any unlisted type, ARPHRD_VOID included, becomes Other.
AdapterKind KindOf(unsigned short hardwareType, unsigned flags, const std::string& name) {
    if ((flags & IFF_LOOPBACK) != 0) {
        return AdapterKind::Loopback;
    }
    switch (hardwareType) {
        case ARPHRD_LOOPBACK:
            return AdapterKind::Loopback;
        // IP carried inside another protocol, or a virtual device without a link layer (TUN,
        // WireGuard): what a VPN shows up as.
        case ARPHRD_TUNNEL:
        case ARPHRD_TUNNEL6:
        case ARPHRD_SIT:
        case ARPHRD_IPGRE:
        case kHardwareIp6Gre:
        case ARPHRD_NONE:
            return AdapterKind::Tunnel;
        case ARPHRD_IEEE80211:
        case ARPHRD_IEEE80211_PRISM:
        case ARPHRD_IEEE80211_RADIOTAP:
            return AdapterKind::Wireless;
        case ARPHRD_PPP:
            return AdapterKind::PointToPoint;
        case ARPHRD_ETHER:
            // A Wi-Fi adapter such as wlan0 reports ARPHRD_ETHER but has a phy80211 entry, so it
            // comes out Wireless.
            return HasWirelessMarker(name) ? AdapterKind::Wireless : AdapterKind::Ethernet;
        default:
            return AdapterKind::Other;
    }
}

// "Up" in the sense of an operational link: switched on and with a carrier.
bool IsOperational(unsigned flags) {
    return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
}

Ipv4Address HostOrder(const sockaddr* address) {
    return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

// The adapter an entry belongs to. An address with a label ("eth0:1") belongs to the
// adapter before the colon.
NetworkAdapter* FindAdapter(std::vector<NetworkAdapter>& adapters, std::string_view name) {
    const auto byName = [&](std::string_view wanted) {
        auto found =
            std::find_if(adapters.begin(), adapters.end(),
                         [&](const NetworkAdapter& adapter) { return adapter.name == wanted; });
        return found == adapters.end() ? nullptr : &*found;
    };
    if (NetworkAdapter* exact = byName(name)) {
        return exact;
    }
    const std::size_t colon = name.find(':');
    // For "eth0:1" an exact match is tried first, then "eth0"; a name with no colon and no match
    // gives nullptr.
    return colon == std::string_view::npos ? nullptr : byName(name.substr(0, colon));
}

sockaddr_in SocketAddress(const Ipv4Endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    // A default endpoint gives address 0 and port 0, which bind reads as any address and a free
    // port.
    address.sin_addr.s_addr = htonl(endpoint.address);
    return address;
}

// The kernel's hardware type of an adapter that reported no link-layer address (a TUN device,
// WireGuard), which the address list then leaves without one.
unsigned short HardwareTypeByName(const Socket& probe, const std::string& name) {
    ifreq request{};
    // At most IFNAMSIZ-1 characters are copied, and the zeroed request keeps the name terminated.
    name.copy(request.ifr_name, IFNAMSIZ - 1);
    // A probe socket that could not be made, or a failing ioctl, gives ARPHRD_VOID.
    if (!probe.valid() || ::ioctl(probe.native(), SIOCGIFHWADDR, &request) != 0) {
        return ARPHRD_VOID;
    }
    return request.ifr_hwaddr.sa_family;
}

// A link entry stands for the adapter itself; it carries a link-layer address when the
// adapter has one.
bool IsLinkEntry(const ifaddrs& entry) {
    return entry.ifa_addr == nullptr || entry.ifa_addr->sa_family == AF_PACKET;
}

struct IfaddrsDeleter {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

}  // namespace

std::optional<std::vector<NetworkAdapter>> ListNetworkAdapters() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) {
        return std::nullopt;
    }
    // The list is freed when this owner leaves scope, on every return path.
    const std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
    // One probe socket serves every hardware-type ioctl in the loop below.
    const Socket probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    std::vector<NetworkAdapter> adapters;
    // The link entries come first, one per adapter; the addresses follow.
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        // Address entries, and repeated link entries for a name already seen, are skipped, so each
        // adapter appears once.
        if (!IsLinkEntry(*entry) || FindAdapter(adapters, entry->ifa_name) != nullptr) {
            continue;
        }
        NetworkAdapter adapter;
        adapter.name = entry->ifa_name;
        const unsigned short hardwareType =
            entry->ifa_addr != nullptr
                ? reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr)->sll_hatype
                : HardwareTypeByName(probe, adapter.name);
        adapter.kind = KindOf(hardwareType, entry->ifa_flags, adapter.name);
        adapter.up = IsOperational(entry->ifa_flags);
        adapters.push_back(std::move(adapter));
    }
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        // Only IPv4 entries with a netmask are kept; IPv6 and link entries are skipped.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            entry->ifa_netmask == nullptr) {
            continue;
        }
        NetworkAdapter* adapter = FindAdapter(adapters, entry->ifa_name);
        // An address whose adapter had no link entry is dropped.
        if (adapter == nullptr) {
            continue;
        }
        adapter->ipv4.push_back(
            {HostOrder(entry->ifa_addr), std::countl_one(HostOrder(entry->ifa_netmask))});
    }
    return adapters;
}

std::optional<Ipv4Address> RoutedLocalAddress(const Ipv4Endpoint& target) {
    const Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        return std::nullopt;
    }
    const sockaddr_in remote = SocketAddress(target);
    sockaddr_in local{};
    socklen_t size = sizeof(local);
    // Connecting a UDP socket sends nothing; the kernel only picks a route and a source address,
    // which getsockname then reads back.
    if (::connect(socket.native(), reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) !=
            0 ||
        ::getsockname(socket.native(), reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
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

std::string FormatIpv4(Ipv4Address address) {
    const in_addr network{htonl(address)};
    std::array<char, INET_ADDRSTRLEN> text{};
    // When inet_ntop fails, the result is an empty string.
    if (::inet_ntop(AF_INET, &network, text.data(), text.size()) == nullptr) {
        return {};
    }
    return text.data();
}

std::optional<BroadcastSocket> BroadcastSocket::Open(std::chrono::milliseconds receiveTimeout) {
    Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(receiveTimeout.count() / 1000);
    // Example: 1500 ms gives 1 second and 500000 microseconds; a zero timeout makes SO_RCVTIMEO
    // wait without limit.
    timeout.tv_usec = static_cast<suseconds_t>((receiveTimeout.count() % 1000) * 1000);
    // Any local address and a free port.
    const sockaddr_in any = SocketAddress({});
    // SO_BROADCAST lets sendto reach broadcast addresses, and SO_RCVTIMEO makes Receive give up
    // once the timeout passes with no datagram.
    if (!socket.valid() ||
        ::setsockopt(socket.native(), SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0 ||
        ::setsockopt(socket.native(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0 ||
        ::bind(socket.native(), reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
        return std::nullopt;
    }
    return BroadcastSocket(std::move(socket));
}

bool BroadcastSocket::SendTo(const Ipv4Endpoint& target,
                             std::span<const std::uint8_t> bytes) const {
    const sockaddr_in address = SocketAddress(target);
    const ssize_t sent = ::sendto(socket_.native(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    // A short send counts as failure, as does any error.
    return sent == static_cast<ssize_t>(bytes.size());
}

std::optional<Datagram> BroadcastSocket::Receive(std::size_t limit) const {
    Datagram datagram;
    datagram.bytes.resize(limit);
    sockaddr_in source{};
    socklen_t size = sizeof(source);
    // MSG_TRUNC makes the kernel report the datagram's whole length, not the part kept.
    const ssize_t length = ::recvfrom(socket_.native(), datagram.bytes.data(), limit, MSG_TRUNC,
                                      reinterpret_cast<sockaddr*>(&source), &size);
    // A timeout, another receive error or a non-IPv4 sender gives nullopt.
    if (length < 0 || source.sin_family != AF_INET) {
        return std::nullopt;
    }
    // Example: a limit of 512 and a 700-byte datagram give truncated true, with 512 bytes kept.
    datagram.truncated = static_cast<std::size_t>(length) > limit;
    datagram.bytes.resize(std::min(static_cast<std::size_t>(length), limit));
    datagram.source = {ntohl(source.sin_addr.s_addr), ntohs(source.sin_port)};
    return datagram;
}

}  // namespace oru::platform
