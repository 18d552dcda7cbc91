/*
 * Builds and lays out the diagnostics window: a title, an introduction, a status line and a
 * scrolling body with one card for each entry of kSections. Each card holds a heading, an optional
 * hint and its test buttons; every section except the gamepad's also has a hidden report with a
 * Copy button. The constructor builds the nodes, creates the caption and the dialogs, places
 * everything and then chains the scene's activated and clientAreaChanged callbacks. Activating a
 * test button sends (id, notify::kClicked) to the command sink, and a Copy button puts its
 * section's report on the clipboard. Each setter that changes text or visibility re-places the
 * whole window, because the position of everything below depends on the heights of the texts above
 * it.
 */
#include "screens/DiagnosticsUi.h"

#include <algorithm>
#include <vector>

#include "app/Text.h"
#include "screens/Icons.h"

namespace oru::screens {
namespace {

// Layout measures in scene pixels. kMargin is the window's side margin and kPad the padding inside
// each card.
constexpr float kMargin = 24.0f;
constexpr float kHeaderTop = 20.0f;
constexpr float kTitleHeight = 30.0f;
constexpr float kCardGap = 14.0f;
constexpr float kPad = 16.0f;
constexpr float kRowGap = 10.0f;
constexpr float kTightGap = 6.0f;
constexpr float kButtonHeight = 36.0f;
constexpr float kMinimumButtonWidth = 112.0f;

// One test button: its command id, the text key of its caption and its icon. A zero id with a null
// key marks an unused slot.
struct TestButton {
    int id;
    const char* key;
    std::string_view icon;
};

// A section's heading key, its hint key (nullptr for none), and up to two test buttons.
struct SectionText {
    const char* heading;
    const char* hint;
    TestButton buttons[2];
};

// Network, receiver, audio, gamepad: what each test finds out, and the tests.
constexpr SectionText kSections[] = {
    {"windows_15",
     "host_ui_network_hint",
     {{command::kNetworkTest, "windows_26", icons::kPulse}, {0, nullptr, {}}}},
    {"windows_16",
     "host_ui_receiver_hint",
     {{command::kStabilityTest, "windows_27", icons::kCast},
      {command::kPairing, "host_pairing", icons::kShield}}},
    {"settings_audio",
     "host_ui_audio_hint",
     {{command::kAudioAnalysis, "windows_25", icons::kSpeaker},
      {command::kSpeakerTest, "windows_24", icons::kSpeaker}}},
    {"windows_46",
     nullptr,
     {{command::kGamepadTest, "host_ui_setup", icons::kGamepad}, {0, nullptr, {}}}},
};

// Between a section's buttons and its report, and the Copy button under it.
constexpr float kReportGap = 8.0f;
// The status line's minimum height, kept even while it is empty.
constexpr float kStatusSlot = 40.0f;
constexpr float kCopyButtonHeight = 30.0f;
constexpr float kCopyButtonWidth = 96.0f;

}  // namespace

desktop::SceneWindowOptions DiagnosticsWindowOptions() {
    // Opens at 600 by 640 and cannot shrink below 480 by 420.
    return desktop::SceneWindowOptions{.className = "OruStreamDiagnosticsWindow",
                                       .title = Text("host_ui_diagnostics"),
                                       .width = 600,
                                       .height = 640,
                                       .minimumWidth = 480,
                                       .minimumHeight = 420,
                                       .flags = 0};
}

DiagnosticsUi::DiagnosticsUi(desktop::ShellRuntime& runtime, CommandSink commands)
    : runtime_(runtime), scene_(runtime.scene()), commands_(std::move(commands)) {
    // Place reads caption_->width(), so the caption must exist before the first Place.
    Build();
    caption_ = std::make_unique<WindowCaption>(runtime_, CaptionOptions{.maximize = false});
    dialogs_ = std::make_unique<Dialogs>(runtime_);
    Place(scene_.At(runtime_.root()).bounds);
    auto& callbacks = scene_.callbacks();
    activated_.emplace(callbacks.activated, [this](NodeId node) { return OnActivated(node); });
    // Every client-area change lays the window out again from scratch.
    clientAreaChanged_.emplace(callbacks.clientAreaChanged, [this](SceneRect area) {
        Place(area);
        return false;
    });
}

DiagnosticsUi::~DiagnosticsUi() = default;

std::optional<std::int64_t> DiagnosticsUi::PreviewEvent(const platform::WindowEvent& event) {
    // Tab and Shift+Tab move the focus here, and returning 0 consumes the key. Every other event
    // goes to the dialogs, which may consume their own messages.
    if (const auto* key = std::get_if<platform::KeyEvent>(&event); key != nullptr && IsTab(*key)) {
        MoveFocus(scene_, (key->modifiers & platform::modifier::kShift) == 0);
        return 0;
    }
    return dialogs_->PreviewEvent(event);
}

void DiagnosticsUi::Build() {
    const NodeId content = runtime_.content();
    // Texts that change with the language are bound in texts_, so ApplyTexts can refresh all of
    // them at once.
    title_ = AddText(scene_, content, TextRole::Title);
    texts_.Bind(scene_, title_, ShownText::Key("host_ui_diagnostics"));
    intro_ = AddText(scene_, content, TextRole::Tagline);
    desktop::SceneStyle introStyle = scene_.At(intro_).style;
    introStyle.alignment = kAlignTopLeft;
    scene_.SetStyle(intro_, introStyle);
    texts_.Bind(scene_, intro_, ShownText::Key("host_ui_tools_hint"));
    status_ = AddText(scene_, content, TextRole::Emphasis);
    desktop::SceneStyle statusStyle = scene_.At(status_).style;
    statusStyle.alignment = kAlignTopLeft;
    scene_.SetStyle(status_, statusStyle);
    // The cards live inside this scroll view. bodyEnd_, added last, is an empty panel that Place
    // puts below the last card.
    body_ = scene_.AddNode(desktop::NodeKind::ScrollView, {}, {}, content);
    for (const SectionText& text : kSections) {
        Section section;
        section.card = AddCard(scene_, body_);
        section.heading = AddText(scene_, section.card, TextRole::Heading);
        texts_.Bind(scene_, section.heading, ShownText::Key(text.heading));
        // The gamepad section has no hint; its hint stays kNoNode and Place skips it.
        if (text.hint != nullptr) {
            section.hint = AddText(scene_, section.card, TextRole::Note);
            texts_.Bind(scene_, section.hint, ShownText::Key(text.hint));
        }
        std::vector<int> ids;
        for (const TestButton& button : text.buttons) {
            // Skips the empty second slot of a single-button section.
            if (button.key == nullptr) {
                continue;
            }
            const NodeId node = AddButton(scene_, section.card, kSecondaryLook, button.icon);
            texts_.Bind(scene_, node, ShownText::Key(button.key));
            // buttonKeys_ keeps each button's own caption key so that SetCommandText(id, nullopt)
            // can restore it.
            buttons_[button.id] = node;
            buttonKeys_[button.id] = button.key;
            ids.push_back(button.id);
        }
        // Only sections whose first button is not the gamepad test get a report and a Copy button.
        // Both start hidden, and the report's text can be selected.
        if (text.buttons[0].id != command::kGamepadTest) {
            section.report = AddText(scene_, section.card, TextRole::Body);
            desktop::SceneStyle reportStyle = scene_.At(section.report).style;
            reportStyle.alignment = kAlignTopLeft;
            scene_.SetStyle(section.report, reportStyle);
            scene_.SetVisible(section.report, false);
            scene_.SetSelectable(section.report, true);
            section.copy = AddButton(scene_, section.card, kQuietLook);
            texts_.Bind(scene_, section.copy, ShownText::Key("windows_55"));
            scene_.SetVisible(section.copy, false);
        }
        sections_.push_back(section);
        // sections_ and sectionButtons_ grow together, so an index into one is valid for the
        // other.
        sectionButtons_.push_back(std::move(ids));
    }
    bodyEnd_ = scene_.AddNode(desktop::NodeKind::Panel, {}, {}, body_);
}

void DiagnosticsUi::ApplyTexts() {
    // The window title is not a scene node, so it is set directly. Place runs last because
    // translated texts change heights.
    runtime_.window().SetTitle(Text("host_ui_diagnostics"));
    texts_.ApplyAll(scene_);
    dialogs_->ApplyTexts();
    Place(scene_.At(runtime_.root()).bounds);
}

void DiagnosticsUi::SetCommandEnabled(int id, bool enabled) {
    if (const NodeId node = NodeOf(id); node != desktop::kNoNode) {
        scene_.SetEnabled(node, enabled);
    }
}

void DiagnosticsUi::SetCommandText(int id, std::optional<ShownText> text) {
    const NodeId node = NodeOf(id);
    if (node == desktop::kNoNode) {
        return;
    }
    // Build fills buttons_ and buttonKeys_ together, so any id that has a node also has a key for
    // at() to find. Place follows because the new caption changes the button's width.
    texts_.Bind(scene_, node, text ? std::move(*text) : ShownText::Key(buttonKeys_.at(id)));
    Place(scene_.At(runtime_.root()).bounds);
}

void DiagnosticsUi::SetStatus(std::string text) {
    scene_.SetText(status_, std::move(text));
    Place(scene_.At(runtime_.root()).bounds);
}

void DiagnosticsUi::SetReport(int id, std::string text) {
    const NodeId report = ReportOf(id);
    if (report == desktop::kNoNode) {
        return;
    }
    // An empty text hides both the report and its section's Copy button. SectionOf finds a section
    // here because ReportOf has just found one for the same id.
    const bool shown = !text.empty();
    scene_.SetText(report, std::move(text));
    scene_.SetVisible(report, shown);
    scene_.SetVisible(sections_[SectionOf(id)].copy, shown);
    Place(scene_.At(runtime_.root()).bounds);
}

bool DiagnosticsUi::CopyReport(int id) {
    const NodeId report = ReportOf(id);
    if (report == desktop::kNoNode || scene_.At(report).text.empty()) {
        return false;
    }
    // Returns the clipboard call's own result. An unknown id or an empty report returns false
    // without touching the clipboard.
    return runtime_.window().SetClipboardText(scene_.At(report).text);
}

std::size_t DiagnosticsUi::SectionOf(int id) const {
    // Linear search over at most two buttons per section. Example: kSpeakerTest is the second
    // button of section 2, so the result is 2; an unknown id gives sections_.size().
    for (std::size_t i = 0; i < sectionButtons_.size(); ++i) {
        for (const int button : sectionButtons_[i]) {
            if (button == id) {
                return i;
            }
        }
    }
    return sections_.size();
}

NodeId DiagnosticsUi::ReportOf(int id) const {
    const std::size_t index = SectionOf(id);
    return index < sections_.size() ? sections_[index].report : desktop::kNoNode;
}

NodeId DiagnosticsUi::NodeOf(int id) const {
    const auto it = buttons_.find(id);
    return it != buttons_.end() ? it->second : desktop::kNoNode;
}

bool DiagnosticsUi::OnActivated(NodeId node) {
    for (std::size_t i = 0; i < sections_.size(); ++i) {
        // Copy buttons are checked first. The kNoNode test keeps the gamepad section's unset Copy
        // from matching. The section's first button id then tells CopyReport which report to copy.
        if (sections_[i].copy != desktop::kNoNode && sections_[i].copy == node) {
            CopyReport(sectionButtons_[i].front());
            return true;
        }
    }
    for (const auto& [id, button] : buttons_) {
        if (button == node) {
            commands_(id, notify::kClicked);
            return true;
        }
    }
    return false;
}

void DiagnosticsUi::Place(SceneRect area) {
    auto place = [this](NodeId n, SceneRect r) {
        screens::Place(scene_, n, {r.x, r.y, std::max(0.0f, r.width), std::max(0.0f, r.height)});
    };
    const float inner = std::max(0.0f, area.width - 2 * kMargin);
    // The title leaves room at its right for the window caption.
    const float titleWidth = std::max(0.0f, inner - caption_->width());
    place(title_, {kMargin, kHeaderTop, titleWidth, kTitleHeight});
    // The max(1.0f, ...) keeps TextHeight from measuring at zero width in a very narrow window.
    const float introHeight = TextHeight(scene_.At(intro_), std::max(1.0f, inner));
    place(intro_, {kMargin, kHeaderTop + kTitleHeight + 2, inner, introHeight});
    // The status line keeps its room while empty, so the tests do not move when it fills.
    const float statusTop = kHeaderTop + kTitleHeight + 2 + introHeight + kTightGap;
    const float statusHeight =
        std::max(kStatusSlot, TextHeight(scene_.At(status_), std::max(1.0f, inner)));
    place(status_, {kMargin, statusTop, inner, statusHeight});
    const float bodyTop = statusTop + statusHeight + kRowGap;
    place(body_, {area.x, bodyTop, area.width, std::max(0.0f, area.height - bodyTop)});

    // y walks down the body one card at a time. Each card is as tall as its contents: padding,
    // heading, gap, hint, row gap, buttons, the report and Copy when shown, then padding. Example:
    // a card starting at y=100 whose contents end at cursor=260 gets a height of 260+16-100=176,
    // and the next card starts at 260+16+14=290.
    float y = bodyTop + 4;
    // The width inside a card's side padding.
    const float cardInner = std::max(1.0f, inner - 2 * kPad);
    for (std::size_t i = 0; i < sections_.size(); ++i) {
        const Section& section = sections_[i];
        float cursor = y + kPad;
        const float headingHeight = TextHeight(scene_.At(section.heading), cardInner);
        place(section.heading, {kMargin + kPad, cursor, cardInner, headingHeight});
        cursor += headingHeight + kTightGap;
        if (section.hint != desktop::kNoNode) {
            const float hintHeight = TextHeight(scene_.At(section.hint), cardInner);
            place(section.hint, {kMargin + kPad, cursor, cardInner, hintHeight});
            cursor += hintHeight;
        }
        cursor += kRowGap;
        std::vector<NodeId> buttons;
        for (const int id : sectionButtons_[i]) {
            buttons.push_back(NodeOf(id));
        }
        // PlaceButtonRow returns the height its row used, which moves the cursor below the
        // buttons.
        cursor += PlaceButtonRow(scene_, buttons, kMargin + kPad, cursor, cardInner, kButtonHeight,
                                 kMinimumButtonWidth);
        if (section.report != desktop::kNoNode && scene_.At(section.report).visible) {
            cursor += kReportGap;
            const float reportHeight = TextHeight(scene_.At(section.report), cardInner);
            place(section.report, {kMargin + kPad, cursor, cardInner, reportHeight});
            cursor += reportHeight + kTightGap;
            place(section.copy, {kMargin + kPad, cursor, kCopyButtonWidth, kCopyButtonHeight});
            cursor += kCopyButtonHeight;
        } else if (section.report != desktop::kNoNode) {
            place(section.report, {kMargin + kPad, cursor, 0, 0});
            place(section.copy, {kMargin + kPad, cursor, 0, 0});
        }
        place(section.card, {kMargin, y, inner, cursor + kPad - y});
        y = cursor + kPad + kCardGap;
    }
    // This zero-size panel marks the scroll extent, kMargin below the last card; y already
    // includes one kCardGap, which is taken back here.
    place(bodyEnd_, {kMargin, y + kMargin - kCardGap, 0, 0});
    // A zero scroll applies the current offset again, keeping it within the content height that
    // has just changed.
    scene_.ScrollBy(body_, 0, 0);
}

}  // namespace oru::screens
