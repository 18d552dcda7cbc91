/*
 * Checks and decodes the camera link's bytes: the fixed-size handshake and packet headers, and the
 * rotation, capabilities and encoding range payloads. It also builds the big-endian control words
 * the Host sends back. Each reader takes a span and reads integers at fixed offsets with Word and
 * LongWord, checking sizes before any offset that depends on the payload is used. Each parse
 * either returns a fully checked value or throws std::runtime_error. IsAdvertisedConfiguration and
 * IsAcceptedEncodingRequest test the Host's own requests against the parsed capabilities and range
 * before the requests are queued as words and encoded.
 */
#include "camera/CameraLinkWire.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

// A phone opening a link-version-2 connection for 1280x720 at 30 fps sends, in hex:
//
//   4f435732 (OCW2)
//   3061... 32 ASCII characters of the pairing code
//   00000500 000002d0 0000001e
//
// and each packet then starts with a header such as
//
//   00000002 00003a1c 00000000000f4240 00000001   (video, 14876 bytes, at 1000000 us, key frame)
namespace oru::camera {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::array<std::uint8_t, 4> kTagVersion1 = {'O', 'C', 'W', '1'};
constexpr std::array<std::uint8_t, 4> kTagVersion2 = {'O', 'C', 'W', '2'};
constexpr std::array<std::uint8_t, 4> kReplyVersion1 = {'O', 'C', 'W', 'A'};
constexpr std::array<std::uint8_t, 4> kReplyVersion2 = {'O', 'C', 'W', 'B'};
constexpr std::uint32_t kConfigurationRequestTag = 0x4F434331;  // "OCC1"
constexpr std::uint32_t kEncodingRequestTag = 0x4F434531;       // "OCE1"

// The handshake is the 4-byte tag, then the pairing code, then three mode words. kModeOffset = 4 +
// 32 = 36, so width, height and fps fill bytes 36 to 47, which exactly completes the 48-byte
// handshake.
constexpr std::size_t kCodeOffset = 4;
constexpr std::size_t kModeOffset = kCodeOffset + kPairingCodeLength;

constexpr std::uint32_t kMinSide = 2;
constexpr std::uint32_t kMaxSide = 4096;
constexpr std::uint32_t kMinFps = 1;
constexpr std::uint32_t kMaxFps = 120;

// ParsePacketHeader picks the configuration bound (128 KiB) for configuration packets and the 4
// MiB bound for every other type.
constexpr std::uint32_t kMaxConfigurationLength = 131072;
constexpr std::uint32_t kMaxPayloadLength = 4194304;

// The fixed part is four words: name length, facing, rotation and mode count. The name bytes
// follow, then the 16-byte modes. The largest payload that passes the name and count limits is 16
// + 128 + 16384 = 16528 bytes, well under kMaxCapabilitiesLength.
constexpr std::size_t kCapabilitiesFixedSize = 16;
constexpr std::size_t kMaxCapabilitiesLength = 32768;
constexpr std::uint32_t kMaxNameLength = 128;
constexpr std::uint32_t kMaxModeCount = 1024;
constexpr std::size_t kModeSize = 16;
constexpr std::uint32_t kMaxFacing = 1;

// Five words in order: minimum, maximum and default bit rate, profile, then the current bit rate.
constexpr std::size_t kEncodingRangeLength = 20;
constexpr std::uint32_t kMaxProfile = 2;
constexpr std::uint32_t kMinFixedBitrate = 100000;
constexpr std::uint32_t kMaxFixedBitrate = 200000000;

constexpr std::array<std::uint32_t, 4> kRotations = {0, 90, 180, 270};

// Span indexing is unchecked, so every caller must already know that offset + 4 is within the
// bytes. For example, 00 00 05 00 gives 1280.
std::uint32_t Word(Bytes bytes, std::size_t offset) {
    return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
           (std::uint32_t{bytes[offset + 2]} << 8) | std::uint32_t{bytes[offset + 3]};
}

// The high word comes first, so 00000000 000f4240 gives 1000000.
std::uint64_t LongWord(Bytes bytes, std::size_t offset) {
    return (std::uint64_t{Word(bytes, offset)} << 32) | Word(bytes, offset + 4);
}

// Compares only the first four bytes; each caller passes at least four.
bool HasTag(Bytes bytes, const std::array<std::uint8_t, 4>& tag) {
    return std::equal(tag.begin(), tag.end(), bytes.begin());
}

[[noreturn]] void Fail(const char* message) {
    throw std::runtime_error(message);
}

// Only even sides from 2 to 4096 pass: 1280 and 720 pass, 721 and 4098 fail.
bool IsValidSide(std::uint32_t side) {
    return side >= kMinSide && side <= kMaxSide && side % 2 == 0;
}

// Zero means the phone chooses, and it skips every bound. Any other value must lie inside both the
// link's fixed bounds and the phone's range. With a range of 500000 to 8000000, 50000 fails the
// link minimum and 9000000 fails the phone's maximum.
bool IsValidBitrateChoice(std::uint32_t bitrate, std::uint32_t minBitrate,
                          std::uint32_t maxBitrate) {
    return bitrate == 0 || (bitrate >= kMinFixedBitrate && bitrate <= kMaxFixedBitrate &&
                            bitrate >= minBitrate && bitrate <= maxBitrate);
}

}  // namespace

bool IsValidCameraMode(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
    return IsValidSide(width) && IsValidSide(height) && fps >= kMinFps && fps <= kMaxFps;
}

bool IsValidRotation(std::uint32_t degrees) {
    return std::find(kRotations.begin(), kRotations.end(), degrees) != kRotations.end();
}

CameraHandshake ParseHandshake(std::span<const std::uint8_t, kHandshakeSize> bytes,
                               std::string_view pairingCode) {
    CameraHandshake handshake;
    // The tag alone sets the link version; any other tag is rejected before the pairing code is
    // compared.
    if (HasTag(bytes, kTagVersion1)) {
        handshake.linkVersion = 1;
    } else if (HasTag(bytes, kTagVersion2)) {
        handshake.linkVersion = 2;
    } else {
        Fail("Camera pairing rejected");
    }
    // A stopped receiver has no code; nothing may match it then.
    if (pairingCode.size() != kPairingCodeLength ||
        CRYPTO_memcmp(bytes.data() + kCodeOffset, pairingCode.data(), kPairingCodeLength) != 0) {
        Fail("Camera pairing rejected");
    }
    // Read from bytes 36, 40 and 44. The example words 00000500 000002d0 0000001e give 1280 x 720
    // at 30 fps.
    handshake.width = Word(bytes, kModeOffset);
    handshake.height = Word(bytes, kModeOffset + 4);
    handshake.fps = Word(bytes, kModeOffset + 8);
    if (!IsValidCameraMode(handshake.width, handshake.height, handshake.fps)) {
        Fail("Invalid camera mode");
    }
    return handshake;
}

// ParseHandshake only produces 1 or 2; any value other than 1 gets the version 2 reply.
std::array<std::uint8_t, kHandshakeReplySize> HandshakeReply(int linkVersion) {
    return linkVersion == 1 ? kReplyVersion1 : kReplyVersion2;
}

PacketHeader ParsePacketHeader(std::span<const std::uint8_t, kPacketHeaderSize> bytes) {
    // The header is type, length, 64-bit timestamp and flags, at offsets 0, 4, 8 and 16.
    const std::uint32_t type = Word(bytes, 0);
    const std::uint32_t length = Word(bytes, 4);
    const std::uint64_t timestamp = LongWord(bytes, 8);
    const std::uint32_t flags = Word(bytes, 16);
    const std::uint32_t maxLength = type == static_cast<std::uint32_t>(PacketType::Configuration)
                                        ? kMaxConfigurationLength
                                        : kMaxPayloadLength;
    // For the example header: type 2, length 0x3a1c = 14876 (within 4194304), timestamp 1000000
    // and flags 1, which gives a key frame. A zero length fails for every type. Rejecting
    // timestamps above INT64_MAX keeps the signed cast below exact.
    if (type < static_cast<std::uint32_t>(PacketType::Configuration) ||
        type > static_cast<std::uint32_t>(PacketType::EncodingRange) || length < 1 ||
        length > maxLength ||
        timestamp > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        flags > 1) {
        Fail("Invalid camera packet");
    }
    return PacketHeader{static_cast<PacketType>(type), length, static_cast<std::int64_t>(timestamp),
                        flags == 1};
}

std::uint32_t ParseRotation(std::span<const std::uint8_t> payload) {
    if (payload.size() != 4) {
        Fail("Invalid camera packet");
    }
    const std::uint32_t degrees = Word(payload, 0);
    if (!IsValidRotation(degrees)) {
        Fail("Invalid camera rotation");
    }
    return degrees;
}

CameraInfo ParseCapabilities(std::span<const std::uint8_t> payload, int linkVersion) {
    // Only version 2 links may send capabilities; a version 1 phone that sends them loses its
    // connection.
    if (linkVersion < 2 || payload.size() < kCapabilitiesFixedSize ||
        payload.size() > kMaxCapabilitiesLength) {
        Fail("Invalid camera capabilities");
    }
    const std::uint32_t nameLength = Word(payload, 0);
    CameraInfo info;
    info.facing = Word(payload, 4);
    info.rotation = Word(payload, 8);
    const std::uint32_t modeCount = Word(payload, 12);
    // The conditions are tested left to right, so the size product is computed only after
    // nameLength <= 128 and modeCount <= 1024 have passed, which keeps it from overflowing. The
    // exact size ties the payload to both counts: a 4-byte name with 2 modes must be exactly 16 +
    // 4 + 32 = 52 bytes.
    if (nameLength > kMaxNameLength || info.facing > kMaxFacing ||
        !IsValidRotation(info.rotation) || modeCount > kMaxModeCount ||
        payload.size() != kCapabilitiesFixedSize + nameLength + kModeSize * modeCount) {
        Fail("Invalid camera capability length");
    }
    const auto name = payload.subspan(kCapabilitiesFixedSize, nameLength);
    info.name.assign(name.begin(), name.end());
    info.modes.reserve(modeCount);
    // Because the size matched exactly, this runs modeCount times and every read of offset + 12
    // stays inside the payload.
    for (std::size_t offset = kCapabilitiesFixedSize + nameLength; offset < payload.size();
         offset += kModeSize) {
        const CameraMode mode{Word(payload, offset), Word(payload, offset + 4),
                              Word(payload, offset + 8), Word(payload, offset + 12)};
        // Each mode gets the same size and rate check as the handshake mode. One bad mode rejects
        // the whole packet; duplicate modes are kept.
        if (mode.facing > kMaxFacing || !IsValidCameraMode(mode.width, mode.height, mode.fps)) {
            Fail("Invalid advertised camera mode");
        }
        info.modes.push_back(mode);
    }
    return info;
}

CameraEncodingRange ParseEncodingRange(std::span<const std::uint8_t> payload, int linkVersion) {
    if (linkVersion < 2 || payload.size() != kEncodingRangeLength) {
        Fail("Invalid encoding capabilities");
    }
    const CameraEncodingRange range{Word(payload, 0), Word(payload, 4), Word(payload, 8),
                                    Word(payload, 12), Word(payload, 16)};
    // Requiring minBitrate >= 1 and max >= min means every parsed range has a nonzero maximum.
    // IsAcceptedEncodingRequest relies on that to tell a received range from the all-zero default.
    if (range.minBitrate < 1 || range.maxBitrate < range.minBitrate ||
        range.defaultBitrate < range.minBitrate || range.defaultBitrate > range.maxBitrate ||
        range.profile > kMaxProfile ||
        !IsValidBitrateChoice(range.bitrate, range.minBitrate, range.maxBitrate)) {
        Fail("Invalid encoding range");
    }
    return range;
}

// The match must be exact on facing, width, height and fps. Before capabilities arrive the mode
// list is empty, so every request fails.
bool IsAdvertisedConfiguration(const CameraInfo& info, const CameraMode& mode,
                               std::uint32_t rotation) {
    return IsValidRotation(rotation) &&
           std::find(info.modes.begin(), info.modes.end(), mode) != info.modes.end();
}

bool IsAcceptedEncodingRequest(const CameraEncodingRange& range, std::uint32_t bitrate,
                               std::uint32_t profile) {
    // maxBitrate is zero only in the default range, so every request fails until the phone has
    // sent its range.
    return range.maxBitrate != 0 && profile <= kMaxProfile &&
           IsValidBitrateChoice(bitrate, range.minBitrate, range.maxBitrate);
}

void AppendConfigurationRequest(std::vector<std::uint32_t>& queue, const CameraMode& mode,
                                std::uint32_t rotation) {
    // Six words per request. They are appended, so several requests queued between sends go out in
    // the order they were made.
    queue.insert(queue.end(), {kConfigurationRequestTag, mode.facing, mode.width, mode.height,
                               mode.fps, rotation});
}

void AppendEncodingRequest(std::vector<std::uint32_t>& queue, std::uint32_t bitrate,
                           std::uint32_t profile) {
    queue.insert(queue.end(), {kEncodingRequestTag, bitrate, profile});
}

// Each word becomes four bytes, most significant first; kConfigurationRequestTag comes out as 'O',
// 'C', 'C', '1'.
void EncodeControlWords(std::span<const std::uint32_t> words, std::vector<std::uint8_t>& out) {
    out.clear();
    out.reserve(words.size() * 4);
    for (const std::uint32_t word : words) {
        out.insert(out.end(),
                   {static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
                    static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)});
    }
}

}  // namespace oru::camera
