/*
 * Carries out the camera window's phone calls through the context's send function, with adb as a
 * fallback. CheckCameraSupport asks /v1/info for camera support. When the app does not answer, it
 * finds the USB phone whose route table uses the same address, reads that phone's features over
 * adb and probes the status endpoint. CameraRequest sends a body carrying the Host's public-key
 * fingerprint and retries while approval is pending, but stops if the data directory's epoch
 * changes. PrepareUsbDevice submits a setup request, polls it until it finishes or 180 seconds
 * pass, then opens the app over adb.
 */
#include "camera/CameraControl.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <exception>
#include <span>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/CommandLine.h"
#include "base/Hex.h"
#include "base/JsonEscape.h"
#include "base/JsonFields.h"
#include "base/Sha256.h"
#include "base/Utf.h"
#include "net/DeviceAuthorization.h"
#include "net/TlsIdentity.h"
#include "platform/System.h"

namespace oru::camera {
namespace {

using android::AdbDeviceEntry;
using android::AdbDeviceState;
using android::AdbRunStatus;

constexpr std::string_view kUnknownComputer = "Windows PC";
constexpr std::string_view kCameraFeature = "feature:android.hardware.camera.any";
// Serial and transport id are cut to these lengths in the setup request, and the status poll
// compares against the cut values, so both sides see the same strings.
constexpr std::size_t kSetupSerialLimit = 255;
constexpr std::size_t kSetupTransportLimit = 31;

[[noreturn]] void Fail(const std::string& message) {
    throw std::runtime_error(message);
}

// A context sleep lets tests run approval retries and preparation polls without waiting in real
// time.
void Wait(const CameraPhoneContext& context, std::chrono::milliseconds delay) {
    if (context.sleep) {
        context.sleep(delay);
    } else {
        std::this_thread::sleep_for(delay);
    }
}

ControlResponse Send(const CameraPhoneContext& context, const std::string& address,
                     std::string method, std::string path, std::string body,
                     std::chrono::milliseconds timeout) {
    ControlRequest request;
    request.address = address;
    request.method = std::move(method);
    request.path = std::move(path);
    request.body = std::move(body);
    request.timeout = timeout;
    return context.send(request);
}

std::filesystem::path AdbPath(const CameraPhoneContext& context) {
    return context.adbPath.empty() ? android::LocateAdb() : context.adbPath;
}

// Truncated output counts as a failure, because a cut listing or route table could leave out the
// phone or the feature being looked for.
bool Succeeded(const android::AdbRunResult& result) {
    return result.status == AdbRunStatus::Succeeded && !result.truncated;
}

// Whether the route table a phone printed gives it `address` as a source address.
bool RoutesFrom(std::string_view routes, std::string_view address) {
    std::istringstream words{std::string(routes)};
    std::string previous;
    std::string word;
    while (words >> word) {
        if (previous == "src" && word == address) {
            return true;
        }
        previous = std::move(word);
    }
    return false;
}

// Rejects serials that contain ':' or start with "adb-", so only ready entries of other forms that
// also have a transport id count as USB.
bool IsUsbEntry(const AdbDeviceEntry& entry) {
    return entry.state == AdbDeviceState::Ready && !entry.transportId.empty() &&
           entry.serial.find(':') == std::string::npos && !entry.serial.starts_with("adb-");
}

// The USB-attached phone that routes from `address`, or nothing.
std::optional<AdbDeviceEntry> FindUsbPhone(const std::filesystem::path& adb,
                                           const std::string& address) {
    const auto listing =
        android::RunAdb(QuoteArgument(adb.string()) + " devices -l", kCameraAdbTimeout, {});
    // A failed or truncated listing means no phone is found, and the caller then asks for an app
    // update.
    if (!Succeeded(listing)) {
        return std::nullopt;
    }
    for (const AdbDeviceEntry& entry : android::ParseAdbDevices(listing.output)) {
        if (!IsUsbEntry(entry)) {
            continue;
        }
        std::string target;
        try {
            target = android::AdbTargetArguments(adb, entry.serial, entry.transportId);
        } catch (const std::invalid_argument&) {
            continue;  // a listing row adb cannot be pointed at; the others may still do
        }
        // Each USB candidate is asked for its route table. The first one that lists the address as
        // a source is taken as the phone at that address.
        const auto routes = android::RunAdb(target + " shell ip route", kCameraAdbTimeout, {});
        if (Succeeded(routes) && RoutesFrom(routes.output, address)) {
            return entry;
        }
    }
    return std::nullopt;
}

// The USB half of the support check, for an app that does not say whether it has a camera.
std::string CheckOverUsb(const CameraPhoneContext& context, const std::string& address) {
    const std::filesystem::path adb = AdbPath(context);
    const std::optional<AdbDeviceEntry> found = FindUsbPhone(adb, address);
    if (!found) {
        return std::string(kCameraUpdateApp);
    }
    const auto phone = android::ResolveCapturedTransport(adb, *found, {});
    if (!phone) {
        return std::string(kCameraUpdateApp);
    }
    const auto features =
        android::RunAdb(android::AdbTargetArguments(adb, phone->serial, phone->transportId) +
                            " shell pm list features",
                        kCameraAdbTimeout, {});
    if (!Succeeded(features)) {
        return std::string(kCameraUpdateApp);
    }
    // Only a successful feature list that lacks any camera reports the phone as having no camera.
    // Every adb failure before this point asks for an app update instead.
    if (features.output.find(kCameraFeature) == std::string::npos) {
        return std::string(kCameraUnavailable);
    }
    // With a camera present, the probe separates an app that knows the camera endpoints, which
    // answers "unknown" or "expired", from an older app. A status of 0 is treated as no answer,
    // the same way CheckCameraSupport treats it.
    const ControlResponse probe = Send(context, address, "POST", "/v1/camera/status",
                                       std::string(kCameraProbeBody), kCameraInfoTimeout);
    if (probe.status != 0) {
        const std::string status = JsonFieldText(probe.body, "status");
        if (status == "unknown" || status == "expired") {
            return {};
        }
    }
    return std::string(kCameraUpdateApp);
}

// Falls back to the fixed name when the system name is missing or is not valid UTF-8.
std::string ComputerNameForBody(const CameraPhoneContext& context) {
    if (context.computerName) {
        return *context.computerName;
    }
    const auto name = platform::ComputerName();
    return name && IsValidUtf8(*name) ? *name : std::string(kUnknownComputer);
}

}  // namespace

std::string CameraRequestBody(std::string_view token, std::string_view computerName,
                              std::string_view fingerprint) {
    // Only the name is escaped. The token and fingerprint go in unchanged, so they must already be
    // valid inside a JSON string; the fingerprint's lowercase hex is.
    std::string body = R"({"token":")";
    body += token;
    body += R"(","name":")";
    body += JsonEscape(computerName);
    body += R"(","fingerprint":")";
    body += fingerprint;
    body += R"("})";
    return body;
}

std::string CameraHostFingerprint(const std::filesystem::path& dataDirectory) {
    const TlsServerContext identity = LoadTlsIdentity(dataDirectory);
    // The certificate and key pointers are borrowed from the SSL context, so `identity` must stay
    // alive until the digest is taken.
    X509* certificate = SSL_CTX_get0_certificate(identity.get());
    X509_PUBKEY* publicKey = certificate == nullptr ? nullptr : X509_get_X509_PUBKEY(certificate);
    // The first call, with a null buffer, only returns the DER length of the public key. The
    // second call writes into `der` and must return that same length.
    const int length = publicKey == nullptr ? 0 : i2d_X509_PUBKEY(publicKey, nullptr);
    if (length < 1) {
        Fail("Invalid camera host public key");
    }
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* cursor = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509_PUBKEY(publicKey, &cursor) != length) {
        Fail("Invalid camera host public key");
    }
    // The SHA-256 is taken over the DER public key, not the whole certificate. A certificate
    // reissued over the same key therefore keeps the same 64-hex-digit fingerprint.
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int digestLength = 0;
    if (EVP_Digest(der.data(), der.size(), digest.data(), &digestLength, EVP_sha256(), nullptr) !=
            1 ||
        digestLength != kSha256Size) {
        Fail("Camera host fingerprint failed");
    }
    return LowerHex(std::span(digest.data(), digestLength));
}

bool SupportsCameraControl(const CameraPhoneContext& context, const std::string& address) {
    const ControlResponse info = Send(context, address, "GET", "/v1/info", {}, kCameraInfoTimeout);
    // Only the exact text "2" passes. A failed request or any other version gives false.
    return info.success && JsonFieldText(info.body, "protocolVersion") == "2";
}

std::string CheckCameraSupport(const CameraPhoneContext& context, const std::string& address) {
    const ControlResponse info = Send(context, address, "GET", "/v1/info", {}, kCameraInfoTimeout);
    if (info.status == 0) {
        return std::string(kCameraUnreachable);
    }
    // Only "true" and "false" decide the answer directly. A missing field or any other value falls
    // through to the USB check.
    const std::string supported = JsonFieldText(info.body, "cameraSupported");
    if (supported == "true") {
        return {};
    }
    if (supported == "false") {
        return std::string(kCameraUnavailable);
    }
    try {
        return CheckOverUsb(context, address);
    } catch (const std::exception&) {
        // A missing adb client or a target it cannot name: the phone cannot be checked.
        return std::string(kCameraUpdateApp);
    }
}

std::string CameraRequest(const CameraPhoneContext& context, std::string_view action,
                          const std::string& device, std::string_view token) {
    // The fingerprint, body and epoch are computed once. The epoch serves as the baseline that
    // every attempt is checked against.
    const std::string fingerprint = CameraHostFingerprint(context.dataDirectory);
    const std::string body = CameraRequestBody(token, ComputerNameForBody(context), fingerprint);
    const std::string epoch = ReadEpoch(context.dataDirectory);
    const std::string path = "/v1/camera/" + std::string(action);
    bool reviewPosted = false;
    for (int attempt = 0; attempt < kCameraRequestAttempts; ++attempt) {
        if (ReadEpoch(context.dataDirectory) != epoch) {
            Fail("Device access revoked");
        }
        const ControlResponse reply =
            Send(context, device, "POST", path, body, kCameraCommandTimeout);
        if (reply.success) {
            return JsonFieldText(reply.body, "status");
        }
        // Only the "request" action retries. Any other action fails on its first unsuccessful
        // reply.
        if (action != "request") {
            Fail(reply.message);
        }
        // The first identity change is posted once for review. Later changes fail only when the
        // data directory records that fingerprint as denied; otherwise the loop keeps waiting.
        if (reply.hasIdentityChange) {
            if (!reviewPosted) {
                reviewPosted = true;
                if (context.postIdentityChange) {
                    context.postIdentityChange(reply.identityChange);
                }
            } else if (IsIdentityDenied(context.dataDirectory, reply.identityChange.fingerprint)) {
                Fail("Device approval cancelled");
            }
        } else if (JsonFieldText(reply.body, "error") != "device_approval_required") {
            Fail(reply.message);
        }
        Wait(context, kCameraApprovalWait);
    }
    Fail("Device approval timed out");
}

std::string PrepareUsbDevice(const CameraPhoneContext& context, const CameraSetupService& setup,
                             const android::CameraUsbDevice& device) {
    // The counter is static, so every call in the process gets a new id. The pre-increment makes
    // the first id 1.
    static std::atomic<std::uint32_t> requestIds{0};
    // The clock is read through setup.now so tests can move past the 180-second limit.
    const auto now = [&setup] {
        return setup.now ? setup.now() : std::chrono::steady_clock::now();
    };
    android::SetupRequest request;
    request.kind = static_cast<std::uint32_t>(android::SetupKind::CameraPreparation);
    request.requestId = ++requestIds;
    request.serial = device.serial.substr(0, kSetupSerialLimit);
    request.transportId = device.transportId.substr(0, kSetupTransportLimit);
    // A refused submit returns the busy text without polling.
    if (!setup.submit(request)) {
        return "Persiapan perangkat sedang digunakan. Coba lagi sebentar.";
    }
    const auto deadline = now() + kUsbPreparationLimit;
    // Sleeps before each snapshot, so the first status is read one poll interval after the submit.
    while (now() < deadline) {
        Wait(context, kUsbPreparationPoll);
        const android::SetupStatus state = setup.snapshot();
        // A snapshot for a different serial or transport id means the service now reports on
        // another device. The request's cut values are what get compared.
        if (state.serial != request.serial || state.transportId != request.transportId) {
            return "Perangkat berubah. Pilih Samsung kembali.";
        }
        if (state.running) {
            continue;
        }
        if (!state.succeeded) {
            // A failure message starting with "Unsupported:" gets the Android-version text. Any
            // other failure gets the generic retry text.
            return state.message.starts_with("Unsupported:")
                       ? "Persiapan lengkap membutuhkan Android 12 atau lebih baru."
                       : "Persiapan belum selesai. Periksa koneksi USB dan aplikasi di Android, "
                         "lalu coba lagi.";
        }
        try {
            const std::filesystem::path adb = AdbPath(context);
            // Resolves the phone again from the request's own serial and transport id. If no phone
            // resolves, USB is reported as disconnected.
            AdbDeviceEntry entry;
            entry.serial = request.serial;
            entry.transportId = request.transportId;
            entry.state = AdbDeviceState::Ready;
            const auto phone = android::ResolveCapturedTransport(adb, entry, {});
            if (!phone) {
                return "USB terputus. Sambungkan perangkat dan coba lagi.";
            }
            const auto opened = android::RunAdb(
                android::AdbTargetArguments(adb, phone->serial, phone->transportId) +
                    " shell am start -n " + std::string(kCameraAppActivity),
                kCameraAppStartTimeout, {});
            // Only the run status of the start command is checked; its output is not read.
            if (opened.status != AdbRunStatus::Succeeded) {
                return "Buka ORU Stream di Android, lalu coba lagi.";
            }
        } catch (const std::exception&) {
            return "USB terputus. Sambungkan perangkat dan coba lagi.";
        }
        return {};
    }
    return "Persiapan memerlukan waktu terlalu lama. Periksa Android, lalu coba lagi.";
}

std::optional<CameraMode> ChooseFacingMode(const std::vector<CameraMode>& modes,
                                           std::uint32_t facing, const CameraMode& current) {
    // Returns the first mode, in list order, that has the facing and passes the extra test.
    const auto find = [&modes, facing](auto&& matches) -> std::optional<CameraMode> {
        const auto found = std::ranges::find_if(
            modes, [&](const CameraMode& mode) { return mode.facing == facing && matches(mode); });
        return found == modes.end() ? std::nullopt : std::optional(*found);
    };
    // For example, current 1920x1080 at 60 with modes [1280x720@30, 1920x1080@60] of that facing
    // picks the second. Without it, the next choice is width 1280 at 30 fps, whatever the height.
    if (auto same = find([&current](const CameraMode& mode) {
            return mode.width == current.width && mode.height == current.height &&
                   mode.fps == current.fps;
        })) {
        return same;
    }
    if (auto standard =
            find([](const CameraMode& mode) { return mode.width == 1280 && mode.fps == 30; })) {
        return standard;
    }
    // Gives nullopt only when no mode has that facing.
    return find([](const CameraMode&) { return true; });
}

std::optional<CameraMode> ChooseSizeMode(const std::vector<CameraMode>& modes, std::uint32_t facing,
                                         std::uint32_t width, std::uint32_t height,
                                         std::uint32_t fps) {
    const auto sized = [&](const CameraMode& mode) {
        return mode.facing == facing && mode.width == width && mode.height == height;
    };
    // The exact rate is tried first. Asking for 1280x720 at 60 when only 1280x720 at 30 exists
    // gives the 30 fps mode.
    auto found = std::ranges::find_if(
        modes, [&](const CameraMode& mode) { return sized(mode) && mode.fps == fps; });
    if (found == modes.end()) {
        found = std::ranges::find_if(modes, sized);
    }
    return found == modes.end() ? std::nullopt : std::optional(*found);
}

std::optional<std::uint32_t> ParseEncodingBitrate(std::string_view mbps) {
    // Only spaces and tabs are trimmed.
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!mbps.empty() && blank(mbps.front())) {
        mbps.remove_prefix(1);
    }
    while (!mbps.empty() && blank(mbps.back())) {
        mbps.remove_suffix(1);
    }
    double value = 0;
    // The fixed format stops before an exponent such as "1e2". The end check then rejects that,
    // and trailing text such as "5 Mbps".
    const auto [end, error] =
        std::from_chars(mbps.data(), mbps.data() + mbps.size(), value, std::chars_format::fixed);
    if (mbps.empty() || error != std::errc{} || end != mbps.data() + mbps.size() ||
        !std::isfinite(value)) {
        return std::nullopt;
    }
    // Zero means the phone chooses, so it skips the range check.
    if (value == 0) {
        return 0;
    }
    if (value < 0.1 || value > 200) {
        return std::nullopt;
    }
    // Converts Mbps to bits per second, rounded. For example, "2.5" gives 2500000, and 200 gives
    // 200000000, which fits in 32 bits.
    return static_cast<std::uint32_t>(std::llround(value * 1'000'000.0));
}

}  // namespace oru::camera
