// Input: the text of "encoder-settings.ini", e.g.
//
//   encoder=auto
//   hevc_mode=auto
//   fec_percentage=20
//   min_threads=2
//
// Users edit the file by hand and the advanced settings window opens only after reading it,
// so any text must end in either a complete map of allowed values or one of the reader's own
// errors, and whatever it accepts must survive being written and read again unchanged.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "session/EncoderSettings.h"

namespace {

using oru::fuzz::Check;

bool IsReaderError(std::string_view message) {
    return message == oru::kInvalidEncoderSettingsRecord ||
           message.starts_with(oru::kUnknownEncoderOption) ||
           message.starts_with(oru::kInvalidEncoderOption);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    oru::EncoderOptions options;
    try {
        options = oru::ParseEncoderSettings(text);
    } catch (const std::runtime_error& error) {
        Check(IsReaderError(error.what()), "only the reader's own errors");
        return 0;
    }
    Check(options.size() == oru::EncoderOptionTable().size(), "a complete map");
    for (const auto& [key, value] : options) {
        oru::EncoderOptions fresh = oru::DefaultEncoderOptions();
        try {
            oru::SetEncoderOption(fresh, key, value);
        } catch (const std::runtime_error&) {
            Check(false, "every accepted value passes validation again");
        }
    }
    const std::string written = oru::SerializeEncoderSettings(options);
    Check(oru::ParseEncoderSettings(written) == options, "written settings read back unchanged");
    Check(oru::ParseEncoderSettings(std::string(text) + "\n" + written) == options,
          "a later record overrides an earlier one");
    return 0;
}
