/*
 * Converts the fixed-layout records to and from their in-memory structs. Integers are read and
 * written byte by byte as little-endian, and texts pass through ReadText and WriteText between
 * fixed-width UTF-16 fields and UTF-8 strings. kRecordTexts drives the six plain text fields
 * through one loop in both directions, while receiver texts use nested loops over ReceiverTextAt.
 * Each decoder checks the exact size first, so every later fixed-offset read stays in bounds, and
 * then rejects bad header values or unterminated texts. Helper commands also pass a per-kind
 * grammar built from SplitOn and ParseDigits, and encoding always yields the exact record size
 * with unused bytes zero.
 */
#include "android/PadlinkRecord.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

#include "base/Utf.h"

namespace oru::android {
namespace {

// Byte offsets of the record's fields.
constexpr std::size_t kVersionAt = 0;
constexpr std::size_t kKindAt = 4;
constexpr std::size_t kRequestIdAt = 8;
constexpr std::size_t kReceiverCountAt = 12;
constexpr std::size_t kBusyAt = 16;
constexpr std::size_t kActivityAt = 20;
constexpr std::size_t kThirdAt = 24;
constexpr std::size_t kCastOwnerAt = 28;
// Destination holds 512 units (1,024 bytes), so the receiver array starts at 32 + 1024 = 1056.
constexpr std::size_t kDestinationAt = 32;
constexpr std::size_t kReceiversAt = 1056;
// The receivers take 16 entries of 1,536 bytes, so serial starts at 1056 + 24576 = 25632; each
// later offset adds the previous field's units times two.
constexpr std::size_t kSerialAt = 25632;
constexpr std::size_t kTransportIdAt = 26144;
constexpr std::size_t kMessageAt = 26208;
constexpr std::size_t kReportAt = 27232;
constexpr std::size_t kCommandAt = 35424;
constexpr std::size_t kSetupRunningAt = 35680;
constexpr std::size_t kSetupSucceededAt = 35684;

// Three texts of 256 units at 2 bytes each: 1,536 bytes per entry.
constexpr std::size_t kReceiverEntryBytes = kReceiverTextCount * kReceiverTextUnits * 2;
// These asserts tie the offsets to the capacities, so resizing a field without moving the fields
// after it fails to compile.
static_assert(kReceiversAt + kMaxPadlinkReceivers * kReceiverEntryBytes == kSerialAt);
static_assert(kReportAt + kReportUnits * 2 == kCommandAt);
static_assert(kSetupSucceededAt + 4 == kPadlinkRecordSize);

// The helper command record.
constexpr std::size_t kHelperVersionAt = 0;
constexpr std::size_t kHelperDebugAt = 4;
constexpr std::size_t kHelperKindAt = 8;
constexpr std::size_t kHelperOperationAt = 12;
constexpr std::size_t kHelperSessionAt = 16;
// The session id is 8 bytes at 16, so serial starts at 24; 256 serial units end at 536, and 32
// transport units end at 600, the command text offset.
constexpr std::size_t kHelperSerialAt = 24;
constexpr std::size_t kHelperTransportAt = 536;
static_assert(kHelperTransportAt + kHelperTransportIdUnits * 2 == kHelperCommandTextOffset);

// Pairs a field's byte offset and capacity with the PadlinkRecord member it maps to, so decoding
// and encoding share one table.
struct TextField {
    std::size_t offset;
    std::size_t units;
    std::string PadlinkRecord::*member;
};

constexpr std::array<TextField, 6> kRecordTexts{{
    {kDestinationAt, kDestinationUnits, &PadlinkRecord::destination},
    {kSerialAt, kSerialUnits, &PadlinkRecord::serial},
    {kTransportIdAt, kTransportIdUnits, &PadlinkRecord::transportId},
    {kMessageAt, kMessageUnits, &PadlinkRecord::message},
    {kReportAt, kReportUnits, &PadlinkRecord::report},
    {kCommandAt, kCommandUnits, &PadlinkRecord::command},
}};

// The caller must keep at + 4 within bytes; the unsigned char cast stops bytes above 0x7F from
// sign-extending into the value.
std::uint32_t ReadU32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return value;
}

// Low word first: bytes 01 00 00 00 02 00 00 00 give 0x0000000200000001.
std::uint64_t ReadU64(std::string_view bytes, std::size_t at) {
    return ReadU32(bytes, at) | (static_cast<std::uint64_t>(ReadU32(bytes, at + 4)) << 32);
}

void WriteU32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

void WriteU64(std::string& bytes, std::size_t at, std::uint64_t value) {
    WriteU32(bytes, at, static_cast<std::uint32_t>(value));
    WriteU32(bytes, at + 4, static_cast<std::uint32_t>(value >> 32));
}

// The UTF-16 text before the first NUL within `units`; std::nullopt without a NUL or when the
// units before it are not well-formed UTF-16.
std::optional<std::string> ReadText(std::string_view bytes, std::size_t at, std::size_t units) {
    std::u16string text;
    for (std::size_t i = 0; i < units; ++i) {
        const auto unit =
            static_cast<char16_t>(static_cast<unsigned char>(bytes[at + 2 * i]) |
                                  (static_cast<unsigned char>(bytes[at + 2 * i + 1]) << 8));
        // Only the units before the first NUL are checked; whatever follows it in the field is
        // ignored.
        if (unit == u'\0') {
            return Utf16ToUtf8(text);
        }
        text.push_back(unit);
    }
    // A field filled without any NUL is rejected, e.g. 32 non-zero units in the 32-unit transport
    // id.
    return std::nullopt;
}

// Writes `text` as UTF-16 cut to `units` - 1 units and NUL-padded to the field's end.
void WriteText(std::string& bytes, std::size_t at, std::size_t units, std::string_view text) {
    // Invalid UTF-8 is replaced before conversion; if the conversion still fails, the field is
    // written empty.
    std::u16string wide = Utf8ToUtf16(ReplaceInvalidUtf8(text)).value_or(std::u16string());
    // Example: a 32-unit field keeps at most 31 units, so the last unit is always the NUL.
    if (wide.size() > units - 1) {
        wide.resize(units - 1);
        // A high surrogate whose partner was cut off would be an unpaired one.
        if (!wide.empty() && wide.back() >= 0xD800 && wide.back() <= 0xDBFF) {
            wide.pop_back();
        }
    }
    // The whole field is cleared, so no bytes from earlier contents remain past the text.
    std::memset(bytes.data() + at, 0, units * 2);
    for (std::size_t i = 0; i < wide.size(); ++i) {
        bytes[at + 2 * i] = static_cast<char>(wide[i] & 0xFF);
        bytes[at + 2 * i + 1] = static_cast<char>(wide[i] >> 8);
    }
}

// Example: entry 2, text 1 sits at 1056 + 2 * 1536 + 512 = 4640.
std::size_t ReceiverTextAt(std::size_t entry, std::size_t text) {
    return kReceiversAt + entry * kReceiverEntryBytes + text * kReceiverTextUnits * 2;
}

// Empty parts are kept: "a  b" gives "a", "" and "b", and an empty text gives one empty part. On
// the last part end is npos, and substr clamps the length to the rest of the text.
std::vector<std::string_view> SplitOn(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

template <typename Number>
std::optional<Number> ParseDigits(std::string_view text) {
    // The digit check rejects a leading minus, which from_chars would accept for signed types, and
    // also blanks and empty text.
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value too large for Number fails here, e.g. 2147483648 for std::int32_t.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

constexpr std::array<std::string_view, 5> kMediaVerbs{"play", "pause", "previous", "next", "seek"};
constexpr std::string_view kRead = "read";
constexpr std::string_view kPoll = "poll";
constexpr std::string_view kDismissPrefix = "dismiss\t";
constexpr std::string_view kVersionsQuery = "@versions";
constexpr std::size_t kMaxPackages = 8;
constexpr std::size_t kMaxPackageName = 255;

// Exactly three words separated by single blanks; a double blank makes an empty word that fails.
// Example: "3 seek 1500" passes, while "0 play 1" fails because the session must be at least 1.
bool IsMediaControl(std::string_view command) {
    const auto words = SplitOn(command, ' ');
    if (words.size() != 3) {
        return false;
    }
    const auto session = ParseDigits<std::int32_t>(words[0]);
    return session && *session >= 1 &&
           std::find(kMediaVerbs.begin(), kMediaVerbs.end(), words[1]) != kMediaVerbs.end() &&
           ParseDigits<std::int64_t>(words[2]).has_value();
}

bool IsDismiss(std::string_view command) {
    // The key after the tab must not be empty, so "dismiss" plus a tab alone is refused.
    if (!command.starts_with(kDismissPrefix) || command.size() == kDismissPrefix.size()) {
        return false;
    }
    const std::string_view key = command.substr(kDismissPrefix.size());
    return std::all_of(key.begin(), key.end(),
                       [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

bool IsPackageName(std::string_view name) {
    const auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_';
    };
    // A name needs at least one dot: "com.example" passes, "example" does not.
    return !name.empty() && name.size() <= kMaxPackageName &&
           name.find('.') != std::string_view::npos &&
           std::all_of(name.begin(), name.end(), allowed);
}

// An empty command splits into one empty name, which IsPackageName rejects, so at least one name
// is required; nine or more names are refused.
bool IsPackageList(std::string_view command) {
    const auto names = SplitOn(command, ' ');
    return names.size() <= kMaxPackages && std::all_of(names.begin(), names.end(), IsPackageName);
}

}  // namespace

std::optional<PadlinkRecord> DecodePadlinkRecord(std::string_view bytes) {
    // The exact size check keeps every fixed offset read below within the buffer.
    if (bytes.size() != kPadlinkRecordSize) {
        return std::nullopt;
    }
    PadlinkRecord record;
    record.version = ReadU32(bytes, kVersionAt);
    record.kind = ReadU32(bytes, kKindAt);
    record.requestId = ReadU32(bytes, kRequestIdAt);
    record.receiverCount = ReadU32(bytes, kReceiverCountAt);
    // Header values are checked before any text is decoded.
    if (record.version != kPadlinkRecordVersion || record.kind < kFirstPadlinkKind ||
        record.kind > kLastPadlinkKind || record.receiverCount > kMaxPadlinkReceivers) {
        return std::nullopt;
    }
    // These flags are kept as raw 32-bit values; no check limits them to 0 or 1.
    record.busy = ReadU32(bytes, kBusyAt);
    record.activity = ReadU32(bytes, kActivityAt);
    record.third = ReadU32(bytes, kThirdAt);
    record.castOwner = ReadU32(bytes, kCastOwnerAt);
    record.setupRunning = ReadU32(bytes, kSetupRunningAt);
    record.setupSucceeded = ReadU32(bytes, kSetupSucceededAt);
    for (const TextField& field : kRecordTexts) {
        auto text = ReadText(bytes, field.offset, field.units);
        if (!text) {
            return std::nullopt;
        }
        // Assigns through the member pointer, so each table row fills its own field.
        record.*field.member = std::move(*text);
    }
    // Every entry's texts must be terminated, counted or not: the sender fills the whole
    // array and a missing NUL means it wrote past what it meant to.
    for (std::size_t entry = 0; entry < kMaxPadlinkReceivers; ++entry) {
        for (std::size_t text = 0; text < kReceiverTextCount; ++text) {
            auto value = ReadText(bytes, ReceiverTextAt(entry, text), kReceiverTextUnits);
            if (!value) {
                return std::nullopt;
            }
            record.receivers[entry].texts[text] = std::move(*value);
        }
    }
    return record;
}

std::string EncodePadlinkRecord(const PadlinkRecord& record) {
    // Zero-filled, so every field tail and any gap between fields is NUL.
    std::string bytes(kPadlinkRecordSize, '\0');
    WriteU32(bytes, kVersionAt, record.version);
    WriteU32(bytes, kKindAt, record.kind);
    WriteU32(bytes, kRequestIdAt, record.requestId);
    WriteU32(bytes, kReceiverCountAt, record.receiverCount);
    WriteU32(bytes, kBusyAt, record.busy);
    WriteU32(bytes, kActivityAt, record.activity);
    WriteU32(bytes, kThirdAt, record.third);
    WriteU32(bytes, kCastOwnerAt, record.castOwner);
    WriteU32(bytes, kSetupRunningAt, record.setupRunning);
    WriteU32(bytes, kSetupSucceededAt, record.setupSucceeded);
    for (const TextField& field : kRecordTexts) {
        WriteText(bytes, field.offset, field.units, record.*field.member);
    }
    for (std::size_t entry = 0; entry < kMaxPadlinkReceivers; ++entry) {
        for (std::size_t text = 0; text < kReceiverTextCount; ++text) {
            WriteText(bytes, ReceiverTextAt(entry, text), kReceiverTextUnits,
                      record.receivers[entry].texts[text]);
        }
    }
    return bytes;
}

std::optional<HelperRequest> DecodeHelperRequest(std::string_view bytes) {
    if (bytes.size() != kHelperRequestSize) {
        return std::nullopt;
    }
    // Layout: version at 0, requesterPid at 4, requestId at 8; the requester pid is not checked.
    HelperRequest request{ReadU32(bytes, 0), ReadU32(bytes, 4), ReadU64(bytes, 8)};
    if (request.version != kHelperRequestVersion || request.requestId == 0) {
        return std::nullopt;
    }
    return request;
}

std::string EncodeHelperRequest(const HelperRequest& request) {
    std::string bytes(kHelperRequestSize, '\0');
    WriteU32(bytes, 0, request.version);
    WriteU32(bytes, 4, request.requesterPid);
    WriteU64(bytes, 8, request.requestId);
    return bytes;
}

std::optional<HelperCommand> DecodeHelperCommand(std::string_view bytes) {
    if (bytes.size() != kHelperCommandSize) {
        return std::nullopt;
    }
    const std::uint32_t version = ReadU32(bytes, kHelperVersionAt);
    const std::uint32_t debug = ReadU32(bytes, kHelperDebugAt);
    const std::uint32_t kind = ReadU32(bytes, kHelperKindAt);
    const std::uint32_t operation = ReadU32(bytes, kHelperOperationAt);
    HelperCommand command;
    // Read before validation so all header conditions can be tested in one expression.
    command.sessionId = ReadU64(bytes, kHelperSessionAt);
    if (version != kHelperCommandVersion || debug > 1 || kind < 1 || kind > 3 || operation < 1 ||
        operation > 2 || command.sessionId == 0) {
        return std::nullopt;
    }
    command.debug = debug == 1;
    command.kind = static_cast<HelperKind>(kind);
    command.operation = static_cast<HelperOperation>(operation);
    if (command.debug && command.kind != HelperKind::Notifications) {
        return std::nullopt;
    }
    auto serial = ReadText(bytes, kHelperSerialAt, kHelperSerialUnits);
    auto transport = ReadText(bytes, kHelperTransportAt, kHelperTransportIdUnits);
    // The command area runs from byte 600 to the record's end, 65,544 bytes of raw UTF-8 rather
    // than UTF-16.
    const std::string_view area = bytes.substr(kHelperCommandTextOffset);
    // A NUL must occur inside the area; bytes after it are ignored.
    const std::size_t end = area.find('\0');
    if (!serial || serial->empty() || !transport || transport->empty() ||
        end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view text = area.substr(0, end);
    // CR and LF are refused for both operations, including Close, whose text gets no further
    // check.
    if (text.find_first_of("\r\n") != std::string_view::npos) {
        return std::nullopt;
    }
    // Only the Command operation is held to the grammar; Close passes with any such text.
    if (command.operation == HelperOperation::Command &&
        !IsAllowedHelperCommand(command.kind, text)) {
        return std::nullopt;
    }
    command.serial = std::move(*serial);
    command.transportId = std::move(*transport);
    command.command = text;
    return command;
}

std::string EncodeHelperCommand(const HelperCommand& command) {
    std::string bytes(kHelperCommandSize, '\0');
    WriteU32(bytes, kHelperVersionAt, command.version);
    WriteU32(bytes, kHelperDebugAt, command.debug ? 1 : 0);
    WriteU32(bytes, kHelperKindAt, static_cast<std::uint32_t>(command.kind));
    WriteU32(bytes, kHelperOperationAt, static_cast<std::uint32_t>(command.operation));
    WriteU64(bytes, kHelperSessionAt, command.sessionId);
    WriteText(bytes, kHelperSerialAt, kHelperSerialUnits, command.serial);
    WriteText(bytes, kHelperTransportAt, kHelperTransportIdUnits, command.transportId);
    // At most 65,543 bytes are copied, so the record's last byte always stays NUL.
    const std::size_t length = std::min(command.command.size(), kHelperCommandTextBytes - 1);
    std::memcpy(bytes.data() + kHelperCommandTextOffset, command.command.data(), length);
    return bytes;
}

bool IsAllowedHelperCommand(HelperKind kind, std::string_view command) {
    switch (kind) {
        case HelperKind::MediaSessions:
            return command == kRead || command == kPoll || IsMediaControl(command);
        case HelperKind::Notifications:
            return command == kRead || command == kPoll || IsDismiss(command);
        case HelperKind::AppIcons:
            return command == kVersionsQuery || IsPackageList(command);
    }
    // Reached only for a kind value outside the three enumerators, such as one cast from an
    // unchecked integer.
    return false;
}

}  // namespace oru::android
