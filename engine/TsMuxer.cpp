/*
 * Wraps FFmpeg's MPEG transport stream muxer so that its bytes go to a caller-supplied Output
 * instead of a file. The constructor builds the format context and an AVIO context whose write
 * callback hands each flushed buffer to output_, adds the video stream and the optional audio
 * stream, and writes the header. WriteVideo and WriteAudio pass through Write, which rescales
 * microsecond timestamps and flushes after each packet. The destructor writes the trailer and
 * flushes before freeing everything.
 */
#include "engine/TsMuxer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <stdexcept>

#include "engine/SrtListener.h"

namespace oru::engine {

namespace {

constexpr AVRational kMicroseconds{1, 1000000};
constexpr int kClockLeadMicroseconds = 100000;

// opaque is &output_, so output_ must keep its address for the muxer's life, which the deleted
// copy keeps. Returning size tells AVIO that the whole buffer was taken.
int WriteOut(void* opaque, std::uint8_t* data, int size) {
    static_cast<TsMuxer::Output*>(opaque)->operator()(
        std::span<const std::uint8_t>(data, static_cast<std::size_t>(size)));
    return size;
}

}  // namespace

TsMuxer::TsMuxer(const AVCodecContext& video, const AVCodecContext* audio, Output output)
    : output_(std::move(output)) {
    if (avformat_alloc_output_context2(&format_, nullptr, "mpegts", nullptr) < 0) {
        throw std::runtime_error("Cannot create the transport stream");
    }
    // A buffer of kSrtPayloadSize bytes means each call to WriteOut carries at most one datagram's
    // worth.
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kSrtPayloadSize));
    io_ = avio_alloc_context(buffer, static_cast<int>(kSrtPayloadSize), 1, &output_, nullptr,
                             WriteOut, nullptr);
    if (io_ == nullptr) {
        av_free(buffer);
        avformat_free_context(format_);
        throw std::runtime_error("Cannot create the transport stream");
    }
    format_->pb = io_;
    format_->flags |= AVFMT_FLAG_FLUSH_PACKETS;
    // How far the clock reference runs ahead of the frames: a player that paces by it holds
    // every frame this long, so it is kept to a few frames instead of FFmpeg's 0.7 s.
    format_->max_delay = kClockLeadMicroseconds;
    const auto addStream = [this](const AVCodecContext& codec) {
        AVStream* stream = avformat_new_stream(format_, nullptr);
        if (stream == nullptr || avcodec_parameters_from_context(stream->codecpar, &codec) < 0) {
            throw std::runtime_error("Cannot create the transport stream");
        }
        // avformat_write_header may replace this time base (the transport stream uses 1/90000), so
        // Write rescales to whatever the stream ends up with.
        stream->time_base = kMicroseconds;
        return stream->index;
    };
    try {
        videoStream_ = addStream(video);
        if (audio != nullptr) {
            audioStream_ = addStream(*audio);
        }
        AVDictionary* options = nullptr;
        // Tables again with every key frame, so a player that joins late starts at once.
        av_dict_set(&options, "mpegts_flags", "resend_headers", 0);
        av_dict_set(&options, "omit_video_pes_length", "1", 0);
        const int written = avformat_write_header(format_, &options);
        av_dict_free(&options);
        if (written < 0) {
            throw std::runtime_error("Cannot start the transport stream");
        }
    } catch (...) {
        // Freed through io_->buffer rather than the original pointer, since AVIO may have replaced
        // its buffer.
        av_freep(&io_->buffer);
        avio_context_free(&io_);
        avformat_free_context(format_);
        throw;
    }
}

TsMuxer::~TsMuxer() {
    // Trailer, then flush, so the last bytes reach output_ before the contexts are freed.
    av_write_trailer(format_);
    avio_flush(io_);
    av_freep(&io_->buffer);
    avio_context_free(&io_);
    avformat_free_context(format_);
}

void TsMuxer::WriteVideo(AVPacket& packet) {
    Write(packet, videoStream_);
}

void TsMuxer::WriteAudio(AVPacket& packet) {
    // audioStream_ stays -1 when no audio codec was given, and audio packets are then dropped.
    if (audioStream_ >= 0) {
        Write(packet, audioStream_);
    }
}

void TsMuxer::Write(AVPacket& packet, int stream) {
    // The clone is retargeted and rescaled, so the caller's packet keeps its microsecond
    // timestamps and stream index. If cloning fails, the packet is skipped.
    AVPacket* copy = av_packet_clone(&packet);
    if (copy == nullptr) {
        return;
    }
    copy->stream_index = stream;
    // With a 1/90000 time base, a pts of 1,000,000 µs becomes 90,000.
    av_packet_rescale_ts(copy, kMicroseconds, format_->streams[stream]->time_base);
    av_write_frame(format_, copy);
    av_packet_free(&copy);
    // Flushing after each frame sends its tail at once instead of waiting for the buffer to fill.
    avio_flush(io_);
}

}  // namespace oru::engine
