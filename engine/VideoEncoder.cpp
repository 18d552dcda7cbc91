/*
 * Chooses an FFmpeg video encoder and feeds it captured frames. EncoderCandidates filters the
 * fixed kEncoders table by the requested codec, the availability of a render node and the HDR and
 * tuning modes. Open tries the candidates in order: it sets up the context for low delay, sets
 * rate control and private options, and for VAAPI builds a surface pool on the first render node
 * that accepts it. The first candidate that opens and gets its picture buffer wins. Encode
 * converts BGRX with a cached scaler, uploads to a surface when one exists, and drains every ready
 * packet to the sink.
 */
#include "engine/VideoEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "platform/RenderNodes.h"

namespace oru::engine {

namespace {

constexpr AVRational kMicroseconds{1, 1000000};
constexpr std::int64_t kBitsPerMegabit = 1000000;
// Automatic bitrate lets a busy picture take up to twice the target for a moment.
constexpr std::int64_t kAutomaticPeakFactor = 2;
constexpr int kHardwareSurfaces = 4;
constexpr const char* kSvtAv1Preset = "10";

// The table's order is the order of preference, and EncoderCandidates keeps it: hardware first,
// then H.264, HEVC and AV1.
constexpr EncoderChoice kEncoders[] = {
    {"h264_vaapi", "h264", true}, {"hevc_vaapi", "hevc", true}, {"libx264", "h264", false},
    {"libx265", "hevc", false},   {"libsvtav1", "av1", false},
};

struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;

struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

struct BufferDeleter {
    void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
using Buffer = std::unique_ptr<AVBufferRef, BufferDeleter>;

// "disabled" rejects both kinds, "sdr" accepts only non-HDR, "hdr" accepts only HDR, and any other
// value accepts both.
bool Allowed(std::string_view mode, bool hdr) {
    return mode != "disabled" && !(mode == "sdr" && hdr) && !(mode == "hdr" && !hdr);
}

// Examples: libx265 with HDR and chroma "444" gives YUV444P10, while libsvtav1 with "444" still
// gives YUV420P (or YUV420P10 with HDR). H.264 software stays 8-bit even for HDR.
AVPixelFormat SoftwareFormat(const VideoEncoderSettings& s, const EncoderChoice& choice) {
    if (choice.hardware) {
        return s.hdr ? AV_PIX_FMT_P010 : AV_PIX_FMT_NV12;
    }
    const bool full = s.tuning.chroma == "444" && std::string_view(choice.codec) != "av1";
    if (s.hdr && std::string_view(choice.codec) != "h264") {
        return full ? AV_PIX_FMT_YUV444P10 : AV_PIX_FMT_YUV420P10;
    }
    return full ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
}

// x264 and x265 take a psychovisual tune and the latency tune together.
std::string SoftwareTune(const EncoderTuning& tuning) {
    // Example: "film" becomes "film,zerolatency".
    return tuning.softwareTune == "zerolatency" ? "zerolatency"
                                                : tuning.softwareTune + ",zerolatency";
}

void SetRateControl(AVCodecContext* c, const VideoEncoderSettings& s) {
    // Example at 20 Mbps and 60 fps: automatic mode gives bit_rate 20,000,000, max 40,000,000 and
    // a buffer of 666,666 bits. Fixed mode gives max and min 20,000,000 and a buffer of 333,333.
    const std::int64_t rate = static_cast<std::int64_t>(s.bitrateMbps) * kBitsPerMegabit;
    c->bit_rate = rate;
    c->rc_max_rate = s.fixedBitrate ? rate : rate * kAutomaticPeakFactor;
    if (s.fixedBitrate) {
        c->rc_min_rate = rate;
    }
    // One frame's worth of bits: a frame never waits in the encoder for bandwidth.
    c->rc_buffer_size = static_cast<int>(c->rc_max_rate / s.fps);
}

void SetCodecOptions(AVCodecContext* c, const VideoEncoderSettings& s,
                     const EncoderChoice& choice) {
    const std::string_view name = choice.ffmpegName;
    if (name == "libx264" || name == "libx265") {
        av_opt_set(c->priv_data, "preset", s.tuning.softwarePreset.c_str(), 0);
        av_opt_set(c->priv_data, "tune", SoftwareTune(s.tuning).c_str(), 0);
        av_opt_set_int(c->priv_data, "forced-idr", 1, 0);
    }
    if (name == "libx264" && s.fixedBitrate) {
        av_opt_set(c->priv_data, "nal-hrd", "cbr", 0);
    }
    if (name == "libx265") {
        // repeat-headers puts the parameter sets before every key frame, so a receiver that joins
        // late can decode.
        av_opt_set(c->priv_data, "x265-params", "log-level=error:repeat-headers=1", 0);
    }
    if (name == "libsvtav1") {
        av_opt_set(c->priv_data, "preset", kSvtAv1Preset, 0);
        // Low-delay prediction: no frame waits for a later one.
        av_opt_set(c->priv_data, "svtav1-params", "pred-struct=1", 0);
    }
    if (choice.hardware) {
        av_opt_set(c->priv_data, "rc_mode", s.fixedBitrate ? "CBR" : "VBR", 0);
    }
    if (s.hdr && std::string_view(choice.codec) == "hevc") {
        // 10-bit HEVC input needs the Main 10 profile.
        c->profile = FF_PROFILE_HEVC_MAIN_10;
    }
}

// A node that fails device creation, pool allocation or init is skipped, and the Buffer owners
// unref what was made. On success the pool holds its own reference to the device, so deviceOwner's
// unref does not free it. Returns null when no node works.
Buffer HardwareFrames(const VideoEncoderSettings& s, const EncoderChoice& choice) {
    for (const auto& node : platform::RenderNodes()) {
        AVBufferRef* device = nullptr;
        if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0) < 0) {
            continue;
        }
        Buffer deviceOwner(device);
        Buffer frames(av_hwframe_ctx_alloc(device));
        if (!frames) {
            continue;
        }
        auto* context = reinterpret_cast<AVHWFramesContext*>(frames->data);
        context->format = AV_PIX_FMT_VAAPI;
        context->sw_format = SoftwareFormat(s, choice);
        context->width = s.width;
        context->height = s.height;
        context->initial_pool_size = kHardwareSurfaces;
        if (av_hwframe_ctx_init(frames.get()) >= 0) {
            return frames;
        }
    }
    return nullptr;
}

}  // namespace

struct VideoEncoder::State {
    Buffer hardwareFrames;
    Frame picture;  // the converted frame, in system memory
    Frame surface;  // its upload for a hardware encoder
    std::unique_ptr<AVPacket, PacketDeleter> packet{av_packet_alloc()};
    SwsContext* scaler = nullptr;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    bool fullRange = false;

    ~State() { sws_freeContext(scaler); }
};

// Example: "auto" without a render node, SDR and no mode disabled gives libx264, libx265 and
// libsvtav1. The HDR and mode filters apply only to "auto", so "hevc" with HDR still yields
// hevc_vaapi and libx265.
std::vector<EncoderChoice> EncoderCandidates(const VideoEncoderSettings& s,
                                             bool renderNodeAvailable) {
    const bool automatic = s.codec == "auto";
    std::vector<EncoderChoice> candidates;
    for (const EncoderChoice& choice : kEncoders) {
        const std::string_view codec = choice.codec;
        if (!automatic && codec != s.codec) {
            continue;
        }
        if (choice.hardware && (!renderNodeAvailable || s.tuning.encoder == "software")) {
            continue;
        }
        // H.264 has no HDR profile a receiver takes; the automatic choice skips it for HDR.
        if (automatic && ((codec == "h264" && s.hdr) ||
                          (codec == "hevc" && !Allowed(s.tuning.hevcMode, s.hdr)) ||
                          (codec == "av1" && !Allowed(s.tuning.av1Mode, s.hdr)))) {
            continue;
        }
        candidates.push_back(choice);
    }
    return candidates;
}

VideoEncoder::VideoEncoder(EncoderChoice choice, AVCodecContext* context,
                           std::unique_ptr<State> state)
    : choice_(choice), context_(context), state_(std::move(state)) {}

// A send error skips the drain, and the context is freed regardless.
VideoEncoder::~VideoEncoder() {
    // Some encoders (SVT-AV1) hang when closed before they were told that the stream ended.
    if (avcodec_send_frame(context_, nullptr) == 0) {
        while (avcodec_receive_packet(context_, state_->packet.get()) == 0) {
            av_packet_unref(state_->packet.get());
        }
    }
    avcodec_free_context(&context_);
}

std::unique_ptr<VideoEncoder> VideoEncoder::Open(const VideoEncoderSettings& s) {
    // Process-wide: it quiets FFmpeg's logging for every library user, not only this encoder.
    av_log_set_level(AV_LOG_ERROR);
    const bool renderNode = !platform::RenderNodes().empty();
    // Every failure below continues to the next candidate, and the unique_ptr owners free that
    // candidate's context and state.
    for (const EncoderChoice& choice : EncoderCandidates(s, renderNode)) {
        const AVCodec* codec = avcodec_find_encoder_by_name(choice.ffmpegName);
        if (codec == nullptr) {
            continue;
        }
        CodecContext context(avcodec_alloc_context3(codec));
        auto state = std::make_unique<State>();
        AVCodecContext* c = context.get();
        c->width = s.width;
        c->height = s.height;
        c->time_base = kMicroseconds;
        c->framerate = AVRational{s.fps, 1};
        // A GOP of fps frames puts a key frame every second.
        c->gop_size = s.fps;
        c->max_b_frames = 0;
        c->flags |= AV_CODEC_FLAG_LOW_DELAY;
        // hardware_concurrency may return 0, in which case minThreads is used.
        c->thread_count = std::max<int>(s.tuning.minThreads,
                                        static_cast<int>(std::thread::hardware_concurrency()));
        c->color_range = s.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
        c->colorspace = AVCOL_SPC_BT709;
        c->color_primaries = AVCOL_PRI_BT709;
        c->color_trc = AVCOL_TRC_BT709;
        state->format = SoftwareFormat(s, choice);
        state->fullRange = s.fullRange;
        // The picture always uses the software format. For hardware, pix_fmt is replaced by VAAPI
        // and frames go through the surface pool.
        c->pix_fmt = state->format;
        if (choice.hardware) {
            state->hardwareFrames = HardwareFrames(s, choice);
            if (!state->hardwareFrames) {
                continue;
            }
            c->pix_fmt = AV_PIX_FMT_VAAPI;
            // The codec context takes its own reference, and State keeps another for
            // av_hwframe_get_buffer in Encode.
            c->hw_frames_ctx = av_buffer_ref(state->hardwareFrames.get());
        }
        SetRateControl(c, s);
        SetCodecOptions(c, s, choice);
        if (avcodec_open2(c, codec, nullptr) < 0) {
            continue;
        }
        // The picture buffer is allocated once here and reused by every Encode.
        state->picture.reset(av_frame_alloc());
        state->picture->format = state->format;
        state->picture->width = s.width;
        state->picture->height = s.height;
        if (av_frame_get_buffer(state->picture.get(), 0) < 0) {
            continue;
        }
        if (choice.hardware) {
            state->surface.reset(av_frame_alloc());
        }
        // Ownership of the context moves to VideoEncoder, whose destructor frees it.
        return std::unique_ptr<VideoEncoder>(
            new VideoEncoder(choice, context.release(), std::move(state)));
    }
    // Also thrown when the candidate list is empty.
    throw std::runtime_error("No video encoder available for " + s.codec);
}

void VideoEncoder::Encode(const std::uint8_t* bgrx, std::int32_t width, std::int32_t height,
                          std::int32_t stride, std::int64_t ptsMicroseconds, bool keyFrame,
                          const std::function<void(AVPacket&)>& sink) {
    State& st = *state_;
    // The cached call returns the same scaler while the sizes and formats match, and otherwise
    // frees it and builds a new one. So a change in capture size is handled per frame.
    SwsContext* scaler = sws_getCachedContext(st.scaler, width, height, AV_PIX_FMT_BGR0,
                                              context_->width, context_->height, st.format,
                                              SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (scaler == nullptr) {
        throw std::runtime_error("Cannot convert the captured picture");
    }
    if (scaler != st.scaler) {
        st.scaler = scaler;
        // Set only for a new scaler. The source is full-range BGR and the destination is BT.709,
        // with its range from fullRange. Brightness is 0, and contrast and saturation are 1<<16,
        // which is 1.0 in 16.16.
        sws_setColorspaceDetails(scaler, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                                 sws_getCoefficients(SWS_CS_ITU709), st.fullRange ? 1 : 0, 0,
                                 1 << 16, 1 << 16);
    }
    AVFrame* picture = st.picture.get();
    // The encoder may still reference the buffer from the previous send. Making it writable copies
    // it first if so, rather than overwriting a queued frame.
    if (av_frame_make_writable(picture) < 0) {
        throw std::runtime_error("Out of memory for a video frame");
    }
    const std::uint8_t* source[] = {bgrx};
    const int sourceStride[] = {stride};
    sws_scale(scaler, source, sourceStride, 0, height, picture->data, picture->linesize);
    AVFrame* input = picture;
    if (st.surface) {
        // Releases the previous surface back to the pool before taking a new one.
        av_frame_unref(st.surface.get());
        if (av_hwframe_get_buffer(st.hardwareFrames.get(), st.surface.get(), 0) < 0 ||
            av_hwframe_transfer_data(st.surface.get(), picture, 0) < 0) {
            throw std::runtime_error("Cannot upload a frame to the video encoder");
        }
        input = st.surface.get();
    }
    input->pts = ptsMicroseconds;
    // AV_PICTURE_TYPE_NONE leaves the frame type to the encoder.
    input->pict_type = keyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    input->color_range = context_->color_range;
    if (avcodec_send_frame(context_, input) < 0) {
        throw std::runtime_error("The video encoder refused a frame");
    }
    AVPacket* packet = st.packet.get();
    // Ends on EAGAIN or end of stream. The packet is unreferenced after sink returns, so a sink
    // that keeps it must take its own reference.
    while (avcodec_receive_packet(context_, packet) == 0) {
        sink(*packet);
        av_packet_unref(packet);
    }
}

}  // namespace oru::engine
