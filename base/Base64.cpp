#include "base/Base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace oru {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr std::size_t kBytesPerGroup = 3;
constexpr std::size_t kCharsPerGroup = 4;
constexpr std::size_t kMaxPadding = 2;
constexpr std::size_t kBitsPerChar = 6;
constexpr std::size_t kBitsPerByte = 8;

// libcrypto takes int lengths; working in bounded groups keeps any input size safe.
constexpr std::size_t kGroupsPerChunk = 1024;
constexpr std::size_t kEncodeChunk = kGroupsPerChunk * kBytesPerGroup;
constexpr std::size_t kDecodeChunk = kGroupsPerChunk * kCharsPerGroup;

const unsigned char* AsBytes(const char* text) {
    return reinterpret_cast<const unsigned char*>(text);
}

std::size_t Padding(std::string_view text) {
    const std::size_t unpadded = text.find_last_not_of(kPad);
    return unpadded == std::string_view::npos ? text.size() : text.size() - unpadded - 1;
}

// EVP_DecodeBlock alone is lenient: it skips blanks and line breaks at both ends, reads '='
// anywhere as zero bits and ignores the bits that padding leaves over. Only the exact text
// that Base64Encode gives for some bytes is accepted here, so nothing is silently altered.
bool IsCanonical(std::string_view text) {
    if (text.size() % kCharsPerGroup != 0) {
        return false;
    }
    const std::size_t padding = Padding(text);
    if (padding > kMaxPadding) {
        return false;
    }
    const std::string_view data = text.substr(0, text.size() - padding);
    if (data.find_first_not_of(kAlphabet) != std::string_view::npos) {
        return false;
    }
    if (padding == 0) {
        return true;
    }
    // The last character carries bits beyond the final byte; they must be zero.
    const std::size_t spareBits = (data.size() * kBitsPerChar) % kBitsPerByte;
    const std::size_t lastValue = kAlphabet.find(data.back());
    return (lastValue & ((std::size_t{1} << spareBits) - 1)) == 0;
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve((bytes.size() + kBytesPerGroup - 1) / kBytesPerGroup * kCharsPerGroup);
    unsigned char chunkText[kDecodeChunk + 1];
    while (!bytes.empty()) {
        const std::size_t take = std::min(bytes.size(), kEncodeChunk);
        const int written = EVP_EncodeBlock(chunkText, bytes.data(), static_cast<int>(take));
        text.append(reinterpret_cast<const char*>(chunkText), static_cast<std::size_t>(written));
        bytes = bytes.subspan(take);
    }
    return text;
}

std::string Base64Encode(std::string_view bytes) {
    return Base64Encode(std::span(AsBytes(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
    if (!IsCanonical(text)) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / kCharsPerGroup * kBytesPerGroup);
    unsigned char chunkBytes[kEncodeChunk];
    for (std::string_view rest = text; !rest.empty();) {
        const std::size_t take = std::min(rest.size(), kDecodeChunk);
        const int decoded =
            EVP_DecodeBlock(chunkBytes, AsBytes(rest.data()), static_cast<int>(take));
        if (decoded < 0) {
            return std::nullopt;
        }
        bytes.insert(bytes.end(), chunkBytes, chunkBytes + decoded);
        rest.remove_prefix(take);
    }
    // EVP_DecodeBlock counts every group as three bytes, padding included.
    bytes.resize(bytes.size() - Padding(text));
    return bytes;
}

}  // namespace oru
