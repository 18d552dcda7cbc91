#include "camera/CameraDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "camera/HardwareDecoding.h"
#include "camera/Nv12.h"

namespace oru::camera {
namespace {

// Two slice threads: with the low-delay flag FFmpeg never holds pictures back for frame
// threading, so every access unit comes out as soon as it is decoded.
constexpr int kDecodingThreads = 2;
constexpr std::int64_t kMaxPixels = 4096LL * 4096LL;

struct ContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

[[noreturn]] void Fail(const char* message) {
    throw std::runtime_error(message);
}

template <typename T>
T* Allocated(T* object) {
    if (object == nullptr) {
        throw std::bad_alloc();
    }
    return object;
}

bool IsSystemMemoryFormat(int format) {
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P ||
           format == AV_PIX_FMT_NV12;
}

// Hardware surfaces when a device was made for them, else the first layout we can copy from.
AVPixelFormat ChoosePixelFormat(AVCodecContext* context, const AVPixelFormat* offered) {
    if (context->hw_device_ctx != nullptr) {
        for (const AVPixelFormat* format = offered; *format != AV_PIX_FMT_NONE; ++format) {
            if (*format == HardwareSurfaceFormat()) {
                return *format;
            }
        }
    }
    for (const AVPixelFormat* format = offered; *format != AV_PIX_FMT_NONE; ++format) {
        if (IsSystemMemoryFormat(*format)) {
            return *format;
        }
    }
    return AV_PIX_FMT_NONE;
}

std::uint64_t MonotonicMilliseconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

// Picture buffers handed back by published frames once nobody holds them, so that a stream
// of pictures of one size reuses a few buffers instead of allocating and zero-filling a whole
// picture each time. Frames are let go of on any consumer's thread.
class CameraDecoder::Buffers {
  public:
    // A buffer of `bytes` whose contents are to be overwritten.
    std::vector<std::uint8_t> Take(std::size_t bytes) {
        {
            std::lock_guard lock(mutex_);
            while (!spare_.empty()) {
                std::vector<std::uint8_t> buffer = std::move(spare_.back());
                spare_.pop_back();
                if (buffer.size() == bytes) {
                    return buffer;
                }
            }
        }
        return std::vector<std::uint8_t>(bytes);
    }

    void Give(std::vector<std::uint8_t>&& buffer) {
        std::lock_guard lock(mutex_);
        if (spare_.size() < kKept) {
            spare_.push_back(std::move(buffer));
        }
    }

  private:
    // The receiver's latest frame, one being converted by each output and one being decoded.
    static constexpr std::size_t kKept = 4;
    std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> spare_;
};

struct CameraDecoder::Codec {
    std::unique_ptr<AVCodecContext, ContextDeleter> context;
    std::unique_ptr<AVPacket, PacketDeleter> packet;
    std::unique_ptr<AVFrame, FrameDeleter> decoded;
    std::unique_ptr<AVFrame, FrameDeleter> readBack;  // hardware surfaces copied to memory
};

CameraDecoder::CameraDecoder(std::uint32_t width, std::uint32_t height, bool useHardwareDecoding,
                             Publisher publish)
    : codec_(std::make_unique<Codec>()),
      buffers_(std::make_shared<Buffers>()),
      width_(width),
      height_(height),
      publish_(std::move(publish)) {
    const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (h264 == nullptr) {
        Fail("H.264 decoder unavailable");
    }
    codec_->context.reset(Allocated(avcodec_alloc_context3(h264)));
    codec_->decoded.reset(Allocated(av_frame_alloc()));
    codec_->readBack.reset(Allocated(av_frame_alloc()));
    codec_->packet.reset(Allocated(av_packet_alloc()));

    AVCodecContext& context = *codec_->context;
    context.thread_count = kDecodingThreads;
    context.flags |= AV_CODEC_FLAG_LOW_DELAY;
    context.max_pixels = kMaxPixels;
    if (useHardwareDecoding) {
        context.hw_device_ctx = OpenHardwareDevice(h264);
    }
    context.get_format = ChoosePixelFormat;
    if (avcodec_open2(&context, h264, nullptr) < 0) {
        Fail("Cannot start camera decoder");
    }
}

CameraDecoder::~CameraDecoder() = default;

bool CameraDecoder::HasHardwareDevice() const {
    return codec_->context->hw_device_ctx != nullptr;
}

void CameraDecoder::SetConfiguration(std::span<const std::uint8_t> parameterSets) {
    configuration_.assign(parameterSets.begin(), parameterSets.end());
}

void CameraDecoder::DecodeVideoPacket(std::span<const std::uint8_t> payload, bool keyFrame,
                                      std::int64_t timestamp) {
    AVPacket* packet = codec_->packet.get();
    const std::size_t prefix = keyFrame ? configuration_.size() : 0;
    if (av_new_packet(packet, static_cast<int>(prefix + payload.size())) < 0) {
        throw std::bad_alloc();
    }
    std::memcpy(packet->data, configuration_.data(), prefix);
    std::memcpy(packet->data + prefix, payload.data(), payload.size());
    packet->pts = timestamp;
    const int sent = avcodec_send_packet(codec_->context.get(), packet);
    av_packet_unref(packet);
    if (sent < 0) {
        Fail("Camera decoder rejected packet");
    }
    for (;;) {
        const int received = avcodec_receive_frame(codec_->context.get(), codec_->decoded.get());
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
            return;
        }
        if (received < 0) {
            Fail("Camera decode failed");
        }
        PublishPicture();
    }
}

void CameraDecoder::PublishPicture() {
    AVFrame* decoded = codec_->decoded.get();
    const bool hardware = decoded->format == HardwareSurfaceFormat();
    AVFrame* picture = decoded;
    if (hardware) {
        // The read-back frame keeps its buffers from one picture to the next; they are only
        // made again when the surfaces change size.
        AVFrame* memory = codec_->readBack.get();
        if (memory->buf[0] != nullptr &&
            (memory->width != decoded->width || memory->height != decoded->height)) {
            av_frame_unref(memory);
        }
        if (av_hwframe_transfer_data(memory, decoded, 0) < 0) {
            av_frame_unref(decoded);
            av_frame_unref(memory);
            Fail("Camera GPU readback failed");
        }
        picture = memory;
    }
    if (static_cast<std::uint32_t>(picture->width) != width_ ||
        static_cast<std::uint32_t>(picture->height) != height_ ||
        !IsSystemMemoryFormat(picture->format)) {
        av_frame_unref(decoded);
        Fail("Unexpected camera frame format");
    }
    auto frame = std::make_unique<Frame>();
    frame->width = width_;
    frame->height = height_;
    frame->pts = decoded->pts;
    frame->colorspace = decoded->colorspace;
    frame->colorRange = decoded->color_range;
    frame->nv12 = buffers_->Take(std::size_t{width_} * height_ * 3 / 2);
    Yuv420Planes planes{
        {picture->data[0], picture->linesize[0]}, {picture->data[1], picture->linesize[1]}, {}};
    if (picture->format != AV_PIX_FMT_NV12) {
        planes.cr = {picture->data[2], picture->linesize[2]};
    }
    PackNv12(planes, frame->width, frame->height, rotation_, frame->nv12);
    av_frame_unref(decoded);
    frame->receivedTick = MonotonicMilliseconds();
    // The frame is made here and only shared as const, so its bytes may be taken back.
    SharedFrame shared(frame.release(), [buffers = buffers_](const Frame* done) {
        auto* owned = const_cast<Frame*>(done);
        buffers->Give(std::move(owned->nv12));
        delete owned;
    });
    publish_(std::move(shared), hardware ? kHardwareDecoderName : kSoftwareDecoderName);
}

}  // namespace oru::camera
