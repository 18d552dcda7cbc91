/*
 * Listens on one TCP port and serves one phone at a time over TLS. Each connection is checked for
 * device approval and the pairing code, then its packets are read, video is passed to a
 * CameraDecoder, and the latest decoded frame and live statistics are kept. Start and Stop are
 * serialized by lifecycle_ and own a single worker thread running Run, which accepts, serves and
 * ends each connection in turn. mutex_ guards everything other threads read or queue: status,
 * info, range, control queue, latest frame and connected socket. frameMutex_ and frameReady_ carry
 * only a frame counter, so waiters can sleep until PublishFrame increments it.
 */
#include "camera/CameraReceiver.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "base/Hex.h"
#include "camera/CameraDecoder.h"
#include "net/DeviceAuthorization.h"
#include "platform/System.h"
#include "platform/ThreadName.h"

namespace oru::camera {
namespace {

using namespace std::chrono_literals;

constexpr const char* kListenAddress = "0.0.0.0";
constexpr int kListenBacklog = 1;
constexpr auto kAcceptWait = 100ms;
constexpr auto kIoTimeout = 3000ms;
constexpr auto kReconnectPause = 250ms;
// 16 random bytes, hex-encoded to 32 characters, which is the length ParseHandshake compares.
constexpr std::size_t kPairingCodeBytes = 16;
constexpr std::size_t kReadChunk = 65536;
constexpr std::int64_t kStatisticsWindowMs = 1000;
constexpr const char* kWorkerName = "ORU Camera receive and decode";

[[noreturn]] void Fail(const char* message) {
    throw std::runtime_error(message);
}

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string NewPairingCode() {
    std::array<std::uint8_t, kPairingCodeBytes> random{};
    if (!platform::RandomBytes(random)) {
        Fail("Cannot create camera pairing code");
    }
    return LowerHex(random);
}

// Reads exactly `out.size()` bytes; a close, an error or 3 s without a byte ends the link.
void ReadExact(TlsConnection& connection, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // At most 64 KiB per call, so a 4 MiB payload takes at least 64 reads.
        const std::size_t chunk = std::min(out.size() - done, kReadChunk);
        const long got = connection.Read(reinterpret_cast<char*>(out.data() + done), chunk);
        if (got <= 0) {
            Fail("Camera disconnected or timed out");
        }
        done += static_cast<std::size_t>(got);
    }
}

std::string_view AsText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

CameraReceiver::~CameraReceiver() {
    Stop();
}

std::string CameraReceiver::Start(const std::filesystem::path& dataDirectory,
                                  bool useHardwareDecoding) {
    std::lock_guard lifecycle(lifecycle_);
    // Any running worker is stopped first, so each Start gives a fresh code and the previous code
    // stops working.
    StopLocked();
    std::string code = NewPairingCode();
    TlsServerContext tls = LoadTlsIdentity(dataDirectory);
    platform::ListenFailure failure = platform::ListenFailure::NotBound;
    std::optional<platform::Socket> listener =
        platform::ListenTcp(kListenAddress, kCameraPort, kListenBacklog, &failure);
    if (!listener) {
        // A socket that could not be created gets its own message; every other listen failure is
        // reported as the port being unavailable.
        Fail(failure == platform::ListenFailure::NoSocket ? "Cannot open camera receiver"
                                                          : "Camera port 48304 is unavailable");
    }
    {
        std::lock_guard lock(mutex_);
        pairingCode_ = code;
        status_ = CameraStatus{};
        status_.status = kCameraReady;
    }
    // The worker gets its own copy of the code and takes ownership of the listener and the TLS
    // context.
    worker_ = std::thread(&CameraReceiver::Run, this, std::move(*listener), std::move(tls),
                          dataDirectory, useHardwareDecoding, code);
    return code;
}

void CameraReceiver::Stop() {
    std::lock_guard lifecycle(lifecycle_);
    StopLocked();
}

void CameraReceiver::StopLocked() {
    // The join happens only while a worker exists, but the state below is reset every time, so
    // repeated Stop calls are harmless.
    if (worker_.joinable()) {
        // Set before mutex_ is taken, and TakeConnection tests the flag under mutex_. So either
        // the worker sees the flag, or its socket is already stored here and gets shut down.
        stopping_ = true;
        {
            // A read blocked on the socket returns at once; the worker then sees the flag.
            std::lock_guard lock(mutex_);
            if (connected_.valid()) {
                platform::ShutdownBoth(connected_);
            }
        }
        // Cuts short the worker's pause between connections.
        stopWake_.notify_all();
        worker_.join();
    }
    std::lock_guard lock(mutex_);
    latest_.reset();
    status_ = CameraStatus{};
    pairingCode_.clear();
    info_ = CameraInfo{};
    range_ = CameraEncodingRange{};
    controlQueue_.clear();
    ResetStatistics(0);
    // Cleared only after the join, so the next Start's worker begins with the flag false.
    stopping_ = false;
}

CameraStatus CameraReceiver::Status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

CameraInfo CameraReceiver::Info() const {
    std::lock_guard lock(mutex_);
    return info_;
}

CameraEncodingRange CameraReceiver::EncodingRange() const {
    std::lock_guard lock(mutex_);
    return range_;
}

SharedFrame CameraReceiver::LatestFrame() const {
    std::lock_guard lock(mutex_);
    return latest_;
}

// The caller passes the last counter value it saw. The call returns at once if any frame was
// published since, and returns false on time-out with `seen` unchanged. Starting from 0, it
// returns at the first frame.
bool CameraReceiver::WaitForFrame(std::uint64_t& seen, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(frameMutex_);
    if (!frameReady_.wait_for(lock, timeout, [&] { return frameNumber_ != seen; })) {
        return false;
    }
    seen = frameNumber_;
    return true;
}

void CameraReceiver::RequestConfiguration(std::uint32_t facing, std::uint32_t width,
                                          std::uint32_t height, std::uint32_t fps,
                                          std::uint32_t rotation) {
    const CameraMode mode{facing, width, height, fps};
    std::lock_guard lock(mutex_);
    // Checked against the current connection's capabilities, so every request throws before they
    // arrive, including on version 1 links.
    if (!IsAdvertisedConfiguration(info_, mode, rotation)) {
        throw std::invalid_argument("Unsupported camera configuration");
    }
    // The words are only queued. The worker sends them before reading the next header, so a
    // request made while it waits in a read goes out after the next packet arrives.
    AppendConfigurationRequest(controlQueue_, mode, rotation);
}

void CameraReceiver::RequestEncoding(std::uint32_t bitrate, std::uint32_t profile) {
    std::lock_guard lock(mutex_);
    if (!IsAcceptedEncodingRequest(range_, bitrate, profile)) {
        throw std::invalid_argument("Unsupported camera encoding settings");
    }
    AppendEncodingRequest(controlQueue_, bitrate, profile);
}

void CameraReceiver::Run(platform::Socket listener, TlsServerContext tls,
                         std::filesystem::path dataDirectory, bool useHardwareDecoding,
                         std::string pairingCode) {
    platform::SetCurrentThreadName(kWorkerName);
    while (!stopping_) {
        std::optional<platform::Socket> accepted =
            platform::AcceptTcp(listener, kAcceptWait, kIoTimeout);
        // The 100 ms accept wait lets the loop test stopping_ regularly even when no phone
        // connects.
        if (!accepted || !TakeConnection(*accepted)) {
            continue;
        }
        std::string error;
        try {
            // TLS and device approval come before the pairing check in Serve. A failure in any
            // step ends up in `error`.
            TlsConnection connection = AcceptTlsReceiver(connected_.native(), tls);
            RequireDeviceApproval(connection, dataDirectory);
            Serve(connection, useHardwareDecoding, pairingCode);
        } catch (const std::exception& failure) {
            error = failure.what();
        }
        // `error` stays empty when Serve returned because stopping_ was set.
        EndConnection(error);
        std::unique_lock lock(mutex_);
        // Waits 250 ms before the next accept; Stop's notify ends the wait early.
        stopWake_.wait_for(lock, kReconnectPause, [&] { return stopping_.load(); });
    }
}

// Records the connection where Stop can reach it. False when Stop came first: then nobody
// would shut this socket down and a read on it could block for the whole time-out.
bool CameraReceiver::TakeConnection(platform::Socket& accepted) {
    platform::DisableNagle(accepted);
    std::lock_guard lock(mutex_);
    if (stopping_) {
        return false;
    }
    connected_ = std::move(accepted);
    return true;
}

void CameraReceiver::EndConnection(const std::string& error) {
    std::lock_guard lock(mutex_);
    // Failures during Stop are not shown, since the socket shutdown itself makes the reads fail.
    if (!error.empty() && !stopping_) {
        status_.status = kCameraReady;
        status_.detail = error;
    }
    connected_.reset();
    // Per-connection state is dropped; the frame count, size and decoder in status_ stay until the
    // next handshake.
    latest_.reset();
    info_ = CameraInfo{};
    range_ = CameraEncodingRange{};
    controlQueue_.clear();
}

void CameraReceiver::Serve(TlsConnection& connection, bool useHardwareDecoding,
                           std::string_view pairingCode) {
    std::array<std::uint8_t, kHandshakeSize> request{};
    ReadExact(connection, request);
    const CameraHandshake handshake = ParseHandshake(request, pairingCode);
    // The decoder is built before the reply, so if it cannot start, the phone never receives a
    // successful handshake reply.
    CameraDecoder decoder(handshake.width, handshake.height, useHardwareDecoding,
                          [this](SharedFrame frame, std::string_view decoderName) {
                              PublishFrame(std::move(frame), decoderName);
                          });
    const auto reply = HandshakeReply(handshake.linkVersion);
    if (!connection.WriteAll(AsText(reply))) {
        Fail("Camera handshake failed");
    }
    {
        std::lock_guard lock(mutex_);
        status_.status = kCameraStreaming;
        status_.detail.clear();
        status_.frames = 0;
        status_.width = handshake.width;
        status_.height = handshake.height;
        status_.fps = handshake.fps;
        status_.decoder.clear();
        // The statistics window starts at the handshake, so the first figures cover the first
        // second of streaming.
        ResetStatistics(NowMs());
    }
    std::vector<std::uint32_t> words;
    std::vector<std::uint8_t> wire;
    std::vector<std::uint8_t> payload;
    std::array<std::uint8_t, kPacketHeaderSize> headerBytes{};
    // The flag is tested once per packet; while a read is blocked, Stop depends on the socket
    // shutdown instead.
    while (!stopping_) {
        SendControlWords(connection, words, wire);
        ReadExact(connection, headerBytes);
        const PacketHeader header = ParsePacketHeader(headerBytes);
        // The buffer is reused across packets, and its size is bounded by ParsePacketHeader's
        // limit for the type.
        payload.resize(header.length);
        ReadExact(connection, payload);
        HandlePacket(header, payload, handshake.linkVersion, decoder);
    }
}

void CameraReceiver::SendControlWords(TlsConnection& connection, std::vector<std::uint32_t>& words,
                                      std::vector<std::uint8_t>& wire) {
    {
        std::lock_guard lock(mutex_);
        // The swap takes the queued words and leaves controlQueue_ with the vector emptied last
        // time, so nothing is allocated while the lock is held.
        words.swap(controlQueue_);
    }
    if (words.empty()) {
        return;
    }
    EncodeControlWords(words, wire);
    words.clear();
    if (!connection.WriteAll(AsText(wire))) {
        Fail("Camera control delivery failed");
    }
}

void CameraReceiver::HandlePacket(const PacketHeader& header, std::span<const std::uint8_t> payload,
                                  int linkVersion, CameraDecoder& decoder) {
    switch (header.type) {
        case PacketType::Configuration:
            // Replaces the stored parameter sets; every later key frame is sent to the decoder
            // with them in front.
            decoder.SetConfiguration(payload);
            return;
        case PacketType::Video: {
            // A video packet before any configuration ends the connection.
            if (!decoder.HasConfiguration()) {
                Fail("Missing camera configuration");
            }
            {
                std::lock_guard lock(mutex_);
                // Bytes are counted before decoding, so they count even if the decode throws.
                windowBytes_ += payload.size();
            }
            decoder.DecodeVideoPacket(payload, header.keyFrame, header.timestamp);
            return;
        }
        case PacketType::Rotation: {
            const std::uint32_t rotation = ParseRotation(payload);
            // Applies only to pictures decoded after this. info_ records the phone's latest
            // rotation.
            decoder.SetRotation(static_cast<int>(rotation));
            std::lock_guard lock(mutex_);
            info_.rotation = rotation;
            return;
        }
        case PacketType::Capabilities: {
            CameraInfo info = ParseCapabilities(payload, linkVersion);
            std::lock_guard lock(mutex_);
            // Replaces everything, including the list of modes that configuration requests are
            // checked against.
            info_ = std::move(info);
            return;
        }
        case PacketType::EncodingRange: {
            const CameraEncodingRange range = ParseEncodingRange(payload, linkVersion);
            std::lock_guard lock(mutex_);
            range_ = range;
            return;
        }
    }
}

void CameraReceiver::PublishFrame(SharedFrame shared, std::string_view decoderName) {
    {
        std::lock_guard lock(mutex_);
        latest_ = std::move(shared);
        ++status_.frames;
        ++windowFrames_;
        status_.decoder = decoderName;
        const std::int64_t now = NowMs();
        // When at least a second has passed, the figures come from the window: 31 frames and
        // 500000 bytes in 1033 ms give 30.0 fps and 500000 * 8000 / 1033 ≈ 3872216 bits per
        // second.
        const std::int64_t elapsed = now - windowStart_;
        if (elapsed >= kStatisticsWindowMs) {
            status_.decodeFps =
                static_cast<double>(windowFrames_) * 1000.0 / static_cast<double>(elapsed);
            status_.bitrate =
                static_cast<double>(windowBytes_) * 8000.0 / static_cast<double>(elapsed);
            ResetStatistics(now);
        } else if (elapsed < 0) {
            ResetStatistics(now);
        }
    }
    {
        // latest_ is stored before the counter goes up, so a waiter woken here that calls
        // LatestFrame gets at least this frame.
        std::lock_guard lock(frameMutex_);
        ++frameNumber_;
    }
    frameReady_.notify_all();
}

// Every caller already holds mutex_, which guards these fields.
void CameraReceiver::ResetStatistics(std::int64_t now) {
    windowStart_ = now;
    windowFrames_ = 0;
    windowBytes_ = 0;
}

}  // namespace oru::camera
