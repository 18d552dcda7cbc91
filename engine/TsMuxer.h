#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

struct AVCodecContext;
struct AVFormatContext;
struct AVIOContext;
struct AVPacket;

// Packs the encoded video and sound into an MPEG transport stream whose bytes leave in pieces
// of at most one SRT datagram, each written as soon as it is full or a frame ends.
namespace oru::engine {

class TsMuxer {
  public:
    using Output = std::function<void(std::span<const std::uint8_t>)>;

    // `audio` may be null for a stream without sound. Throws std::runtime_error when the
    // muxer cannot be set up.
    TsMuxer(const AVCodecContext& video, const AVCodecContext* audio, Output output);
    ~TsMuxer();
    TsMuxer(const TsMuxer&) = delete;
    TsMuxer& operator=(const TsMuxer&) = delete;

    // Packets carry timestamps in microseconds of the engine's clock.
    void WriteVideo(AVPacket& packet);
    void WriteAudio(AVPacket& packet);

  private:
    void Write(AVPacket& packet, int stream);

    Output output_;
    AVFormatContext* format_ = nullptr;
    AVIOContext* io_ = nullptr;
    int videoStream_ = -1;
    int audioStream_ = -1;
};

}  // namespace oru::engine
