#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The bytes of the camera link between the phone and the Host: the handshake, the packet
// headers, the payloads that carry no video, and the control words the Host sends back. Every
// integer is unsigned big-endian; tags are four ASCII bytes in reading order. These functions
// only look at bytes, so that the connection code stays small and fuzzers can reach every
// check. Each failure is a std::runtime_error whose text ends the phone's connection.
namespace oru::camera {

inline constexpr std::uint16_t kCameraPort = 48304;
inline constexpr std::size_t kHandshakeSize = 48;
inline constexpr std::size_t kPacketHeaderSize = 20;
inline constexpr std::size_t kPairingCodeLength = 32;
inline constexpr std::size_t kHandshakeReplySize = 4;

enum class PacketType : std::uint32_t {
    Configuration = 1,  // H.264 parameter sets
    Video = 2,          // one access unit
    Rotation = 3,
    Capabilities = 4,   // link version 2 only
    EncodingRange = 5,  // link version 2 only
};

struct CameraMode {
    std::uint32_t facing = 0;  // 0 front, 1 back
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;

    bool operator==(const CameraMode&) const = default;
};

struct CameraInfo {
    std::string name;  // UTF-8 as the phone sent it, at most 128 bytes
    std::uint32_t facing = 0;
    std::uint32_t rotation = 0;
    std::vector<CameraMode> modes;

    bool operator==(const CameraInfo&) const = default;
};

// Bit rates in bits per second; profile 0 low latency, 1 balanced, 2 quality; bitrate 0 means
// the phone chooses. All zero while the phone has sent no range.
struct CameraEncodingRange {
    std::uint32_t minBitrate = 0;
    std::uint32_t maxBitrate = 0;
    std::uint32_t defaultBitrate = 0;
    std::uint32_t profile = 0;
    std::uint32_t bitrate = 0;

    bool operator==(const CameraEncodingRange&) const = default;
};

struct CameraHandshake {
    int linkVersion = 0;  // 1 for "OCW1", 2 for "OCW2"
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
};

struct PacketHeader {
    PacketType type = PacketType::Configuration;
    std::uint32_t length = 0;
    std::int64_t timestamp = 0;
    bool keyFrame = false;
};

// The 48-byte request that opens a connection. The pairing code is compared in constant time.
// "Camera pairing rejected" for a wrong tag or code, "Invalid camera mode" for a bad size or
// frame rate.
CameraHandshake ParseHandshake(std::span<const std::uint8_t, kHandshakeSize> bytes,
                               std::string_view pairingCode);

// "OCWA" answers link version 1, "OCWB" version 2.
std::array<std::uint8_t, kHandshakeReplySize> HandshakeReply(int linkVersion);

// "Invalid camera packet" for an unknown type, a length outside its type's bounds, a
// timestamp beyond the signed 64-bit range or flags other than 0 and 1.
PacketHeader ParsePacketHeader(std::span<const std::uint8_t, kPacketHeaderSize> bytes);

// The rotation packet: "Invalid camera packet" unless 4 bytes, "Invalid camera rotation"
// unless 0, 90, 180 or 270.
std::uint32_t ParseRotation(std::span<const std::uint8_t> payload);

// The capabilities packet, whole. "Invalid camera capabilities", "Invalid camera capability
// length" or "Invalid advertised camera mode".
CameraInfo ParseCapabilities(std::span<const std::uint8_t> payload, int linkVersion);

// The encoding range packet, whole. "Invalid encoding capabilities" or "Invalid encoding
// range".
CameraEncodingRange ParseEncodingRange(std::span<const std::uint8_t> payload, int linkVersion);

bool IsValidCameraMode(std::uint32_t width, std::uint32_t height, std::uint32_t fps);
bool IsValidRotation(std::uint32_t degrees);

// Whether the phone can be asked for this configuration: a rotation it knows and one of the
// modes it advertised.
bool IsAdvertisedConfiguration(const CameraInfo& info, const CameraMode& mode,
                               std::uint32_t rotation);

// Whether the phone can be asked for this encoding: it sent a range, the profile exists and the
// bit rate is automatic or inside both the link's bounds and the phone's range.
bool IsAcceptedEncodingRequest(const CameraEncodingRange& range, std::uint32_t bitrate,
                               std::uint32_t profile);

// Control words queued for the phone: "OCC1", facing, width, height, fps, rotation.
void AppendConfigurationRequest(std::vector<std::uint32_t>& queue, const CameraMode& mode,
                                std::uint32_t rotation);
// "OCE1", bitrate, profile.
void AppendEncodingRequest(std::vector<std::uint32_t>& queue, std::uint32_t bitrate,
                           std::uint32_t profile);

// The words as they go on the wire, big-endian, replacing the contents of `out`.
void EncodeControlWords(std::span<const std::uint32_t> words, std::vector<std::uint8_t>& out);

}  // namespace oru::camera
