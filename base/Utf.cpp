/*
 * Converts between UTF-8 and UTF-16 through one decoder, DecodeUtf8At, which accepts only
 * shortest-form scalar values. The UTF-8 readers step through the text by the length it reports;
 * they fail when it returns nothing, except ReplaceInvalidUtf8, which writes U+FFFD and moves on
 * by one byte. Encoding goes through AppendUtf8 and AppendUtf16, which share the lead-form table
 * and surrogate constants with the decoder.
 */
#include "base/Utf.h"

namespace oru {
namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr char32_t kSurrogateFirst = 0xD800;
constexpr char32_t kLowSurrogateFirst = 0xDC00;
constexpr char32_t kSurrogateLast = 0xDFFF;
constexpr char32_t kSupplementaryFirst = 0x10000;
constexpr char32_t kReplacementCharacter = 0xFFFD;
constexpr unsigned kSurrogateBits = 10;
constexpr char32_t kSurrogatePayloadMask = 0x3FF;

constexpr unsigned char kContinuationMask = 0xC0;
constexpr unsigned char kContinuationTag = 0x80;
constexpr unsigned kContinuationBits = 6;
constexpr char32_t kContinuationPayloadMask = 0x3F;

// Lead byte forms: the tag bits under `mask`, the payload they leave, the sequence length
// and the smallest code point that needs that length (anything below is overlong).
struct LeadForm {
    unsigned char mask;
    unsigned char tag;
    std::size_t length;
    char32_t minimum;
};
// Each mask covers the tag bits plus one bit that must be zero, so 0x80..0xBF (a stray
// continuation byte) and 0xF8..0xFF match no form.
constexpr LeadForm kLeadForms[] = {
    {0x80, 0x00, 1, 0x0},
    {0xE0, 0xC0, 2, 0x80},
    {0xF0, 0xE0, 3, 0x800},
    {0xF8, 0xF0, 4, 0x10000},
};

bool IsSurrogate(char32_t c) {
    return c >= kSurrogateFirst && c <= kSurrogateLast;
}
bool IsHighSurrogate(char32_t c) {
    return c >= kSurrogateFirst && c < kLowSurrogateFirst;
}

struct Decoded {
    char32_t codePoint;
    std::size_t length;
};

// The scalar value starting at text[at], or nothing when the bytes there are not the
// shortest encoding of a Unicode scalar value.
std::optional<Decoded> DecodeUtf8At(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    for (const LeadForm& form : kLeadForms) {
        if ((lead & form.mask) != form.tag) {
            continue;
        }
        // A sequence cut off at the end of the text fails here instead of reading past the view.
        if (text.size() - at < form.length) {
            return std::nullopt;
        }
        char32_t codePoint = lead & static_cast<unsigned char>(~form.mask);
        for (std::size_t i = 1; i < form.length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if ((next & kContinuationMask) != kContinuationTag) {
                return std::nullopt;
            }
            codePoint = (codePoint << kContinuationBits) | (next & kContinuationPayloadMask);
        }
        // C0 80 decodes to 0, below the two-byte minimum 0x80, so it is rejected as overlong; F4
        // 90 80 80 gives 0x110000, above the maximum; ED A0 80 gives 0xD800, a surrogate.
        if (codePoint < form.minimum || codePoint > kMaxCodePoint || IsSurrogate(codePoint)) {
            return std::nullopt;
        }
        return Decoded{codePoint, form.length};
    }
    return std::nullopt;
}

void AppendUtf8(std::string& out, char32_t c) {
    const auto continuation = [](char32_t bits) {
        return static_cast<char>(kContinuationTag | (bits & kContinuationPayloadMask));
    };
    // Picks the shortest form by the decoder's own minimums; U+00E9 is below 0x800 and becomes C3
    // A9.
    if (c < kLeadForms[1].minimum) {
        out += static_cast<char>(c);
    } else if (c < kLeadForms[2].minimum) {
        out += static_cast<char>(kLeadForms[1].tag | (c >> kContinuationBits));
        out += continuation(c);
    } else if (c < kLeadForms[3].minimum) {
        out += static_cast<char>(kLeadForms[2].tag | (c >> (2 * kContinuationBits)));
        out += continuation(c >> kContinuationBits);
        out += continuation(c);
    } else {
        out += static_cast<char>(kLeadForms[3].tag | (c >> (3 * kContinuationBits)));
        out += continuation(c >> (2 * kContinuationBits));
        out += continuation(c >> kContinuationBits);
        out += continuation(c);
    }
}

void AppendUtf16(std::u16string& out, char32_t c) {
    if (c < kSupplementaryFirst) {
        out += static_cast<char16_t>(c);
        return;
    }
    // U+1F600 gives an offset of 0xF600, a high unit of 0xD800 + 0x3D = 0xD83D and a low unit of
    // 0xDC00 + 0x200 = 0xDE00.
    const char32_t offset = c - kSupplementaryFirst;
    out += static_cast<char16_t>(kSurrogateFirst + (offset >> kSurrogateBits));
    out += static_cast<char16_t>(kLowSurrogateFirst + (offset & kSurrogatePayloadMask));
}

}  // namespace

std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // One unit per byte is enough, because no sequence yields more code units than it has bytes.
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::optional<Decoded> decoded = DecodeUtf8At(text, at);
        if (!decoded) {
            return std::nullopt;
        }
        AppendUtf16(out, decoded->codePoint);
        at += decoded->length;
    }
    return out;
}

std::optional<std::string> Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        char32_t c = text[at];
        if (IsHighSurrogate(c)) {
            // A high surrogate at the very end gets 0 as its partner; 0 is not a surrogate, so it
            // fails like any unpaired one.
            const char32_t low = at + 1 < text.size() ? text[at + 1] : 0;
            if (!IsSurrogate(low) || IsHighSurrogate(low)) {
                return std::nullopt;
            }
            // The reverse of AppendUtf16: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            c = kSupplementaryFirst + ((c - kSurrogateFirst) << kSurrogateBits) +
                (low - kLowSurrogateFirst);
            ++at;
        } else if (IsSurrogate(c)) {
            return std::nullopt;
        }
        AppendUtf8(out, c);
    }
    return out;
}

bool IsValidUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::optional<Decoded> decoded = DecodeUtf8At(text, at);
        if (!decoded) {
            return false;
        }
        at += decoded->length;
    }
    return true;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::optional<Decoded> decoded = DecodeUtf8At(text, at);
        if (!decoded) {
            // Only the first byte of a bad sequence is replaced, so a three-byte sequence
            // truncated to E2 82 yields two U+FFFD.
            AppendUtf8(out, kReplacementCharacter);
            ++at;
            continue;
        }
        out.append(text.substr(at, decoded->length));
        at += decoded->length;
    }
    return out;
}

std::vector<std::uint8_t> EncodeRegSz(std::u16string_view text) {
    std::vector<std::uint8_t> data;
    // Two bytes per code unit, plus two for the NUL.
    data.reserve((text.size() + 1) * 2);
    for (const char16_t unit : text) {
        data.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        data.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

std::u16string DecodeRegSz(std::span<const std::uint8_t> data) {
    std::u16string text;
    // Stops before an odd final byte, and a NUL unit in the data ends the text early.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        const auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0) {
            break;
        }
        text.push_back(unit);
    }
    return text;
}

std::filesystem::path Utf8Path(std::string_view text) {
    // Viewing the bytes as char8_t makes the path read them as UTF-8.
    return std::filesystem::path(
        std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

}  // namespace oru
