// Input: an icon document, e.g.
//
//   <svg viewBox="0 0 24 24" fill="none" stroke="currentColor"><path d="M3 12h18"/></svg>
//
// The same bytes are also read as the path data of one `d` attribute. Icons are compiled into the
// program, but the reader must hold for any text: what it gives back is finite, starts each shape
// with a moveto, stays within the command limit, and replays to the same commands.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/SvgIcon.h"
#include "fuzz/FuzzCheck.h"

namespace {

using oru::fuzz::Check;

using oru::desktop::SvgCommand;
using oru::desktop::SvgCommandKind;

constexpr std::string_view kErrors[] = {
    "Invalid icon document",  "Icon document is too large", "Invalid icon view box",
    "Invalid icon path data", "Invalid icon attribute",     "Unsupported icon transform",
    "Too many icon commands",
};

void CheckError(const std::invalid_argument& error) {
    for (const std::string_view text : kErrors) {
        if (text == error.what()) {
            return;
        }
    }
    Check(false, "error text is one of the reader's own");
}

std::size_t PointCount(SvgCommandKind kind) {
    switch (kind) {
        case SvgCommandKind::MoveTo:
        case SvgCommandKind::LineTo:
            return 1;
        case SvgCommandKind::CubicTo:
            return 3;
        case SvgCommandKind::ClosePath:
            return 0;
    }
    Check(false, "command kind is known");
    return 0;
}

// The commands as absolute path data; each float written as its exact double value, so reading it
// back must give the very same floats.
std::string AbsolutePathData(const std::vector<SvgCommand>& commands) {
    constexpr char kLetters[] = {'M', 'L', 'C', 'Z'};
    std::string data;
    for (const SvgCommand& command : commands) {
        data += kLetters[static_cast<std::size_t>(command.kind)];
        for (std::size_t i = 0; i < PointCount(command.kind); ++i) {
            for (const float value : {command.points[i].x, command.points[i].y}) {
                char text[64];
                const auto written =
                    std::to_chars(text, text + sizeof text, static_cast<double>(value));
                data.append(text, written.ptr);
                data += ' ';
            }
        }
    }
    return data;
}

void CheckCommands(const std::vector<SvgCommand>& commands) {
    Check(commands.size() <= oru::desktop::kSvgIconMaxCommands, "command limit holds");
    if (commands.empty()) {
        return;
    }
    Check(commands.front().kind == SvgCommandKind::MoveTo, "commands start with a moveto");
    bool reopenNeeded = false;
    for (const SvgCommand& command : commands) {
        const std::size_t used = PointCount(command.kind);
        for (std::size_t i = 0; i < command.points.size(); ++i) {
            const auto [x, y] = command.points[i];
            Check(std::isfinite(x) && std::isfinite(y), "every coordinate is finite");
            Check(i < used || (x == 0 && y == 0), "unused points are zero");
        }
        Check(!(reopenNeeded && command.kind != SvgCommandKind::MoveTo),
              "drawing after a close starts with a moveto");
        reopenNeeded = command.kind == SvgCommandKind::ClosePath;
    }
    Check(oru::desktop::ParseSvgPathData(AbsolutePathData(commands)) == commands,
          "absolute replay gives the same commands");

    const auto bounds = oru::desktop::SvgPathBounds(commands);
    for (const SvgCommand& command : commands) {
        if (command.kind == SvgCommandKind::LineTo || command.kind == SvgCommandKind::CubicTo) {
            Check(bounds.has_value(), "drawn commands have bounds");
            const auto end = command.points[PointCount(command.kind) - 1];
            Check(end.x >= bounds->left && end.x <= bounds->right && end.y >= bounds->top &&
                      end.y <= bounds->bottom,
                  "end points lie within the bounds");
        }
    }
}

void CheckPainting(const oru::desktop::SvgPainting& painting) {
    const auto unit = [](float value) { return value >= 0 && value <= 1; };
    Check(std::isfinite(painting.strokeWidth) && painting.strokeWidth >= 0, "stroke width");
    Check(std::isfinite(painting.miterLimit) && painting.miterLimit >= 1, "miter limit");
    Check(unit(painting.opacity) && unit(painting.fillOpacity) && unit(painting.strokeOpacity),
          "opacities within 0..1");
}

std::optional<oru::desktop::SvgIcon> ReadIcon(std::string_view document) {
    try {
        return oru::desktop::ParseSvgIcon(document);
    } catch (const std::invalid_argument& error) {
        CheckError(error);
        return std::nullopt;
    }
}

void CheckIcon(std::string_view document) {
    const std::optional<oru::desktop::SvgIcon> icon = ReadIcon(document);
    if (!icon) {
        return;
    }
    Check(std::isfinite(icon->viewBoxX) && std::isfinite(icon->viewBoxY) &&
              std::isfinite(icon->viewBoxWidth) && std::isfinite(icon->viewBoxHeight) &&
              icon->viewBoxWidth > 0 && icon->viewBoxHeight > 0,
          "view box is finite with a positive size");
    std::size_t total = 0;
    for (const oru::desktop::SvgShape& shape : icon->shapes) {
        Check(!shape.commands.empty(), "no empty shape");
        total += shape.commands.size();
        CheckCommands(shape.commands);
        CheckPainting(shape.painting);
    }
    Check(total <= oru::desktop::kSvgIconMaxCommands, "command limit holds for the icon");
}

// The path reader alone, and the same data inside a document when no markup character in it would
// change what the attribute holds: both must agree.
void CheckPathData(std::string_view data) {
    std::vector<SvgCommand> commands;
    std::string error;
    try {
        commands = oru::desktop::ParseSvgPathData(data);
    } catch (const std::invalid_argument& thrown) {
        CheckError(thrown);
        error = thrown.what();
    }
    CheckCommands(commands);
    if (data.find_first_of("\"&") != std::string_view::npos) {
        return;
    }
    const std::string document = "<svg><path d=\"" + std::string(data) + "\"/></svg>";
    if (document.size() > oru::desktop::kSvgIconMaxBytes) {
        return;
    }
    try {
        const oru::desktop::SvgIcon icon = oru::desktop::ParseSvgIcon(document);
        Check(error.empty(), "the document fails where the path data fails");
        Check(commands.empty() ? icon.shapes.empty()
                               : icon.shapes.size() == 1 && icon.shapes[0].commands == commands,
              "the document holds the path data's commands");
    } catch (const std::invalid_argument& thrown) {
        Check(error == thrown.what(), "the document fails with the path data's error");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    CheckIcon(input);
    CheckPathData(input);
    return 0;
}
