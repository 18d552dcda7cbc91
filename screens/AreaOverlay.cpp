/*
 * Runs the area picker on one monitor's overlay window: a dark veil panel fills the window, with a
 * hint line near its top left and an outline panel that follows the drag. Events arrive through
 * the runtime's message hook, pointer positions go to an AreaSelection in device pixels, and the
 * outline is drawn from its rectangle in scene units. An accepted area, Escape or a window close
 * ends the picker through Finish, which reports once and then swallows every later event.
 */
#include "screens/AreaOverlay.h"

#include <cmath>
#include <variant>

#include "app/Text.h"

namespace oru::screens {
namespace {

constexpr std::uint32_t kVeilColor = 0xFF000000;
constexpr std::uint32_t kHintColor = 0xFFFFFFFF;
// A colour with no alpha that is not 0 is drawn as given: nothing, inside the outline.
constexpr std::uint32_t kNoFill = 0x00FFFFFF;
constexpr float kHintOffset = 24.0f;
constexpr float kHintWidth = 900.0f;
constexpr float kHintHeight = 32.0f;
constexpr float kHintFontSize = 18.0f;

}  // namespace

AreaOverlay::AreaOverlay(desktop::ShellRuntime& runtime, Done done)
    : runtime_(runtime), done_(std::move(done)) {
    desktop::Scene& scene = runtime.scene();
    const desktop::SceneRect all = scene.At(runtime.root()).bounds;
    // The veil starts at the root's bounds and is resized on each Resized event; the hint and
    // outline are its children, so they are drawn over it.
    veil_ = scene.AddNode(desktop::NodeKind::Panel, all, {}, runtime.content());
    desktop::SceneStyle veil;
    veil.fillColor = kVeilColor;
    scene.SetStyle(veil_, veil);
    hint_ = scene.AddNode(desktop::NodeKind::Text, {}, {}, veil_);
    desktop::SceneStyle hint;
    hint.textColor = kHintColor;
    hint.fontSize = kHintFontSize;
    hint.alignment = 7;
    scene.SetStyle(hint_, hint);
    scene.SetText(hint_, Text("host_message_10"));
    scene.SetBounds(hint_, {kHintOffset, kHintOffset, kHintWidth, kHintHeight});
    outline_ = scene.AddNode(desktop::NodeKind::Panel, {}, {}, veil_);
    desktop::SceneStyle outline;
    outline.fillColor = kNoFill;
    outline.borderColor = kAreaOutlineColor;
    outline.borderWidth = kAreaOutlineWidth;
    scene.SetStyle(outline_, outline);
    scene.SetVisible(outline_, false);
    // Both hooks capture this, which is why the destructor clears them.
    runtime.SetMessageHook([this](const platform::WindowEvent& event) { return OnEvent(event); });
    runtime.SetCloseHandler([this] { Finish(std::nullopt); });
}

AreaOverlay::~AreaOverlay() {
    runtime_.SetMessageHook(nullptr);
    runtime_.SetCloseHandler(nullptr);
}

void AreaOverlay::SetBackdrop(std::int32_t width, std::int32_t height,
                              std::vector<std::uint8_t> bgra) {
    // Black at 150 of 255 over the picture leaves 105 of 255 of each colour.
    constexpr unsigned kKept = 255 - 150;
    // Only whole four-byte pixels are touched and byte 3, the alpha, is kept. A channel of 200,
    // for example, becomes 200 * 105 / 255 = 82 in integer arithmetic.
    for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
        for (std::size_t c = 0; c < 3; ++c) {
            bgra[i + c] = static_cast<std::uint8_t>(bgra[i + c] * kKept / 255);
        }
    }
    runtime_.scene().SetImage(veil_, desktop::SceneImage::FromBgra(width, height, std::move(bgra)));
}

// Positions are the window's device pixels, which are the monitor's.
std::optional<std::int64_t> AreaOverlay::OnEvent(const platform::WindowEvent& event) {
    if (finished_) {
        return 0;
    }
    if (const auto* resized = std::get_if<platform::Resized>(&event)) {
        const float scale = runtime_.window().Scale();
        // Resized sizes are device pixels; dividing by the scale gives scene units, so 2880 wide
        // at scale 1.5 makes the veil 1920 wide. std::nullopt leaves the event to the runtime too.
        runtime_.scene().SetBounds(veil_, {0, 0, static_cast<float>(resized->width) / scale,
                                           static_cast<float>(resized->height) / scale});
        return std::nullopt;
    }
    if (const auto* key = std::get_if<platform::KeyEvent>(&event)) {
        if (key->down && key->key == platform::Key::Escape) {
            Finish(std::nullopt);
        }
        // Every key is swallowed; only an Escape press cancels.
        return 0;
    }
    const auto at = [](float v) { return static_cast<std::int32_t>(std::lround(v)); };
    if (const auto* button = std::get_if<platform::ButtonEvent>(&event)) {
        if (button->button != platform::MouseButton::Left) {
            return 0;
        }
        if (button->down) {
            selection_.Press(at(button->x), at(button->y));
            ShowOutline();
        } else if (const auto area = selection_.Release(at(button->x), at(button->y))) {
            Finish(area);
        } else {
            // A release that gives no area, too small or with no drag running, hides the outline;
            // the next press starts over.
            runtime_.scene().SetVisible(outline_, false);
        }
        return 0;
    }
    if (const auto* moved = std::get_if<platform::PointerMoved>(&event)) {
        selection_.Move(at(moved->x), at(moved->y));
        ShowOutline();
        return 0;
    }
    return std::nullopt;
}

void AreaOverlay::ShowOutline() {
    // Moves arrive whether or not a button is held; the outline only follows while a drag runs.
    if (!selection_.dragging()) {
        return;
    }
    const float scale = runtime_.window().Scale();
    const AreaRect area = selection_.current();
    runtime_.scene().SetBounds(
        outline_,
        {static_cast<float>(area.x) / scale, static_cast<float>(area.y) / scale,
         static_cast<float>(area.width) / scale, static_cast<float>(area.height) / scale});
    runtime_.scene().SetVisible(outline_, true);
}

void AreaOverlay::Finish(std::optional<AreaRect> area) {
    if (finished_) {
        return;
    }
    // Set before done_ runs, so a later Escape, release or close, even one made during done_,
    // reports nothing a second time.
    finished_ = true;
    done_(area);
}

}  // namespace oru::screens
