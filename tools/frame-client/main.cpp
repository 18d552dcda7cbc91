// Asks the Host's camera frame socket for one picture and saves it, as the virtual camera's
// media source would ask for it:
//   oru-frame-client <socket> <width> <height> <picture.ppm|picture.pgm>
// A .ppm file holds the colour picture; a .pgm file the raw NV12 bytes as a grey image of
// height*3/2 rows (luma above, interleaved chroma below). Exit status 0 when a whole picture
// was saved, 1 when the Host closed without an answer, 2 on any other failure.
#include <charconv>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "camera/ColorConverter.h"
#include "tools/frame-client/FrameSocketClient.h"

namespace {

constexpr auto kTimeout = std::chrono::seconds(5);

std::optional<std::uint32_t> ParseSide(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

void WriteImage(const std::filesystem::path& file, std::string_view magic, std::uint32_t width,
                std::uint32_t height, const std::vector<std::uint8_t>& pixels) {
    std::ofstream out(file, std::ios::binary);
    out << magic << '\n' << width << ' ' << height << "\n255\n";
    out.write(reinterpret_cast<const char*>(pixels.data()),
              static_cast<std::streamsize>(pixels.size()));
    if (!out) {
        throw std::runtime_error("Cannot write " + file.string());
    }
}

void SaveColour(const std::filesystem::path& file, std::uint32_t width, std::uint32_t height,
                std::vector<std::uint8_t> nv12) {
    oru::camera::Frame frame;
    frame.width = width;
    frame.height = height;
    frame.nv12 = std::move(nv12);
    auto converter = oru::camera::LoadColorConverter(oru::camera::SwscalePath());
    std::vector<std::uint8_t> bgr;
    oru::camera::ConvertToBgr24(converter, frame, width, height, bgr);
    for (std::size_t i = 0; i < bgr.size(); i += 3) {
        std::swap(bgr[i], bgr[i + 2]);  // PPM is red, green, blue
    }
    WriteImage(file, "P6", width, height, bgr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr,
                     "usage: oru-frame-client <socket> <width> <height> <out.ppm|out.pgm>\n");
        return 2;
    }
    const auto width = ParseSide(argv[2]);
    const auto height = ParseSide(argv[3]);
    const std::filesystem::path out = argv[4];
    if (!width || !height) {
        std::fprintf(stderr, "width and height must be numbers\n");
        return 2;
    }
    try {
        const auto reply = oru::tools::ExchangeFrameRequest(
            argv[1], oru::tools::FrameRequestBytes(*width, *height), kTimeout);
        if (!reply.connected) {
            std::fprintf(stderr, "cannot connect to %s\n", argv[1]);
            return 2;
        }
        if (reply.complete && reply.answer.empty()) {
            std::fprintf(stderr, "closed without an answer\n");
            return 1;
        }
        const std::size_t expected = std::size_t{*width} * *height * 3 / 2;
        if (!reply.complete || reply.answer.size() != expected) {
            std::fprintf(stderr, "incomplete answer: %zu of %zu bytes\n", reply.answer.size(),
                         expected);
            return 2;
        }
        if (out.extension() == ".pgm") {
            WriteImage(out, "P5", *width, *height * 3 / 2, reply.answer);
        } else {
            SaveColour(out, *width, *height, reply.answer);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
    return 0;
}
