#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "camera/FrameSource.h"
#include "platform/Socket.h"

namespace oru::camera {

struct FrameSocketCounters {
    std::uint64_t delivered = 0;        // pictures written in full
    std::uint64_t extendedQueries = 0;  // extended queries answered
    std::uint64_t failures = 0;         // pictures that could not be made
};

// Serves the latest camera picture to the virtual camera's media source over a local
// sequenced-packet socket "ORU.Camera.{GUID}" in the runtime folder, mode 0600, open to the
// user's own processes only. Each connection carries one request (see FrameRequest.h) and
// gets one answer: width*height*3/2 bytes of NV12, sent as consecutive packets of at most
// 64 KiB (a local packet socket cannot carry a whole picture in one), or 232 zero bytes for
// an extended query. Black stands in for a missing or stale picture.
class FrameSocketServer {
  public:
    FrameSocketServer() = default;
    FrameSocketServer(const FrameSocketServer&) = delete;
    FrameSocketServer& operator=(const FrameSocketServer&) = delete;
    ~FrameSocketServer();

    // Stops a previous run, resets the counters, then listens under a new name and starts
    // the thread "ORU Camera frame delivery". Throws std::runtime_error "Camera pipe
    // identity failed" or "Camera frame pipe unavailable".
    void Start(FrameSource source);

    // Stops and joins the thread (within one 50 ms step of any wait) and removes the socket.
    void Stop();

    // "ORU.Camera.{GUID}" while running, "" otherwise; and the socket's full path.
    std::string Name() const;
    std::filesystem::path Path() const;

    FrameSocketCounters Counters() const;

  private:
    struct Answer;
    void StopLocked();
    void Run(platform::Socket listener, FrameSource source);
    void Serve(const platform::Socket& client, const FrameSource& source, Answer& previous);

    std::mutex lifecycle_;  // serialises Start and Stop
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;  // guards the name and the path
    std::string name_;
    std::filesystem::path path_;
    std::atomic<std::uint64_t> delivered_{0};
    std::atomic<std::uint64_t> extendedQueries_{0};
    std::atomic<std::uint64_t> failures_{0};
};

}  // namespace oru::camera
