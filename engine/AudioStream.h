#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct AVCodecContext;
struct AVPacket;

// The PC's sound for the stream: what one output plays, captured on a thread of its own in
// 20 ms pieces, stamped with the engine's clock and encoded as Opus at 48 kHz when the stream
// loop asks for it. A lost sound server is retried every second; the stream goes on without
// sound meanwhile.
namespace oru::engine {

inline constexpr int kAudioRate = 48000;

class AudioStream {
  public:
    using Clock = std::chrono::steady_clock;

    // Throws std::runtime_error when no Opus encoder opens for `channels`.
    AudioStream(std::string device, int channels, Clock::time_point epoch);
    ~AudioStream();
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    const AVCodecContext& context() const { return *context_; }

    void SetVolume(double volume, bool muted);

    // Encodes every piece captured since the last call; packets carry microseconds of the
    // engine's clock.
    void Drain(const std::function<void(AVPacket&)>& sink);

    // Why there is no sound, or "" while it is captured.
    std::string problem() const;

  private:
    struct Piece {
        std::int64_t ptsMicroseconds;
        std::vector<float> samples;
    };

    void Capture();
    void Queue(Piece piece);
    std::int64_t Now() const;

    std::string device_;
    int channels_;
    Clock::time_point epoch_;
    AVCodecContext* context_ = nullptr;
    std::atomic<float> gain_{1.0F};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Piece> pieces_;
    std::string problem_;
    std::thread thread_;
};

}  // namespace oru::engine
