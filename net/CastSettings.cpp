/*
 * Reads the receiver's stream settings from its capabilities JSON with text scans, not a full
 * parse, and checks them against fixed tables of allowed values. It then fits the size and frame
 * rate and builds the body of the cast request. IsValidJson hands text to SQLite's json_valid,
 * because the receiver's settings object is copied verbatim into that body. CastToReceiver uses
 * them in this order: StreamSettingsObject, ReadStreamSettings, ApplySessionSize,
 * AreStreamSettingsValid with IsValidJson, IsSupportedByReceiver, LimitedFrameRate, then CastBody.
 * The status and takeover helpers decide whether the user is asked before a receiver in use is
 * taken over.
 */
#include "net/CastSettings.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <memory>

#include "base/JsonEscape.h"
#include "base/JsonFields.h"
#include "base/Utf.h"

namespace oru {
namespace {

// The four whitespace characters JSON allows between tokens.
constexpr std::string_view kBlanks = " \t\r\n";

struct Size {
    std::int32_t width;
    std::int32_t height;
};
// Only these sizes pass AreStreamSettingsValid, and so does ApplySessionSize's result only when it
// lands on one of them.
constexpr std::array<Size, 6> kResolutions{
    {{640, 360}, {854, 480}, {1280, 720}, {1920, 1080}, {2560, 1440}, {3840, 2160}}};
constexpr std::array<std::int32_t, 9> kFrameRates{24, 25, 30, 50, 60, 90, 120, 144, 240};
constexpr std::array<std::string_view, 4> kFramePacings{"latency", "balanced", "limited", "smooth"};
constexpr std::array<std::int32_t, 3> kAudioChannels{2, 6, 8};
constexpr std::array<std::string_view, 4> kCodecs{"auto", "h264", "hevc", "av1"};
constexpr std::array<std::string_view, 3> kAutoCodecs{"h264", "hevc", "av1"};
// Each of these flags must be present as a bare true or false. One missing or quoted flag makes
// ReadStreamSettings set the bitrate to 0, which AreStreamSettingsValid then rejects.
constexpr std::array<std::string_view, 8> kStrictFlags{
    "stretch",   "playAudioOnPc", "desktopMouse", "touchscreenTrackpad",
    "unlockFps", "fullRange",     "hdr",          "automaticBitrate"};
// The bitrate range is inclusive at both ends: 1 and 100 pass, 0 and 101 fail.
constexpr std::int32_t kMinBitrate = 1;
constexpr std::int32_t kMaxBitrate = 100;
// The frame rate may exceed the display's maximum by up to this much. With a maximum of 59.94, 60
// fps passes and 90 fps fails.
constexpr double kRefreshTolerance = 1.0;
// Session refresh rates below this are ignored by LimitedFrameRate.
constexpr double kMinSessionRefreshRate = 2.0;
// A stream 3840 wide is keyed as "4k", whatever its height.
constexpr std::int32_t kWidthShownAs4k = 3840;

// Begins with the period that ends the sentence naming the host, then a blank line with CRLF
// breaks.
constexpr std::string_view kTakeoverSentence =
    ".\r\n\r\nKirim permintaan mengambil alih? Pengguna di receiver harus menyetujuinya.";
constexpr std::string_view kOtherPc = "PC lain";

template <typename Range, typename Value>
bool Contains(const Range& range, const Value& value) {
    return std::find(std::begin(range), std::end(range), value) != std::end(range);
}

// A flag's value as the receiver wrote it: true or false bare, anything else (a quoted
// "true", a number, nothing) is no flag at all.
std::optional<bool> ReadFlag(std::string_view object, std::string_view key) {
    // Only the first occurrence of the quoted key and the first ':' after it are examined.
    const std::string quotedKey = "\"" + std::string(key) + "\"";
    const std::size_t keyAt = object.find(quotedKey);
    if (keyAt == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t colonAt = object.find(':', keyAt + quotedKey.size());
    if (colonAt == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t valueAt = object.find_first_not_of(kBlanks, colonAt + 1);
    // A quoted value is rejected here, before JsonFieldText can return its unquoted contents, so
    // "true" in quotes never counts as true.
    if (valueAt == std::string_view::npos || object[valueAt] == '"') {
        return std::nullopt;
    }
    const std::string raw = JsonFieldText(object, key);
    if (raw == "true") {
        return true;
    }
    if (raw == "false") {
        return false;
    }
    return std::nullopt;
}

// The object that is the value of member `key`. Unlike the plain field scanner this skips a
// text that only occurs as a value: a stream set to "codec":"h264" must not hide the
// receiver's "h264" object behind it.
std::string MemberObject(std::string_view text, std::string_view key) {
    const std::string quotedKey = "\"" + std::string(key) + "\"";
    // Each search resumes one byte after the last hit, so overlapping or repeated texts are each
    // tried.
    for (std::size_t at = text.find(quotedKey); at != std::string_view::npos;
         at = text.find(quotedKey, at + 1)) {
        const std::size_t colonAt = text.find_first_not_of(kBlanks, at + quotedKey.size());
        // An occurrence not followed by ':' is a string value or part of a text, not a member
        // name.
        if (colonAt == std::string_view::npos || text[colonAt] != ':') {
            continue;
        }
        const std::size_t valueAt = text.find_first_not_of(kBlanks, colonAt + 1);
        if (valueAt != std::string_view::npos && text[valueAt] == '{') {
            // Scanning from this occurrence keeps JsonFieldObject from stopping at an earlier
            // occurrence that was only a value.
            return JsonFieldObject(text.substr(at), key);
        }
    }
    return {};
}

// A missing flag, a quoted one and a non-boolean all read as false.
bool IsBareTrue(std::string_view object, std::string_view key) {
    return ReadFlag(object, key).value_or(false);
}

// Every `"key"` followed by blanks, ':', blanks and digits becomes `"key":value`.
std::string ReplaceNumberMember(std::string_view text, std::string_view key, std::int32_t value) {
    // The blanks around the colon are dropped. With value 1280, `"width" : 1920,` becomes
    // `"width":1280,`. A value that is quoted or negative is left as it is.
    const std::string quotedKey = "\"" + std::string(key) + "\"";
    std::string result;
    std::size_t copied = 0;
    for (std::size_t at = text.find(quotedKey); at != std::string_view::npos;
         at = text.find(quotedKey, at + 1)) {
        std::size_t pos = text.find_first_not_of(kBlanks, at + quotedKey.size());
        if (pos == std::string_view::npos || text[pos] != ':') {
            continue;
        }
        pos = text.find_first_not_of(kBlanks, pos + 1);
        if (pos == std::string_view::npos || text[pos] < '0' || text[pos] > '9') {
            continue;
        }
        // When digits run to the end of the text, find gives npos and the min clamps it to the
        // size.
        const std::size_t end = std::min(text.find_first_not_of("0123456789", pos), text.size());
        result.append(text.substr(copied, at - copied));
        result.append(quotedKey).append(":").append(std::to_string(value));
        copied = end;
        // The loop's at + 1 then resumes the search right after the replaced digits; end is always
        // past at, so this cannot go backwards.
        at = end - 1;
    }
    // Copies the tail after the last replacement, or the whole text when nothing matched.
    result.append(text.substr(copied));
    return result;
}

// A text of ours placed in a JSON string: escaped, and any byte that is not UTF-8 replaced.
std::string JsonText(std::string_view text) {
    return JsonEscape(ReplaceInvalidUtf8(text));
}

const char* JsonBool(bool value) {
    return value ? "true" : "false";
}

}  // namespace

// Missing numbers read as 0, and 0 is in none of the tables, so a missing width, fps or bitrate
// makes the settings invalid later.
StreamSettings ReadStreamSettings(std::string_view object) {
    StreamSettings settings;
    settings.width = JsonFieldInt(object, "width", 0);
    settings.height = JsonFieldInt(object, "height", 0);
    settings.fps = JsonFieldInt(object, "fps", 0);
    settings.bitrate = JsonFieldInt(object, "bitrate", 0);
    settings.codec = JsonFieldText(object, "codec");
    settings.framePacing = JsonFieldText(object, "framePacing");
    settings.audioChannels = JsonFieldInt(object, "audioChannels", 0);
    settings.automaticBitrate = IsBareTrue(object, "automaticBitrate");
    settings.hdr = IsBareTrue(object, "hdr");
    settings.touchscreenTrackpad = IsBareTrue(object, "touchscreenTrackpad");
    settings.unlockFps = IsBareTrue(object, "unlockFps");
    settings.fullRange = IsBareTrue(object, "fullRange");
    settings.stretch = IsBareTrue(object, "stretch");
    settings.playAudioOnPc = IsBareTrue(object, "playAudioOnPc");
    settings.desktopMouse = IsBareTrue(object, "desktopMouse");
    // Here presence matters, not value: a flag written bare as false still counts as present.
    for (const std::string_view flag : kStrictFlags) {
        if (!ReadFlag(object, flag)) {
            settings.bitrate = 0;
        }
    }
    return settings;
}

// Codec "auto" is accepted here and resolved by IsSupportedByReceiver. HDR combined with h264 is
// always rejected.
bool AreStreamSettingsValid(const StreamSettings& settings) {
    const bool knownSize =
        std::any_of(kResolutions.begin(), kResolutions.end(), [&](const Size& size) {
            return size.width == settings.width && size.height == settings.height;
        });
    return knownSize && Contains(kFramePacings, settings.framePacing) &&
           Contains(kAudioChannels, settings.audioChannels) &&
           Contains(kFrameRates, settings.fps) && settings.bitrate >= kMinBitrate &&
           settings.bitrate <= kMaxBitrate && Contains(kCodecs, settings.codec) &&
           !(settings.hdr && settings.codec == "h264");
}

// 1920×1080 at 60 fps gives "p1080_60"; 3840×2160 at 120 fps gives "p4k_120".
std::string StreamModeKey(std::int32_t width, std::int32_t height, std::int32_t fps) {
    return "p" + (width == kWidthShownAs4k ? std::string("4k") : std::to_string(height)) + "_" +
           std::to_string(fps);
}

bool IsSupportedByReceiver(const StreamSettings& settings, std::string_view capabilities) {
    const std::string display = MemberObject(capabilities, "display");
    // With unlockFps set, the display's refresh limit is not checked.
    if (!settings.unlockFps) {
        const double maxRefreshRate = JsonFieldNumber(display, "maxRefreshRate", 0.0);
        // A maximum of 1 or less, including a missing field that reads as 0, means no limit is
        // applied.
        if (maxRefreshRate > 1.0 && settings.fps > maxRefreshRate + kRefreshTolerance) {
            return false;
        }
    }
    if (settings.hdr && !IsBareTrue(display, "hdr10Display")) {
        return false;
    }
    const std::string modeKey = StreamModeKey(settings.width, settings.height, settings.fps);
    // Looks up the codec's object, with "Hdr" appended for HDR streams (for example "hevcHdr"),
    // and requires the mode key in it to be a bare true.
    const auto supports = [&](std::string_view codec) {
        const std::string object =
            MemberObject(capabilities, std::string(codec) + (settings.hdr ? "Hdr" : ""));
        return IsBareTrue(object, modeKey);
    };
    // "auto" is supported when any of h264, hevc or av1 offers the mode.
    if (settings.codec == "auto") {
        return std::any_of(kAutoCodecs.begin(), kAutoCodecs.end(), supports);
    }
    return supports(settings.codec);
}

// A request of 0×0 keeps the receiver's size. A request may only shrink the size, in both
// dimensions. For example 1280×720 against 1920×1080 rewrites both the settings and the object
// text; 2560×1440 fails.
bool ApplySessionSize(StreamSettings& settings, std::string& objectText, std::int32_t width,
                      std::int32_t height) {
    if (width == 0 && height == 0) {
        return true;
    }
    // A width of 0 with a non-zero height passes this test, but width 0 then fails the resolution
    // table in AreStreamSettingsValid.
    if (width > settings.width || height > settings.height) {
        return false;
    }
    settings.width = width;
    settings.height = height;
    objectText =
        ReplaceNumberMember(ReplaceNumberMember(objectText, "width", width), "height", height);
    return true;
}

std::int32_t LimitedFrameRate(const StreamSettings& settings, double sessionRefreshRate) {
    // Only "limited" pacing is affected. The negated comparison also rejects a NaN refresh rate.
    if (settings.framePacing != "limited" || !(sessionRefreshRate >= kMinSessionRefreshRate)) {
        return settings.fps;
    }
    // With fps 60 and a session rate of 59.94, rounded is 60.44, giving min(59, 60) = 59. A rate
    // of 50 gives 50.5 < 60, so fps stays 60. A rate of 120 gives min(119, 60) = 60.
    const double rounded = sessionRefreshRate + 0.5;
    if (rounded < settings.fps) {
        return settings.fps;
    }
    // A refresh rate too large for the frame-rate type cannot lower the frame rate anyway.
    if (rounded >= static_cast<double>(INT32_MAX)) {
        return settings.fps;
    }
    return std::min(static_cast<std::int32_t>(rounded) - 1, settings.fps);
}

// Leading whitespace is skipped and from_chars reads the longest number prefix, so trailing text
// is ignored. "60.0" gives 60, while an empty field, letters, inf or nan give the fallback.
double JsonFieldNumber(std::string_view text, std::string_view key, double fallback) {
    const std::string field = JsonFieldText(text, key);
    const std::size_t start = field.find_first_not_of(" \t\r\n\v\f");
    if (start == std::string::npos) {
        return fallback;
    }
    double value = 0;
    const auto [end, error] =
        std::from_chars(field.data() + start, field.data() + field.size(), value);
    if (error != std::errc{} || !std::isfinite(value)) {
        return fallback;
    }
    return value;
}

std::string StreamSettingsObject(std::string_view capabilities) {
    return JsonFieldObject(capabilities, "streamSettings");
}

std::optional<std::string> CastBody(const CastBodyInputs& inputs) {
    // The front check demands an object with no leading blanks; json_valid alone would also accept
    // arrays and scalars.
    if (inputs.pcSettings.empty() || inputs.pcSettings.front() != '{' ||
        !IsValidJson(inputs.pcSettings)) {
        return std::nullopt;
    }
    // An empty computer name, or one that is not valid UTF-8, is replaced by kDefaultHostName.
    const std::string_view hostName = CastHostName(inputs.hostName);
    const StreamSettings& s = inputs.settings;
    std::string body = "{\"hostAddress\":\"" + JsonText(inputs.hostAddress) + "\"";
    body += ",\"port\":" + std::to_string(kEngineStreamPort);
    body += ",\"scalingMode\":\"" + std::string(s.stretch ? "stretch" : "fit") + "\"";
    body += ",\"mouseMode\":\"" +
            std::string(s.desktopMouse ? "desktopAbsolute" : "gameRawRelative") + "\"";
    body += ",\"clientId\":\"" + JsonText(inputs.clientId) + "\"";
    body += ",\"hostName\":\"" + JsonText(hostName) + "\"";
    body += ",\"touchControlMode\":\"" +
            std::string(s.touchscreenTrackpad ? "touchpad" : "directTouch") + "\"";
    body += ",\"gamepadAvailable\":" + std::string(JsonBool(inputs.gamepadAvailable));
    body += ",\"width\":" + std::to_string(s.width);
    body += ",\"height\":" + std::to_string(s.height);
    body += ",\"fps\":" + std::to_string(s.fps);
    body += ",\"hdr\":" + std::string(JsonBool(s.hdr));
    // Inserted verbatim; the checks above are what keep the body valid JSON.
    body += ",\"pcSettings\":" + inputs.pcSettings;
    body += ",\"hostPlatform\":\"windows\"";
    // The token is written as a quoted decimal text, not a JSON number; for example 42 becomes
    // "42".
    body += ",\"transportToken\":\"" + std::to_string(inputs.transportToken) + "\"";
    body += ",\"requestTakeover\":" + std::string(JsonBool(inputs.requestTakeover));
    body += "}";
    return body;
}

bool IsValidJson(std::string_view text) {
    // These checks run before SQLite sees the text, so text with a NUL byte or bad UTF-8 is
    // refused here.
    if (!IsValidUtf8(text) || text.find('\0') != std::string_view::npos) {
        return false;
    }
    sqlite3* raw = nullptr;
    // Each call opens its own in-memory database; any SQLite failure counts as invalid JSON.
    if (sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) !=
        SQLITE_OK) {
        // sqlite3_open_v2 can return a handle even when it fails, so that handle is closed;
        // closing a null handle does nothing.
        sqlite3_close(raw);
        return false;
    }
    const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    sqlite3_stmt* rawStatement = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT json_valid(?1)", -1, &rawStatement, nullptr) !=
        SQLITE_OK) {
        return false;
    }
    const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(rawStatement,
                                                                               sqlite3_finalize);
    // SQLITE_STATIC does not copy the text. That is sound only because the statement is finalized
    // before text goes out of scope, which the unique_ptrs ensure.
    if (sqlite3_bind_text(statement.get(), 1, text.data(), static_cast<int>(text.size()),
                          SQLITE_STATIC) != SQLITE_OK) {
        return false;
    }
    // json_valid returns 1 for valid JSON, so any other result or a failed step means false.
    return sqlite3_step(statement.get()) == SQLITE_ROW &&
           sqlite3_column_int(statement.get(), 0) == 1;
}

std::string_view CastHostName(std::string_view computerName) {
    return computerName.empty() || !IsValidUtf8(computerName) ? kDefaultHostName : computerName;
}

ReceiverStatus ReadReceiverStatus(std::string_view body) {
    return ReceiverStatus{.state = JsonFieldText(body, "state"),
                          .activeClientId = JsonFieldText(body, "activeClientId"),
                          .activeHost = JsonFieldText(body, "activeHost")};
}

// Only these two states count as busy; any other state, or none, lets the cast go ahead without
// asking.
bool IsReceiverBusy(const ReceiverStatus& status) {
    return status.state == "streaming" || status.state == "starting";
}

// A client id, when the receiver reports one, decides alone. Otherwise the host names are compared
// after CastHostName, so an unreadable local name matches a receiver that reports the default
// name.
bool IsOwnStream(const ReceiverStatus& status, std::string_view clientId,
                 std::string_view hostName) {
    if (!status.activeClientId.empty()) {
        return status.activeClientId == clientId;
    }
    return status.activeHost == CastHostName(hostName);
}

std::string TakeoverQuestionText(std::string_view usedBy, std::string_view activeHost) {
    std::string name;
    // Bad UTF-8 is repaired first, then bytes below 0x20 and DEL are dropped; for example
    // "Desk\tPC" becomes "DeskPC".
    for (const char c : ReplaceInvalidUtf8(activeHost)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            name += c;
        }
    }
    // A name left empty after filtering is shown as kOtherPc.
    return std::string(usedBy) + " " + (name.empty() ? std::string(kOtherPc) : name) +
           std::string(kTakeoverSentence);
}

}  // namespace oru
