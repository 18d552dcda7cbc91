#include "camera/FrameSocketServer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <span>
#include <system_error>
#include <vector>

#include "base/RandomGuid.h"
#include "camera/FrameRequest.h"
#include "camera/Nv12.h"
#include "platform/Folders.h"
#include "platform/LocalSocket.h"
#include "platform/PacketSocket.h"
#include "platform/ThreadName.h"

namespace oru::camera {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kNamePrefix = "ORU.Camera.";
constexpr int kBacklog = 4;
// Every wait is cut into steps this long so that a stop takes effect promptly, and no read
// or write of one connection may take longer than the limit.
constexpr milliseconds kStep{50};
constexpr milliseconds kTransferLimit{500};
// The size of the media source's pipe buffer on the other platform; large enough that a
// 1920 x 1080 picture takes 48 packets, small enough for any system's socket buffer.
constexpr std::size_t kAnswerPacketSize = 65536;

// Slices one transfer into kStep waits until it is done, the limit has passed or a stop
// is requested.
class Deadline {
  public:
    explicit Deadline(const std::atomic<bool>& stop)
        : stop_(stop), end_(std::chrono::steady_clock::now() + kTransferLimit) {}

    // The wait for the next step; zero when the transfer has to give up.
    milliseconds NextStep() const {
        if (stop_.load()) {
            return milliseconds(0);
        }
        const auto left =
            std::chrono::duration_cast<milliseconds>(end_ - std::chrono::steady_clock::now());
        return std::clamp(left, milliseconds(0), kStep);
    }

  private:
    const std::atomic<bool>& stop_;
    std::chrono::steady_clock::time_point end_;
};

// One packet of at most `buffer.size()` bytes; the number of bytes, or std::nullopt when
// the client went away, sent nothing in time or sent too much.
std::optional<std::size_t> ReceiveRequest(const platform::Socket& client,
                                          std::span<std::uint8_t> buffer,
                                          const std::atomic<bool>& stop) {
    const Deadline deadline(stop);
    for (milliseconds step = deadline.NextStep(); step.count() > 0; step = deadline.NextStep()) {
        const platform::PacketTransfer got = platform::ReceivePacket(client, buffer, step);
        if (got.status == platform::PacketStatus::Done) {
            return got.bytes;
        }
        if (got.status != platform::PacketStatus::Pending) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Sends the whole answer within the limit; false when it was not all sent.
bool SendAnswer(const platform::Socket& client, std::span<const std::uint8_t> answer,
                const std::atomic<bool>& stop) {
    const std::size_t packetSize = std::min(kAnswerPacketSize, platform::MaxPacketSize(client));
    const Deadline deadline(stop);
    while (!answer.empty()) {
        const milliseconds step = deadline.NextStep();
        if (step.count() == 0) {
            return false;
        }
        const auto packet = answer.first(std::min(packetSize, answer.size()));
        const platform::PacketTransfer sent = platform::SendPacket(client, packet, step);
        if (sent.status == platform::PacketStatus::Done && sent.bytes == packet.size()) {
            answer = answer.subspan(packet.size());
        } else if (sent.status != platform::PacketStatus::Pending) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The last picture answer, resent as it is while neither the frame nor the size changes.
// A frame of the requested size is its own answer: `view` then shows the frame's bytes,
// which `frame` keeps alive, instead of a copy in `bytes`.
struct FrameSocketServer::Answer {
    bool valid = false;
    SharedFrame frame;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bytes;
    std::span<const std::uint8_t> view;
};

FrameSocketServer::~FrameSocketServer() {
    Stop();
}

void FrameSocketServer::Start(FrameSource source) {
    std::lock_guard lifecycle(lifecycle_);
    StopLocked();
    delivered_ = 0;
    extendedQueries_ = 0;
    failures_ = 0;

    const std::optional<std::string> guid = NewGuidText();
    if (!guid) {
        throw std::runtime_error("Camera pipe identity failed");
    }
    const std::string name = std::string(kNamePrefix) + *guid;
    std::filesystem::path path;
    std::optional<platform::Socket> listener;
    try {
        path = platform::RuntimeFolder() / name;
        listener = platform::ListenPacket(path, kBacklog);
    } catch (const std::exception&) {
        // An unsafe runtime folder: nowhere to put a socket only we can reach.
    }
    if (!listener) {
        throw std::runtime_error("Camera frame pipe unavailable");
    }
    {
        std::lock_guard lock(mutex_);
        name_ = name;
        path_ = path;
    }
    stop_ = false;
    thread_ = std::thread(&FrameSocketServer::Run, this, std::move(*listener), std::move(source));
}

void FrameSocketServer::Stop() {
    std::lock_guard lifecycle(lifecycle_);
    StopLocked();
}

void FrameSocketServer::StopLocked() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    std::lock_guard lock(mutex_);
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    name_.clear();
    path_.clear();
}

std::string FrameSocketServer::Name() const {
    std::lock_guard lock(mutex_);
    return name_;
}

std::filesystem::path FrameSocketServer::Path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

FrameSocketCounters FrameSocketServer::Counters() const {
    return {delivered_.load(), extendedQueries_.load(), failures_.load()};
}

void FrameSocketServer::Run(platform::Socket listener, FrameSource source) {
    platform::SetCurrentThreadName("ORU Camera frame delivery");
    Answer previous;
    const std::uint32_t user = platform::CurrentUserId();
    while (!stop_.load()) {
        std::optional<platform::Socket> client = platform::AcceptPacket(listener, kStep);
        if (!client) {
            continue;
        }
        // The folder is private already; the peer check also keeps out processes that were
        // handed a way in (a descriptor of the folder, a more privileged user).
        const std::optional<platform::PeerProcess> peer = platform::PeerOf(*client);
        if (!peer || peer->uid != user) {
            continue;
        }
        Serve(*client, source, previous);
        // Closing the connection is the disconnect; the answer stays readable for the peer.
    }
}

void FrameSocketServer::Serve(const platform::Socket& client, const FrameSource& source,
                              Answer& previous) {
    // One byte more than a request, so that a longer packet is seen for what it is.
    std::array<std::uint8_t, kFrameRequestSize + 1> buffer{};
    const std::optional<std::size_t> received = ReceiveRequest(client, buffer, stop_);
    if (!received) {
        return;
    }
    const std::optional<FrameRequest> request =
        ParseFrameRequest(std::span(buffer).first(*received));
    if (!request || request->kind == FrameRequest::Kind::UnsupportedSize) {
        return;
    }
    if (request->kind == FrameRequest::Kind::ExtendedQuery) {
        ++extendedQueries_;
        static constexpr std::array<std::uint8_t, kExtendedQueryAnswerSize> kZeros{};
        SendAnswer(client, kZeros, stop_);
        return;
    }
    const SharedFrame frame = LiveFrame(source);
    if (!previous.valid || previous.frame != frame || previous.width != request->width ||
        previous.height != request->height) {
        const bool sameSize =
            frame != nullptr && frame->width == request->width &&
            frame->height == request->height &&
            frame->nv12.size() == std::size_t{request->width} * request->height * 3 / 2;
        try {
            if (sameSize) {
                previous.view = frame->nv12;
            } else if (frame != nullptr) {
                FitNv12(frame->nv12, frame->width, frame->height, request->width, request->height,
                        previous.bytes);
                previous.view = previous.bytes;
            } else {
                previous.bytes = BlackNv12(request->width, request->height);
                previous.view = previous.bytes;
            }
        } catch (const std::exception&) {
            previous.valid = false;
            previous.view = {};
            ++failures_;
            return;
        }
        previous.valid = true;
        previous.frame = frame;
        previous.width = request->width;
        previous.height = request->height;
    }
    if (SendAnswer(client, previous.view, stop_)) {
        ++delivered_;
    }
}

}  // namespace oru::camera
