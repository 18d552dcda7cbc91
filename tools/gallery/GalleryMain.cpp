// oru-desktop-gallery: every node kind of the scene toolkit in one window, driven through the
// shell runtime exactly as the Host drives its screens. People look at it; the end-to-end test
// drives it with real X input and reads the facts it publishes in the state file.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/JsonEscape.h"
#include "desktop/Scene.h"
#include "desktop/SceneRenderer.h"
#include "desktop/ShellRuntime.h"
#include "platform/File.h"
#include "platform/Signals.h"
#include "platform/Window.h"

namespace {

using oru::desktop::NodeId;
using oru::desktop::NodeKind;
using oru::desktop::SceneRect;
using oru::desktop::SceneStyle;

// Process exit codes: 1 when the shell runtime cannot create the window, 2 for arguments
// ParseOptions rejects.
constexpr int kExitOk = 0;
constexpr int kExitNoWindow = 1;
constexpr int kExitUsage = 2;

// How long the loop sleeps at most before it looks at the signal flag and the deadline again.
constexpr std::chrono::milliseconds kLoopWait{200};

// Values handed to SceneStyle.alignment and SceneStyle.secondaryStyle; the scene toolkit gives
// them their meaning.
constexpr int kAlignTopLeft = 7;
constexpr int kAlignLeft = 4;
constexpr int kAlignBottomRight = 3;
constexpr int kSemiBold = 600;
constexpr int kPrimary = 0;
constexpr int kSecondary = 1;
constexpr int kQuiet = 2;

// Layout in scene units: columns are kColumnWidth wide with kMargin around them, and list row n
// starts at 88 + n * (44 + 4), so row 2 starts at 184.
constexpr float kMargin = 24.0f;
constexpr float kColumnWidth = 320.0f;
constexpr float kListWidth = 348.0f;
constexpr float kRowHeight = 44.0f;
constexpr float kRowGap = 4.0f;
constexpr int kListRows = 40;
// kSliderStart lies inside the 0 to 100 range BuildInputs gives the slider; the two durations are
// in milliseconds.
constexpr std::int32_t kSliderStart = 40;
constexpr std::uint32_t kFadeMs = 600;
constexpr std::uint32_t kMoveMs = 500;
constexpr float kMoveDistance = 150.0f;

// Colours passed unchanged to SceneStyle.fillColor.
constexpr std::uint32_t kSkyFill = 0xFF77CAFF;
constexpr std::uint32_t kSandFill = 0xFFEFE2C8;
constexpr std::uint32_t kRowFillEven = 0xFFFFFFFF;
constexpr std::uint32_t kRowFillOdd = 0xFFF1ECEC;
constexpr std::uint32_t kSheetFill = 0xFFFFFFFF;

// A gear, the kind of glyph the Host puts on its icon-only buttons.
constexpr const char* kGearIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24">)"
    R"(<path d="M12 8a4 4 0 1 0 0 8a4 4 0 1 0 0-8zm0 2a2 2 0 1 1 0 4a2 2 0 1 1 0-4z"/>)"
    R"(<path d="M11 2h2l1 3h-4zM11 22h2l1-3h-4zM2 11v2l3 1v-4zM22 11v2l-3 1v-4z"/></svg>)";

// Placed in an 84-unit-tall text node as wide as a column, so it has to wrap.
constexpr const char* kWrappingText =
    "A longer text wraps at the width of its node, word by word, so screens can place "
    "paragraphs without measuring them first.";

// An empty path means no state file or no screenshot; an empty exitAfter means the window runs
// until it is closed or the session ends.
struct Options {
    std::filesystem::path stateFile;
    std::filesystem::path screenshot;
    std::optional<std::chrono::milliseconds> exitAfter;
};

// Every argument must be a name followed by a value; a trailing name without value, an unknown
// name, or an exit time that is not a plain finite non-negative decimal gives nullopt, which main
// turns into the usage message. A repeated name overwrites the earlier value.
std::optional<Options> ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (i + 1 >= argc) {
            return std::nullopt;
        }
        const std::string_view value = argv[++i];
        if (name == "--state-file") {
            options.stateFile = value;
        } else if (name == "--screenshot") {
            options.screenshot = value;
        } else if (name == "--exit-after") {
            double seconds = 0;
            // chars_format::fixed accepts "1.5" but not "1e3", and the end check rejects trailing
            // text such as "2s".
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(),
                                                      seconds, std::chars_format::fixed);
            if (error != std::errc{} || end != value.data() + value.size() || seconds < 0 ||
                !std::isfinite(seconds)) {
                return std::nullopt;
            }
            // Rounded to whole milliseconds: 1.5 gives 1500 ms, while 0.0004 gives 0 ms and the
            // main loop then stops before its first wait.
            options.exitAfter = std::chrono::milliseconds(std::llround(seconds * 1000.0));
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// Builds every demo node into the runtime's scene, keeps the ids it needs later, and reacts to
// activations and keys; names_ holds the nodes the test aims at, under the names StateJson
// publishes.
class Gallery {
  public:
    explicit Gallery(oru::desktop::ShellRuntime& runtime)
        : runtime_(runtime), scene_(runtime.scene()) {}

    void Build() {
        // A root title that is already set is kept; only an empty one is replaced.
        if (scene_.At(runtime_.root()).text.empty()) {
            scene_.SetText(runtime_.root(), "ORU Desktop Gallery");
        }
        BuildPanelsAndButtons();
        BuildTexts();
        BuildInputs();
        BuildMotion();
        BuildList();
        BuildDialog();
        // Wire runs after every node exists, because the callbacks compare against the stored ids.
        Wire();
    }

    // Read from the scene's visibility rather than kept as a flag, so it matches the dialog
    // however it was hidden.
    bool dialogOpen() const { return scene_.At(dialog_).visible; }

    // The facts the end-to-end test checks, and where the named nodes are so it can aim.
    std::string StateJson() const {
        std::string json = "{";
        // A focused node without a name, or no focus, is published as an empty string.
        json += "\"focused\":\"" + oru::JsonEscape(NameOf(scene_.focus())) + "\"";
        json += ",\"activated\":\"" + oru::JsonEscape(lastActivated_) + "\"";
        json += ",\"activations\":" + std::to_string(activations_);
        json += ",\"slider\":" + std::to_string(scene_.At(slider_).sliderValue);
        json += ",\"sliderCommitted\":" + std::to_string(scene_.At(slider_).committedValue);
        json += ",\"text\":\"" + oru::JsonEscape(scene_.At(input_).text) + "\"";
        json += ",\"scroll\":" + Number(scene_.At(list_).scrollY);
        json += ",\"dialogOpen\":" + std::string(dialogOpen() ? "true" : "false");
        json += ",\"surfaceKeys\":" + std::to_string(surfaceKeys_);
        json += ",\"frames\":" + std::to_string(runtime_.framesPresented());
        json += ",\"scale\":" + std::to_string(runtime_.window().Scale());
        json += ",\"nodes\":{";
        bool first = true;
        // names_ is ordered by NodeId, so nodes appear in creation order; each entry is [x, y,
        // width, height] rounded to whole units.
        for (const auto& [id, name] : names_) {
            const SceneRect& b = scene_.At(id).bounds;
            json += std::string(first ? "" : ",") + "\"" + name + "\":[" + Number(b.x) + "," +
                    Number(b.y) + "," + Number(b.width) + "," + Number(b.height) + "]";
            first = false;
        }
        json += "}}\n";
        return json;
    }

    // Returns true only when it consumed the key: an Escape press while the dialog is visible. Any
    // other key, including the Escape release, is left to the runtime.
    bool HandleKey(const oru::platform::KeyEvent& key) {
        if (key.key == oru::platform::Key::Escape && key.down && dialogOpen()) {
            CloseDialog();
            return true;
        }
        return false;
    }

  private:
    // Rounds half away from zero, so 12.5 gives "13" and -0.4 gives "0", keeping the JSON free of
    // the six decimals std::to_string(float) would print.
    static std::string Number(float value) {
        return std::to_string(static_cast<long long>(std::lround(value)));
    }

    std::string NameOf(NodeId node) const {
        const auto it = names_.find(node);
        return it == names_.end() ? std::string() : it->second;
    }

    // A parent of 0 stands for the runtime's content node, so nodes land there unless a parent is
    // given.
    NodeId Add(NodeKind kind, SceneRect bounds, std::string_view text = {}, NodeId parent = 0) {
        return scene_.AddNode(kind, bounds, text, parent == 0 ? runtime_.content() : parent);
    }

    // emplace keeps the first name when a node is named twice.
    NodeId Named(std::string name, NodeId node) {
        names_.emplace(node, std::move(name));
        return node;
    }

    NodeId Heading(float x, float y, std::string_view text) {
        const NodeId node = Add(NodeKind::Text, {x, y, kColumnWidth, 24}, text);
        scene_.SetStyle(node, {.fontWeight = kSemiBold, .fontSize = 15, .alignment = kAlignLeft});
        return node;
    }

    // The look goes into secondaryStyle, so each button gets exactly one of kPrimary, kSecondary
    // or kQuiet.
    NodeId AddButton(std::string name, SceneRect bounds, std::string_view text, int look,
                     NodeId parent = 0) {
        const NodeId node = Named(std::move(name), Add(NodeKind::Button, bounds, text, parent));
        scene_.SetStyle(node, {.secondaryStyle = look});
        return node;
    }

    // Left column; only the first panel is named, since the test needs just one panel to aim at.
    void BuildPanelsAndButtons() {
        const float x = kMargin;
        Heading(x, 60, "Panels");
        const NodeId sky = Named("panelSky", Add(NodeKind::Panel, {x, 88, 96, 64}));
        scene_.SetStyle(sky, {.fillColor = kSkyFill});
        const NodeId sand = Add(NodeKind::Panel, {x + 112, 88, 96, 64});
        scene_.SetStyle(sand, {.fillColor = kSandFill, .cornerRadius = 8, .borderWidth = 2});
        const NodeId ring = Add(NodeKind::Panel, {x + 224, 88, 96, 64});
        scene_.SetStyle(ring, {.cornerRadius = 24, .borderWidth = 1});

        Heading(x, 168, "Buttons");
        AddButton("primary", {x, 196, 100, 36}, "Primary", kPrimary);
        AddButton("secondary", {x + 110, 196, 100, 36}, "Secondary", kSecondary);
        AddButton("quiet", {x + 220, 196, 100, 36}, "Quiet", kQuiet);
        // The disabled button is still named, so the test can find it and check that clicking it
        // changes nothing.
        const NodeId disabled = AddButton("disabled", {x, 242, 100, 36}, "Disabled", kPrimary);
        scene_.SetEnabled(disabled, false);
        // With no text, the icon-only button gets an accessible label so it still has a name
        // besides its icon.
        const NodeId gear = AddButton("iconOnly", {x + 110, 242, 36, 36}, {}, kSecondary);
        scene_.SetIcon(gear, kGearIcon);
        scene_.SetAccessibleLabel(gear, "Settings");
        const NodeId labelled = AddButton("iconText", {x + 156, 242, 164, 36}, "Settings", kQuiet);
        scene_.SetIcon(labelled, kGearIcon);
    }

    void BuildTexts() {
        const float x = kMargin;
        Heading(x, 296, "Texts");
        constexpr int kAlignments[] = {kAlignTopLeft, oru::desktop::kAlignCenter,
                                       kAlignBottomRight};
        constexpr const char* kLabels[] = {"Top left", "Centre", "Bottom right"};
        // Three boxes 112 units apart, at x, x + 112 and x + 224; each text node shares its
        // frame's bounds and is the frame's child, so the alignment is shown within the frame's
        // border.
        for (int i = 0; i < 3; ++i) {
            const SceneRect box{x + static_cast<float>(i) * 112, 324, 96, 64};
            const NodeId frame = Add(NodeKind::Panel, box);
            scene_.SetStyle(frame, {.cornerRadius = 4, .borderWidth = 1});
            const NodeId text = Add(NodeKind::Text, box, kLabels[i], frame);
            scene_.SetStyle(text, {.fontSize = 12, .alignment = kAlignments[i]});
        }
        const NodeId wrapped = Add(NodeKind::Text, {x, 400, kColumnWidth, 84}, kWrappingText);
        scene_.SetStyle(wrapped, {.alignment = kAlignTopLeft});
    }

    void BuildInputs() {
        // Middle column: x = 24 * 2 + 320 = 368.
        const float x = kMargin * 2 + kColumnWidth;
        Heading(x, 60, "Text input");
        input_ = Named("input", Add(NodeKind::TextInput, {x, 88, kColumnWidth, 36}));

        // An empty heading whose text ShowSliderValue fills, so it must run after the slider value
        // is set to read "Slider: 40".
        sliderLabel_ = Heading(x, 140, {});
        slider_ = Named("slider", Add(NodeKind::Slider, {x, 168, kColumnWidth, 28}));
        scene_.SetSliderRange(slider_, 0, 100);
        scene_.SetSliderValue(slider_, kSliderStart);
        ShowSliderValue();

        Heading(x, 212, "Input surface");
        inputSurface_ =
            Named("inputSurface", Add(NodeKind::InputSurface, {x, 240, kColumnWidth, 96}));
        scene_.SetStyle(inputSurface_,
                        {.fillColor = kSandFill, .cornerRadius = 8, .borderWidth = 1});
        // The label covers the surface and is its child, so the count appears inside the surface.
        surfaceLabel_ = Add(NodeKind::Text, {x, 240, kColumnWidth, 96}, {}, inputSurface_);
        ShowSurfaceKeys();
        // Only key presses count, so a press and release add one; motion is left without a
        // handler.
        runtime_.SetInputHandler(inputSurface_, {.key =
                                                     [this](const oru::platform::KeyEvent& key) {
                                                         if (key.down) {
                                                             ++surfaceKeys_;
                                                             ShowSurfaceKeys();
                                                         }
                                                     },
                                                 .motion = {}});
    }

    void BuildMotion() {
        const float x = kMargin * 2 + kColumnWidth;
        Heading(x, 352, "Motion");
        busy_ = AddButton("busy", {x, 380, 100, 36}, "Busy", kSecondary);
        busySpot_ = Add(NodeKind::Panel, {x + 116, 380, 36, 36});
        fade_ = AddButton("fade", {x, 426, 100, 36}, "Fade", kSecondary);
        fadeTarget_ = Add(NodeKind::Panel, {x + 116, 426, kColumnWidth - 116, 36});
        scene_.SetStyle(fadeTarget_, {.fillColor = kSkyFill, .cornerRadius = 6});
        Add(NodeKind::Text, {x + 116, 426, kColumnWidth - 116, 36}, "Fades in", fadeTarget_);
        move_ = AddButton("move", {x, 472, 100, 36}, "Move", kSecondary);
        // moveHome_ is remembered so Move can toggle between home and home shifted right.
        moveHome_ = {x + 116, 472, 54, 36};
        moveTarget_ = Named("moveTarget", Add(NodeKind::Panel, moveHome_));
        scene_.SetStyle(moveTarget_, {.fillColor = kSandFill, .cornerRadius = 18});
        openDialog_ = AddButton("openDialog", {x, 540, 160, 36}, "Open dialog", kPrimary);
    }

    void BuildList() {
        // Right column: x = 24 * 3 + 320 * 2 = 712.
        const float x = kMargin * 3 + kColumnWidth * 2;
        Heading(x, 60, "List");
        list_ = Named("list", Add(NodeKind::ScrollView, {x, 88, kListWidth, 540}));
        scene_.SetStyle(list_, {.fillColor = kRowFillOdd, .cornerRadius = 6, .borderWidth = 1});
        // Forty rows end at 88 + 39 * 48 + 44 = 2004, far below the view's bottom at 628, so the
        // list has to scroll; row bounds are given from the view's top, as if unscrolled.
        for (int row = 0; row < kListRows; ++row) {
            const SceneRect bounds{x, 88 + static_cast<float>(row) * (kRowHeight + kRowGap),
                                   kListWidth, kRowHeight};
            const NodeId panel = Add(NodeKind::Panel, bounds, {}, list_);
            scene_.SetStyle(panel, {.fillColor = row % 2 == 0 ? kRowFillEven : kRowFillOdd});
            const NodeId text = Add(NodeKind::Text, {x + 16, bounds.y, kListWidth - 32, kRowHeight},
                                    "Row " + std::to_string(row + 1), panel);
            scene_.SetStyle(text, {.alignment = kAlignLeft});
        }
    }

    void BuildDialog() {
        // The sheet sits at fixed coordinates and is a child of the root rather than the content
        // node.
        constexpr SceneRect kSheet{370, 230, 360, 220};
        dialog_ = Named(
            "dialog", scene_.AddNode(NodeKind::Surface, kSheet, "A modal dialog", runtime_.root()));
        scene_.SetStyle(dialog_, {.fillColor = kSheetFill, .cornerRadius = 10, .borderWidth = 1});
        // Modal, and hidden at the end of BuildDialog until Open dialog shows it.
        scene_.SetModal(dialog_, true);
        const NodeId text =
            Add(NodeKind::Text, {kSheet.x + 16, kSheet.y + 48, kSheet.width - 32, 40},
                "Tab stays in here; Escape or Close ends it.", dialog_);
        scene_.SetStyle(text, {.alignment = kAlignTopLeft});
        dialogInput_ = Named(
            "dialogInput", Add(NodeKind::TextInput,
                               {kSheet.x + 16, kSheet.y + 96, kSheet.width - 32, 36}, {}, dialog_));
        dialogOk_ = AddButton("dialogOk", {kSheet.x + 140, kSheet.y + 168, 100, 36}, "OK", kPrimary,
                              dialog_);
        dialogClose_ = AddButton("dialogClose", {kSheet.x + 248, kSheet.y + 168, 100, 36}, "Close",
                                 kSecondary, dialog_);
        scene_.SetVisible(dialog_, false);
    }

    void Wire() {
        auto& callbacks = scene_.callbacks();
        callbacks.activated = [this](NodeId node) { OnActivated(node); };
        // The label updates only when the slider commits a value, so while it is dragged the label
        // can lag; StateJson reports both sliderValue and committedValue.
        callbacks.sliderCommitted = [this](NodeId, int) { ShowSliderValue(); };
        runtime_.SetKeyHandler(
            [this](const oru::platform::KeyEvent& key) { return HandleKey(key); });
    }

    // Every activation is counted, even of nodes with no reaction; an unnamed node records "" as
    // the last activated.
    void OnActivated(NodeId node) {
        lastActivated_ = NameOf(node);
        ++activations_;
        if (node == busy_) {
            scene_.StartBusy(busySpot_);
        } else if (node == fade_) {
            scene_.AnimateFade(fadeTarget_, {0.0f, 12.0f}, {1.0f, 0.0f}, kFadeMs, true);
        } else if (node == move_) {
            // Toggles: at or left of home the target goes 150 units right, otherwise back home;
            // with home x = 368 + 116 = 484, presses alternate between 634 and 484.
            const SceneRect& now = scene_.At(moveTarget_).bounds;
            SceneRect to = moveHome_;
            if (now.x <= moveHome_.x) {
                to.x += kMoveDistance;
            }
            scene_.AnimateBounds(moveTarget_, to, kMoveMs);
        } else if (node == openDialog_) {
            // Shown first, then focus moved onto OK inside it.
            scene_.SetVisible(dialog_, true);
            scene_.SetFocus(dialogOk_);
        } else if (node == dialogOk_ || node == dialogClose_) {
            CloseDialog();
        }
    }

    // Focus goes back to the button that opened the dialog, whether closed by OK, Close or Escape.
    void CloseDialog() {
        scene_.SetVisible(dialog_, false);
        scene_.SetFocus(openDialog_);
    }

    void ShowSliderValue() {
        scene_.SetText(sliderLabel_, "Slider: " + std::to_string(scene_.At(slider_).sliderValue));
    }

    void ShowSurfaceKeys() {
        scene_.SetText(surfaceLabel_,
                       "Focus here and type: " + std::to_string(surfaceKeys_) + " raw key presses");
    }

    // References into the runtime; a Gallery must not outlive the ShellRuntime it was built on.
    oru::desktop::ShellRuntime& runtime_;
    oru::desktop::Scene& scene_;
    std::map<NodeId, std::string> names_;
    std::string lastActivated_;
    std::uint64_t activations_ = 0;
    std::uint64_t surfaceKeys_ = 0;

    // Node ids stay 0 until the Build steps assign them.
    NodeId input_ = 0;
    NodeId slider_ = 0;
    NodeId sliderLabel_ = 0;
    NodeId inputSurface_ = 0;
    NodeId surfaceLabel_ = 0;
    NodeId busy_ = 0;
    NodeId busySpot_ = 0;
    NodeId fade_ = 0;
    NodeId fadeTarget_ = 0;
    NodeId move_ = 0;
    NodeId moveTarget_ = 0;
    SceneRect moveHome_;
    NodeId openDialog_ = 0;
    NodeId list_ = 0;
    NodeId dialog_ = 0;
    NodeId dialogInput_ = 0;
    NodeId dialogOk_ = 0;
    NodeId dialogClose_ = 0;
};

// Rewrites the state file only when a fact changed, so an idle window writes nothing.
class StatePublisher {
  public:
    // Rewrites the state file only when the published facts have changed since the last successful
    // write.
    explicit StatePublisher(std::filesystem::path file) : file_(std::move(file)) {}

    // An empty path turns publishing off. written_ changes only after a successful replace, so a
    // failed write is tried again at the next Publish even with the same state.
    void Publish(const std::string& state) {
        if (file_.empty() || state == written_) {
            return;
        }
        if (oru::platform::ReplaceFileAtomically(file_, state) ==
            oru::platform::FileReplaceResult::Replaced) {
            written_ = state;
        }
    }

  private:
    std::filesystem::path file_;
    std::string written_;
};

// Renders at the window's logical size at scale 1: a 2200 by 1440 pixel window at scale 2 gives a
// 1100 by 720 image.
void SaveScreenshot(oru::desktop::ShellRuntime& runtime, const std::filesystem::path& file) {
    const oru::platform::PixelSize size = runtime.window().Size();
    const float scale = runtime.window().Scale();
    const int width = static_cast<int>(std::lround(static_cast<float>(size.width) / scale));
    const int height = static_cast<int>(std::lround(static_cast<float>(size.height) / scale));
    const oru::desktop::SceneRenderer renderer;
    renderer.RenderToPng(runtime.scene(), file, width, height,
                         {.scale = 1.0f, .palette = runtime.palette(), .composition = {}});
}

int Run(const Options& options) {
    // Set up before the window exists, so an end request arriving during startup is still seen by
    // the loop.
    oru::platform::WatchSessionEndSignals();
    std::unique_ptr<oru::desktop::ShellRuntime> runtime;
    try {
        runtime = oru::desktop::ShellRuntime::Create(oru::platform::ShowCommand::Normal,
                                                     {.className = "OruDesktopGallery",
                                                      .title = "ORU Desktop Gallery",
                                                      .width = 1100,
                                                      .height = 720,
                                                      .minimumWidth = 800,
                                                      .minimumHeight = 600,
                                                      .flags = 0});
    } catch (const std::exception& error) {
        std::cerr << "oru-desktop-gallery: " << error.what() << '\n';
        return kExitNoWindow;
    }

    Gallery gallery(*runtime);
    gallery.Build();
    StatePublisher publisher(options.stateFile);
    bool closing = false;
    // The close handler only sets the flag; the loop notices it at its next check.
    runtime->SetCloseHandler([&closing] { closing = true; });

    const auto start = std::chrono::steady_clock::now();
    // Each pass waits at most 200 ms, less when the exit time is near: with exitAfter 1000 ms and
    // 900 ms gone, the wait is 100 ms.
    while (!closing && !oru::platform::SessionEndRequested()) {
        auto wait = kLoopWait;
        if (options.exitAfter) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *options.exitAfter - (std::chrono::steady_clock::now() - start));
            if (left.count() <= 0) {
                break;
            }
            wait = std::min(wait, left);
        }
        runtime->WaitAndDispatch(wait);
        runtime->RenderIfNeeded();
        // Published after every dispatch and render; an unchanged state writes nothing.
        publisher.Publish(gallery.StateJson());
    }
    // One more publish after the loop, so the state at exit is on disk even when the loop ended
    // through the deadline break.
    publisher.Publish(gallery.StateJson());

    // A failed screenshot is reported on stderr but the exit code stays 0.
    if (!options.screenshot.empty()) {
        try {
            SaveScreenshot(*runtime, options.screenshot);
        } catch (const std::exception& error) {
            std::cerr << "oru-desktop-gallery: " << error.what() << '\n';
        }
    }
    return kExitOk;
}

}  // namespace

// Bad arguments exit with 2 before any window is created.
int main(int argc, char** argv) {
    const std::optional<Options> options = ParseOptions(argc, argv);
    if (!options) {
        std::cerr << "usage: oru-desktop-gallery [--state-file PATH] [--exit-after SECONDS] "
                     "[--screenshot PATH]\n";
        return kExitUsage;
    }
    return Run(*options);
}
