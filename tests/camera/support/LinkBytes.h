/*
 * Builds the raw byte strings a phone sends on the camera link, so tests can write exact wire
 * input without the receiver's own encoder. Every builder returns a fresh LinkBytes vector and
 * writes all numbers as 32-bit big-endian words through AppendWord. Handshake, packet and payload
 * builders can be combined with Concat, and AsString turns any result into text for comparison
 * with what PhoneLink::Read returns.
 */
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// Byte builders for the phone's side of the camera link, shared by the parser tests, the
// connection tests and the fuzz seeds' checks.
namespace oru::test {

using LinkBytes = std::vector<std::uint8_t>;

// Writes the most significant byte first, so 0x01020304 becomes 01 02 03 04; each cast keeps only
// the low eight bits of its shifted value.
inline void AppendWord(LinkBytes& out, std::uint32_t word) {
    out.insert(out.end(),
               {static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
                static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)});
}

inline void AppendText(LinkBytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

inline LinkBytes Words(std::initializer_list<std::uint32_t> words) {
    LinkBytes out;
    for (const std::uint32_t word : words) {
        AppendWord(out, word);
    }
    return out;
}

// The tag and code go out with no length prefix, so the receiver must know their sizes; a 4-byte
// tag and a 6-byte code give 4 + 6 + 12 = 22 bytes in all.
inline LinkBytes Handshake(std::string_view tag, std::string_view code, std::uint32_t width,
                           std::uint32_t height, std::uint32_t fps) {
    LinkBytes out;
    AppendText(out, tag);
    AppendText(out, code);
    AppendWord(out, width);
    AppendWord(out, height);
    AppendWord(out, fps);
    return out;
}

// Always 20 bytes: type, length, the timestamp split into a high and a low word, then flags. A
// timestamp of 0x0000000100000002 goes out as the words 1 and 2.
inline LinkBytes PacketHeaderBytes(std::uint32_t type, std::uint32_t length,
                                   std::uint64_t timestamp = 0, std::uint32_t flags = 0) {
    LinkBytes out;
    AppendWord(out, type);
    AppendWord(out, length);
    AppendWord(out, static_cast<std::uint32_t>(timestamp >> 32));
    AppendWord(out, static_cast<std::uint32_t>(timestamp));
    AppendWord(out, flags);
    return out;
}

inline LinkBytes Packet(std::uint32_t type, const LinkBytes& payload, std::uint64_t timestamp = 0,
                        std::uint32_t flags = 0) {
    // The length word is taken from the payload's real size, so unlike PacketHeaderBytes this
    // builder cannot make the header disagree with the body.
    LinkBytes out =
        PacketHeaderBytes(type, static_cast<std::uint32_t>(payload.size()), timestamp, flags);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

struct ModeWords {
    std::uint32_t facing, width, height, fps;
};

// A capabilities payload whose header fields are given as they go on the wire, so that a
// test can make them disagree with the body.
inline LinkBytes Capabilities(std::string_view name, std::uint32_t facing, std::uint32_t rotation,
                              std::initializer_list<ModeWords> modes) {
    LinkBytes out;
    AppendWord(out, static_cast<std::uint32_t>(name.size()));
    AppendWord(out, facing);
    AppendWord(out, rotation);
    AppendWord(out, static_cast<std::uint32_t>(modes.size()));
    AppendText(out, name);
    // Each mode adds four words (16 bytes) after the name. A mode's own facing word is written
    // separately from the header's facing, so the two can differ.
    for (const ModeWords& mode : modes) {
        for (const std::uint32_t word : {mode.facing, mode.width, mode.height, mode.fps}) {
            AppendWord(out, word);
        }
    }
    return out;
}

inline LinkBytes EncodingRangeBytes(std::uint32_t minBitrate, std::uint32_t maxBitrate,
                                    std::uint32_t defaultBitrate, std::uint32_t profile,
                                    std::uint32_t bitrate) {
    return Words({minBitrate, maxBitrate, defaultBitrate, profile, bitrate});
}

inline LinkBytes Concat(std::initializer_list<LinkBytes> parts) {
    LinkBytes out;
    for (const LinkBytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Lets a test compare built bytes with the std::string that PhoneLink::Read returns.
inline std::string AsString(const LinkBytes& bytes) {
    return {bytes.begin(), bytes.end()};
}

}  // namespace oru::test
