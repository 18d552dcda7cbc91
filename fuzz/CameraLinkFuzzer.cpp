// Input: the first bytes a phone sends on the camera link, the 48-byte handshake followed by
// one 20-byte packet header, e.g. (hex)
//
//   4f435732 30313233...(32 code characters) 00000500 000002d0 0000001e
//   00000002 00003a1c 00000000000f4240 00000001
//
// Anyone who reaches the port can send these, before any approval: the checks must never
// crash, and what they accept must be exactly what the link allows.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string_view>

#include "camera/CameraLinkWire.h"
#include "fuzz/FuzzCheck.h"

namespace {

using oru::fuzz::Check;

using oru::camera::kHandshakeSize;
using oru::camera::kPacketHeaderSize;

// The code handed to ParseHandshake as the expected one; an accepted handshake must carry these
// same 32 characters at offsets 4 to 35.
constexpr std::string_view kCode = "0123456789abcdef0123456789abcdef";

// Reads four bytes as a big-endian unsigned word; for example, 00 00 05 00 gives 1280, the width
// in the sample handshake.
std::uint32_t Word(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// A refused handshake arrives as std::runtime_error and ends the check, so only an accepted one is
// held to the rules below.
void CheckHandshake(const std::array<std::uint8_t, kHandshakeSize>& bytes) {
    oru::camera::CameraHandshake handshake;
    try {
        handshake = oru::camera::ParseHandshake(bytes, kCode);
    } catch (const std::runtime_error&) {
        return;
    }
    Check(std::memcmp(bytes.data(), "OCW", 3) == 0, "an accepted tag starts with OCW");
    // The fourth byte is an ASCII digit, so the sample's '2' (0x32) gives link version 2.
    Check(handshake.linkVersion == bytes[3] - '0', "the version is the tag's digit");
    Check(std::memcmp(bytes.data() + 4, kCode.data(), kCode.size()) == 0,
          "only the right code passes");
    Check(handshake.width % 2 == 0 && handshake.height % 2 == 0 && handshake.width >= 2 &&
              handshake.width <= 4096 && handshake.height >= 2 && handshake.height <= 4096,
          "sizes are even and bounded");
    Check(handshake.fps >= 1 && handshake.fps <= 120, "frame rate is bounded");
    // The width sits at offset 36, right after the 4-byte tag and the 32-byte code; height and
    // frame rate follow at 40 and 44, filling the 48 bytes.
    Check(handshake.width == Word(bytes.data() + 36), "the width is the announced one");
    const auto reply = oru::camera::HandshakeReply(handshake.linkVersion);
    // The reply's fourth byte is 'A' for version 1 and 'B' for any other accepted version.
    Check(reply[3] == (handshake.linkVersion == 1 ? 'A' : 'B'), "the reply names the version");
}

void CheckHeader(const std::array<std::uint8_t, kPacketHeaderSize>& bytes) {
    oru::camera::PacketHeader header;
    try {
        header = oru::camera::ParsePacketHeader(bytes);
    } catch (const std::runtime_error&) {
        return;
    }
    const std::uint32_t type = static_cast<std::uint32_t>(header.type);
    Check(type >= 1 && type <= 5, "known types only");
    // Type 1 payloads are capped at 131072 bytes and the other types at 4194304; a zero length is
    // never accepted.
    Check(header.length >= 1 && header.length <= (type == 1 ? 131072U : 4194304U),
          "payload length within its type's limit");
    Check(header.timestamp >= 0, "timestamps are never negative");
    // In the sample header, the length word 00003a1c at offset 4 reads 14876 and the final byte 01
    // marks a key frame; the 8-byte timestamp between them, 00000000000f4240, is 1000000.
    Check(header.length == Word(bytes.data() + 4) && header.keyFrame == (bytes[19] == 1),
          "fields are the bytes as sent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::array<std::uint8_t, kHandshakeSize> handshake{};
    // Inputs shorter than 48 bytes leave the rest of the array zero, so every input, even an empty
    // one, reaches the handshake check.
    std::memcpy(handshake.data(), data, std::min(size, handshake.size()));
    CheckHandshake(handshake);
    std::array<std::uint8_t, kPacketHeaderSize> header{};
    // Only bytes past the handshake fill the header; with 48 bytes or fewer it stays all zero and
    // is still checked.
    if (size > kHandshakeSize) {
        std::memcpy(header.data(), data + kHandshakeSize,
                    std::min(size - kHandshakeSize, header.size()));
    }
    CheckHeader(header);
    return 0;
}
