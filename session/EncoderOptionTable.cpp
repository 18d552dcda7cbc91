/*
 * Defines the fixed table of encoder options that the settings file, its validation and the
 * settings window all walk. Each row gives the window section, the key written to the file, the
 * field label, the allowed choices joined by '|', and the default. Rows with an empty choice list
 * are integers and carry a minimum and maximum instead. EncoderOptionTable hands out a view of the
 * static array, so row addresses taken through it stay valid for the whole program.
 */
#include <array>

#include "session/EncoderSettings.h"

namespace oru {
namespace {

// The largest std::int32_t, used as the upper bound of amd_max_au_size so that any positive 32-bit
// size is accepted.
constexpr std::int32_t kInt32Max = 2147483647;

// Shared choice lists. A stored value is accepted only when it equals one whole alternative
// between the bars, so "enable" does not pass for kOnOff.
constexpr std::string_view kOnOff = "disabled|enabled";
constexpr std::string_view kAmdUsage =
    "transcoding|webcam|lowlatency_high_quality|lowlatency|ultralowlatency";
constexpr std::string_view kAmdRateControl = "cbr|cqp|vbr_latency|vbr_peak";
constexpr std::string_view kAmdQuality = "speed|balanced|quality";
constexpr std::string_view kCodecSupport = "auto|disabled|sdr|hdr";
constexpr std::string_view kKeepOrMatch = "keep|match";
// The "optional" choice here is shown to users as "If supported" by EncoderValueLabel.
constexpr std::string_view kEncryption = "disabled|optional|required";
constexpr std::string_view kEntropyCoding = "auto|cabac|cavlc";

// The order is the file's line order and the order of the window's fields.
constexpr std::array<EncoderOption, 49> kEncoderOptions = {{
    {"General", "encoder", "Encoder", "auto|nvenc|amf|qsv|mediafoundation|software", "auto"},
    {"Video", "hevc_mode", "HEVC support", kCodecSupport, "auto"},
    {"Video", "av1_mode", "AV1 support", kCodecSupport, "auto"},
    {"Video", "capture", "Capture method", "auto|ddx|wgc", "auto"},
    {"Video", "chroma", "Chroma sampling", "420|444", "420"},
    {"Network", "fec_percentage", "Video FEC (%)", "", "20", 0, 255},
    {"Network", "lan_encryption", "LAN encryption", kEncryption, "disabled"},
    {"Network", "internet_encryption", "Internet encryption", kEncryption, "optional"},
    {"Video", "display_configuration", "Display configuration",
     "disabled|activate|primary|exclusive", "disabled"},
    {"Video", "display_resolution", "Resolution", kKeepOrMatch, "keep"},
    {"Video", "display_refresh", "Refresh rate", kKeepOrMatch, "keep"},
    {"Video", "display_hdr", "HDR", kKeepOrMatch, "keep"},
    {"Video", "display_restore", "Restore display after streaming", kOnOff, "enabled"},
    {"General", "qp", "Fallback QP", "", "28", 0, 51},
    {"nvenc", "nvenc_preset", "Preset", "1|2|3|4|5|6|7", "1"},
    {"nvenc", "nvenc_split_encode", "Split encoding", "disabled|driver_decides|enabled",
     "driver_decides"},
    {"nvenc", "nvenc_twopass", "Two-pass encoding", "disabled|quarter_res|full_res", "quarter_res"},
    {"nvenc", "nvenc_spatial_aq", "Spatial AQ", kOnOff, "disabled"},
    {"nvenc", "nvenc_vbv_increase", "VBV increase (%)", "", "0", 0, 400},
    {"nvenc", "nvenc_realtime_hags", "Realtime priority with HAGS", kOnOff, "enabled"},
    {"nvenc", "nvenc_latency_over_power", "Latency over power", kOnOff, "enabled"},
    {"nvenc", "nvenc_opengl_vulkan_on_dxgi", "OpenGL/Vulkan on DXGI", kOnOff, "enabled"},
    {"nvenc", "nvenc_h264_cavlc", "H.264 CAVLC", kOnOff, "disabled"},
    {"nvenc", "nvenc_enable_min_qp", "Minimum QP", kOnOff, "disabled"},
    {"nvenc", "nvenc_min_qp_h264", "H.264 minimum QP", "", "19", 0, 51},
    {"nvenc", "nvenc_min_qp_hevc", "HEVC minimum QP", "", "23", 0, 51},
    {"nvenc", "nvenc_min_qp_av1", "AV1 minimum QP", "", "23", 0, 255},
    {"nvenc", "nvenc_weighted_prediction", "Weighted prediction", kOnOff, "disabled"},
    {"nvenc", "nvenc_insert_filler_data", "Filler data", kOnOff, "disabled"},
    {"qsv", "qsv_preset", "Preset", "veryfast|faster|fast|medium|slow|slower|slowest", "medium"},
    {"qsv", "qsv_coder", "Entropy coding", kEntropyCoding, "auto"},
    {"qsv", "qsv_slow_hevc", "Allow slow HEVC", kOnOff, "disabled"},
    {"amf", "amd_usage", "H.264 usage", kAmdUsage, "ultralowlatency"},
    {"amf", "amd_rc", "H.264 rate control", kAmdRateControl, "vbr_latency"},
    {"amf", "amd_enforce_hrd", "Enforce HRD", kOnOff, "disabled"},
    {"amf", "amd_max_au_size", "Maximum access unit size", "", "-1", -1, kInt32Max},
    {"amf", "amd_quality", "H.264 quality", kAmdQuality, "balanced"},
    {"amf", "amd_usage_hevc", "HEVC usage", kAmdUsage, "ultralowlatency"},
    {"amf", "amd_rc_hevc", "HEVC rate control", kAmdRateControl, "vbr_latency"},
    {"amf", "amd_quality_hevc", "HEVC quality", kAmdQuality, "balanced"},
    {"amf", "amd_usage_av1", "AV1 usage", kAmdUsage, "ultralowlatency"},
    {"amf", "amd_rc_av1", "AV1 rate control", kAmdRateControl, "vbr_latency"},
    {"amf", "amd_quality_av1", "AV1 quality", kAmdQuality, "balanced"},
    {"amf", "amd_preanalysis", "Pre-analysis", kOnOff, "disabled"},
    {"amf", "amd_vbaq", "VBAQ", kOnOff, "enabled"},
    {"amf", "amd_coder", "Entropy coding", kEntropyCoding, "auto"},
    {"software", "sw_preset", "Preset",
     "ultrafast|superfast|veryfast|faster|fast|medium|slow|slower|veryslow", "superfast"},
    {"software", "sw_tune", "Tune", "film|animation|grain|stillimage|fastdecode|zerolatency",
     "zerolatency"},
    {"software", "min_threads", "Minimum CPU threads", "", "2", 1, 64},
}};

}  // namespace

// Returns the rows in file order, so adding, removing or reordering a row changes the file's line
// order, the window's field order and the set of defaults together. For example, fec_percentage
// takes integers 0 to 255 with default 20, and amd_max_au_size defaults to -1, which is also its
// minimum.
std::span<const EncoderOption> EncoderOptionTable() {
    return kEncoderOptions;
}

}  // namespace oru
