/*
 * Captures one sound output on a background thread and hands it out as Opus packets. The
 * constructor opens the encoder and then starts Capture, which reads 20 ms pieces, scales them by
 * the current gain, stamps them with microseconds since the epoch and queues them under the mutex.
 * When capture fails, Capture records the problem, queues silent pieces and retries after a
 * second. Drain, called from the stream loop, takes the whole queue at once and encodes it outside
 * the lock, so the queue and the problem text are what the two threads share.
 */
#include "engine/AudioStream.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <stdexcept>

#include "platform/AudioCapture.h"

namespace oru::engine {

namespace {

// 48000 / 50 gives 960 frames per channel in each piece.
constexpr int kPieceFrames = kAudioRate / 50;  // 20 ms, one Opus frame
constexpr std::int64_t kPieceMicroseconds = 20000;
// The bit rate grows with the channel count: 128 kb/s for two channels, 384 kb/s for six, 512 kb/s
// for eight.
constexpr std::int64_t kBitsPerChannelPair = 128000;
// Pieces not taken within a second are old news: the oldest go.
constexpr std::size_t kMaxQueuedPieces = 50;
constexpr auto kRetryDelay = std::chrono::seconds(1);

// Six channels map to 5.1 with back surrounds, eight to 7.1, and every other count to stereo.
AVChannelLayout Layout(int channels) {
    switch (channels) {
        case 6:
            return AV_CHANNEL_LAYOUT_5POINT1_BACK;
        case 8:
            return AV_CHANNEL_LAYOUT_7POINT1;
        default:
            return AV_CHANNEL_LAYOUT_STEREO;
    }
}

}  // namespace

AudioStream::AudioStream(std::string device, int channels, Clock::time_point epoch)
    : device_(std::move(device)), channels_(channels), epoch_(epoch) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libopus");
    if (codec == nullptr) {
        throw std::runtime_error("No Opus encoder");
    }
    context_ = avcodec_alloc_context3(codec);
    context_->sample_rate = kAudioRate;
    context_->sample_fmt = AV_SAMPLE_FMT_FLT;
    context_->ch_layout = Layout(channels);
    context_->bit_rate = kBitsPerChannelPair * channels / 2;
    context_->time_base = AVRational{1, kAudioRate};
    av_opt_set(context_->priv_data, "application", "lowdelay", 0);
    av_opt_set_double(context_->priv_data, "frame_duration", 20, 0);
    if (avcodec_open2(context_, codec, nullptr) < 0) {
        avcodec_free_context(&context_);
        throw std::runtime_error("Cannot open the Opus encoder");
    }
    // The thread starts only once the encoder is open, so a throw above never leaves a running
    // thread behind an unfinished object.
    thread_ = std::thread([this] { Capture(); });
}

// Setting stopping_ and waking the retry wait lets Capture leave its loops; the join comes before
// the context is freed so the thread is done with the object first.
AudioStream::~AudioStream() {
    stopping_ = true;
    wake_.notify_all();
    thread_.join();
    avcodec_free_context(&context_);
}

void AudioStream::SetVolume(double volume, bool muted) {
    // Muting zeroes the gain instead of stopping capture, so silent pieces keep the timeline
    // going; Capture reads the atomic once per piece.
    gain_ = muted ? 0.0F : static_cast<float>(volume);
}

std::string AudioStream::problem() const {
    std::lock_guard lock(mutex_);
    return problem_;
}

void AudioStream::Capture() {
    while (!stopping_) {
        try {
            // A failure here or in Read lands in the catch below, which turns it into a retry
            // after kRetryDelay.
            const auto capture = platform::CaptureAudioSink(device_, channels_, kAudioRate);
            {
                std::lock_guard lock(mutex_);
                problem_.clear();
            }
            while (!stopping_) {
                Piece piece{0, std::vector<float>(static_cast<std::size_t>(kPieceFrames) *
                                                  static_cast<std::size_t>(channels_))};
                capture->Read(piece.samples.data(), kPieceFrames);
                // Read has just gathered 960 frames, so the piece began one piece length ago;
                // Now() minus 20 ms stamps its start.
                piece.ptsMicroseconds = Now() - kPieceMicroseconds;
                const float gain = gain_;
                for (float& sample : piece.samples) {
                    sample *= gain;
                }
                // The lock is taken only for the push, after the samples are scaled.
                std::lock_guard lock(mutex_);
                Queue(std::move(piece));
            }
        } catch (const std::runtime_error& error) {
            std::unique_lock lock(mutex_);
            problem_ = error.what();
            // Silence in place of the sound keeps the stream's sound track going, so a player
            // that waits for both tracks keeps playing the picture.
            const auto retry = Clock::now() + kRetryDelay;
            // Each 20 ms wait adds one silent piece, so a one-second retry queues about 50 of
            // them; the predicate ends the wait early once the destructor sets stopping_.
            while (!stopping_ && Clock::now() < retry) {
                wake_.wait_for(lock, std::chrono::microseconds(kPieceMicroseconds),
                               [this] { return stopping_.load(); });
                Queue(Piece{Now() - kPieceMicroseconds,
                            std::vector<float>(static_cast<std::size_t>(kPieceFrames) *
                                               static_cast<std::size_t>(channels_))});
            }
        }
    }
}

std::int64_t AudioStream::Now() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - epoch_).count();
}

// Called with the mutex held.
void AudioStream::Queue(Piece piece) {
    pieces_.push_back(std::move(piece));
    // Dropping the oldest keeps at most 50 pieces, one second of sound, when Drain is not called.
    if (pieces_.size() > kMaxQueuedPieces) {
        pieces_.pop_front();
    }
}

void AudioStream::Drain(const std::function<void(AVPacket&)>& sink) {
    std::deque<Piece> pieces;
    {
        std::lock_guard lock(mutex_);
        // Swapping takes every queued piece and leaves the queue empty, so capture goes on while
        // this thread encodes.
        pieces.swap(pieces_);
    }
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    for (Piece& piece : pieces) {
        frame->nb_samples = kPieceFrames;
        frame->format = AV_SAMPLE_FMT_FLT;
        frame->sample_rate = kAudioRate;
        av_channel_layout_copy(&frame->ch_layout, &context_->ch_layout);
        frame->data[0] = reinterpret_cast<std::uint8_t*>(piece.samples.data());
        frame->linesize[0] = static_cast<int>(piece.samples.size() * sizeof(float));
        frame->extended_data = frame->data;
        // Microseconds become the encoder's 1/48000 time base: a piece at 1,000,000 µs gets pts
        // 48000.
        frame->pts =
            av_rescale_q(piece.ptsMicroseconds, AVRational{1, 1000000}, context_->time_base);
        if (avcodec_send_frame(context_, frame) < 0) {
            // A piece the encoder refuses is dropped and the rest still go.
            continue;
        }
        // One frame may yield zero or more packets; each is turned back into microseconds of the
        // engine's clock for the sink and unreferenced after so the packet can be reused.
        while (avcodec_receive_packet(context_, packet) == 0) {
            av_packet_rescale_ts(packet, context_->time_base, AVRational{1, 1000000});
            sink(*packet);
            av_packet_unref(packet);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
}

}  // namespace oru::engine
