/*
 * Builds and lays out the camera window: phone rows with optional prepare buttons, start and stop
 * controls, status lines, a preview card, and camera, size, rate and encoding choices, all inside
 * one scroll view. Each command button is made once by Button and recorded in buttons_ under its
 * command id. Show copies a CameraView onto those nodes, changing only the visibility, enabled
 * state and look that differ, and then Place stacks the visible nodes top to bottom. Activating a
 * recorded button sends its command id to the command sink.
 */
#include "screens/CameraUi.h"

#include <algorithm>
#include <string>
#include <vector>

#include "app/Text.h"
#include "screens/Icons.h"

namespace oru::screens {
namespace {

constexpr float kMargin = 24.0f;
constexpr float kHeaderTop = 20.0f;
constexpr float kTitleHeight = 30.0f;
constexpr float kRowGap = 10.0f;
constexpr float kTightGap = 6.0f;
constexpr float kButtonHeight = 36.0f;
constexpr float kMinimumButtonWidth = 96.0f;
constexpr float kBitrateWidth = 96.0f;
constexpr float kPreviewMaxHeight = 405.0f;
constexpr std::int32_t kSelectedRole = 7;

// The camera texts are the phone app's, in Indonesian only.
constexpr std::string_view kPhonesHeading = "Perangkat Android";
constexpr std::string_view kRefreshLabel = "Periksa ulang";
constexpr std::string_view kPrepareLabel = "Siapkan";
constexpr std::string_view kStartLabel = "Mulai";
constexpr std::string_view kStopLabel = "Berhenti";
constexpr std::string_view kMirrorLabel = "Cermin";
constexpr std::string_view kCameraHeading = "Kamera di Android";
constexpr std::string_view kFrontLabel = "Depan";
constexpr std::string_view kBackLabel = "Belakang";
constexpr std::string_view kEncodingHeading = "Encoding";
constexpr std::string_view kApplyLabel = "Terapkan";
constexpr std::string_view kLoadModuleLabel = "Muat modul";
constexpr std::string_view kProfileLabels[kCameraProfileRows] = {"Latensi rendah", "Seimbang",
                                                                 "Kualitas"};

}  // namespace

desktop::SceneWindowOptions CameraWindowOptions() {
    return desktop::SceneWindowOptions{.className = "OruStreamCameraWindow",
                                       .title = Text("msi_29"),
                                       .width = 760,
                                       .height = 820,
                                       .minimumWidth = 560,
                                       .minimumHeight = 520,
                                       .flags = 0};
}

CameraUi::CameraUi(desktop::ShellRuntime& runtime, CommandSink commands)
    : runtime_(runtime), scene_(runtime.scene()), commands_(std::move(commands)) {
    // Build runs before caption_ and dialogs_ exist: its ApplyTexts call skips the dialogs and its
    // Place call returns at once, so the first real layout comes from Show(view_) below.
    Build();
    caption_ = std::make_unique<WindowCaption>(runtime_, CaptionOptions{.maximize = false});
    dialogs_ = std::make_unique<Dialogs>(runtime_);
    Show(view_);
    auto& callbacks = scene_.callbacks();
    // Activations of recorded buttons are consumed and other nodes give false; a client area
    // change re-lays out the window and still returns false.
    activated_.emplace(callbacks.activated, [this](NodeId node) { return OnActivated(node); });
    clientAreaChanged_.emplace(callbacks.clientAreaChanged, [this](SceneRect area) {
        Place(area);
        return false;
    });
}

CameraUi::~CameraUi() = default;

// Every command button is a child of body_ and is found again only through buttons_, which NodeOf
// and OnActivated search.
NodeId CameraUi::Button(int id, std::int32_t look, std::string_view text) {
    const NodeId node = AddButton(scene_, body_, look);
    scene_.SetText(node, text);
    buttons_[id] = node;
    return node;
}

void CameraUi::Build() {
    const NodeId content = runtime_.content();
    title_ = AddText(scene_, content, TextRole::Title);
    body_ = scene_.AddNode(desktop::NodeKind::ScrollView, {}, {}, content);
    phonesHeading_ = AddText(scene_, body_, TextRole::Heading);
    scene_.SetText(phonesHeading_, kPhonesHeading);
    for (int row = 0; row < kCameraPhoneRows; ++row) {
        // Phone buttons get their text in Show; the prepare buttons share one label, so Place
        // sizes every prepare column from the first of them.
        Button(command::kCameraPhone + row, kSecondaryLook);
        Button(command::kCameraPrepare + row, kSecondaryLook, kPrepareLabel);
    }
    Button(command::kCameraRefresh, kQuietLook, kRefreshLabel);
    Button(command::kCameraStart, kPrimaryLook, kStartLabel);
    Button(command::kCameraStop, kSecondaryLook, kStopLabel);
    Button(command::kCameraGpu, kSecondaryLook, kGpuAutomatic);
    Button(command::kCameraMirror, kSecondaryLook, kMirrorLabel);
    status_ = AddText(scene_, body_, TextRole::Emphasis);
    output_ = AddText(scene_, body_, TextRole::Note);
    statistics_ = AddText(scene_, body_, TextRole::Note);
    preview_ = AddCard(scene_, body_);
    scene_.SetAccessibleLabel(preview_, std::string("Pratinjau kamera"));
    cameraHeading_ = AddText(scene_, body_, TextRole::Heading);
    scene_.SetText(cameraHeading_, kCameraHeading);
    Button(command::kCameraFront, kSecondaryLook, kFrontLabel);
    Button(command::kCameraBack, kSecondaryLook, kBackLabel);
    for (int row = 0; row < kCameraSizeRows; ++row) {
        Button(command::kCameraSize + row, kSecondaryLook);
    }
    for (int row = 0; row < kCameraRateRows; ++row) {
        Button(command::kCameraRate + row, kSecondaryLook);
    }
    encodingHeading_ = AddText(scene_, body_, TextRole::Heading);
    scene_.SetText(encodingHeading_, kEncodingHeading);
    // The bitrate input starts as "0" and is read and set only through BitrateText and
    // SetBitrateText.
    bitrate_ = scene_.AddNode(desktop::NodeKind::TextInput, {}, "0", body_);
    scene_.SetAccessibleLabel(bitrate_, std::string("Bitrate (Mbps)"));
    mbps_ = AddText(scene_, body_, TextRole::Body);
    scene_.SetText(mbps_, "Mbps");
    for (int row = 0; row < kCameraProfileRows; ++row) {
        Button(command::kCameraProfile + row, kSecondaryLook, kProfileLabels[row]);
    }
    Button(command::kCameraApplyEncoding, kSecondaryLook, kApplyLabel);
    notice_ = AddText(scene_, body_, TextRole::Note);
    Button(command::kCameraLoadModule, kSecondaryLook, kLoadModuleLabel);
    // A zero-sized node that Place puts below the last row.
    bodyEnd_ = scene_.AddNode(desktop::NodeKind::Panel, {}, {}, body_);
    ApplyTexts();
}

void CameraUi::ApplyTexts() {
    runtime_.window().SetTitle(Text("msi_29"));
    scene_.SetText(title_, Text("msi_29"));
    if (dialogs_) {
        dialogs_->ApplyTexts();
    }
    // New texts can change widths and heights, so the layout is redone.
    Place(scene_.At(runtime_.root()).bounds);
}

void CameraUi::Show(const CameraView& view) {
    view_ = view;
    // show works by command id; look switches a button between the primary and secondary look and
    // only restyles it when look or role differ.
    const auto show = [this](int id, bool visible, bool enabled) {
        Show(NodeOf(id), visible, enabled);
    };
    const auto look = [this](int id, bool chosen) {
        const NodeId node = NodeOf(id);
        // The chosen entry stands out and tells accessibility that it is the selected one.
        desktop::SceneStyle style = scene_.At(node).style;
        const std::int32_t wantedLook = chosen ? kPrimaryLook : kSecondaryLook;
        const std::int32_t wantedRole = chosen ? kSelectedRole : 0;
        if (style.secondaryStyle != wantedLook || style.role != wantedRole) {
            style.secondaryStyle = wantedLook;
            style.role = wantedRole;
            scene_.SetStyle(node, style);
        }
    };
    // While starting is possible the phone, prepare, refresh and GPU buttons are enabled;
    // otherwise they stay visible but disabled.
    const bool idle = view.canStart;
    for (int row = 0; row < kCameraPhoneRows; ++row) {
        const bool used = row < static_cast<int>(view.phones.size());
        const int id = command::kCameraPhone + row;
        show(id, used, idle);
        // used guards the phones[row] read through &&; only phones that report usb get a visible
        // prepare button.
        show(command::kCameraPrepare + row, used && view.phones[row].usb, idle);
        if (used) {
            const CameraPhoneRow& phone = view.phones[row];
            // A phone with a verdict reads as its label, a dash and the verdict; otherwise the
            // label alone.
            scene_.SetText(NodeOf(id), phone.verdict.empty() ? phone.label
                                                             : phone.label + " — " + phone.verdict);
            look(id, phone.selected);
        }
    }
    show(command::kCameraRefresh, true, idle);
    show(command::kCameraStart, true, view.canStart);
    show(command::kCameraStop, true, view.canStop);
    show(command::kCameraGpu, true, idle);
    scene_.SetText(NodeOf(command::kCameraGpu), view.gpuDisabled ? kGpuDisabled : kGpuAutomatic);
    show(command::kCameraMirror, true, true);
    look(command::kCameraMirror, view.mirror);
    scene_.SetText(status_, view.status);
    // An empty output stays empty instead of getting the prefix, so Place gives the line no room.
    scene_.SetText(output_, view.output.empty() ? std::string() : "Output: " + view.output);
    scene_.SetText(statistics_, view.statistics);

    const bool controls = view.cameraControls;
    Show(cameraHeading_, controls, true);
    // Front is disabled while facing is 0 and Back while facing is 1; both are hidden without
    // camera controls.
    show(command::kCameraFront, controls, view.facing != 0);
    show(command::kCameraBack, controls, view.facing != 1);
    for (int row = 0; row < kCameraSizeRows; ++row) {
        // Buttons beyond the view's sizes or rates are hidden, and all of them without camera
        // controls; a selected index outside the list marks none.
        const bool used = controls && row < static_cast<int>(view.sizes.size());
        show(command::kCameraSize + row, used, true);
        if (used) {
            scene_.SetText(NodeOf(command::kCameraSize + row), view.sizes[row]);
            look(command::kCameraSize + row, row == view.selectedSize);
        }
    }
    for (int row = 0; row < kCameraRateRows; ++row) {
        const bool used = controls && row < static_cast<int>(view.rates.size());
        show(command::kCameraRate + row, used, true);
        if (used) {
            scene_.SetText(NodeOf(command::kCameraRate + row), view.rates[row]);
            look(command::kCameraRate + row, row == view.selectedRate);
        }
    }
    Show(encodingHeading_, controls, true);
    Show(bitrate_, controls, true);
    Show(mbps_, controls, true);
    for (int row = 0; row < kCameraProfileRows; ++row) {
        show(command::kCameraProfile + row, controls, true);
        // The profile look is set even while the buttons are hidden, so it is already right when
        // they appear.
        look(command::kCameraProfile + row, row == view.profile);
    }
    show(command::kCameraApplyEncoding, controls, true);
    Show(notice_, !view.notice.empty(), true);
    scene_.SetText(notice_, view.notice);
    // The load module button appears only together with a notice and is enabled only when
    // canLoadModule is set.
    show(command::kCameraLoadModule, !view.notice.empty(), view.canLoadModule);
    Place(scene_.At(runtime_.root()).bounds);
}

void CameraUi::Show(NodeId node, bool visible, bool enabled) {
    // Only real changes: an unchanged view leaves the window undrawn.
    const desktop::SceneNode& current = scene_.At(node);
    if (current.visible != visible) {
        scene_.SetVisible(node, visible);
    }
    // A hidden node is always left disabled, whatever enabled says.
    if (current.enabled != (visible && enabled)) {
        scene_.SetEnabled(node, visible && enabled);
    }
}

void CameraUi::SetPreview(std::shared_ptr<const desktop::SceneImage> picture) {
    scene_.SetImage(preview_, std::move(picture));
}

std::string CameraUi::BitrateText() const {
    return scene_.At(bitrate_).text;
}

void CameraUi::SetBitrateText(std::string_view text) {
    scene_.SetText(bitrate_, text);
}

SceneRect CameraUi::previewArea() const {
    return scene_.At(preview_).bounds;
}

std::optional<std::int64_t> CameraUi::PreviewEvent(const platform::WindowEvent& event) {
    // Tab moves focus forward and Shift+Tab backward, and the key is consumed; every other event
    // goes to the dialogs.
    if (const auto* key = std::get_if<platform::KeyEvent>(&event); key != nullptr && IsTab(*key)) {
        MoveFocus(scene_, (key->modifiers & platform::modifier::kShift) == 0);
        return 0;
    }
    return dialogs_->PreviewEvent(event);
}

NodeId CameraUi::NodeOf(int id) const {
    const auto it = buttons_.find(id);
    return it != buttons_.end() ? it->second : desktop::kNoNode;
}

bool CameraUi::OnActivated(NodeId node) {
    // A linear search over buttons_; the matching button sends its id with notify::kClicked, and
    // true marks the activation handled.
    for (const auto& [id, button] : buttons_) {
        if (button == node) {
            commands_(id, notify::kClicked);
            return true;
        }
    }
    return false;
}

void CameraUi::Place(SceneRect area) {
    if (!caption_) {
        return;  // still being built
    }
    auto place = [this](NodeId n, SceneRect r) {
        // Negative widths or heights from a narrow window are clamped to zero.
        screens::Place(scene_, n, {r.x, r.y, std::max(0.0f, r.width), std::max(0.0f, r.height)});
    };
    auto visible = [this](NodeId n) { return scene_.At(n).visible; };
    // Hidden buttons get an empty rectangle; only visible ones are returned for the row.
    auto visibleButtons = [&](std::vector<int> ids) {
        std::vector<NodeId> nodes;
        for (const int id : ids) {
            if (visible(NodeOf(id))) {
                nodes.push_back(NodeOf(id));
            } else {
                place(NodeOf(id), {});
            }
        }
        return nodes;
    };
    // inner is the width between the margins, at least 1; at the default width of 760 it is 712.
    // The title stops short of the caption buttons' width.
    const float inner = std::max(1.0f, area.width - 2 * kMargin);
    place(title_, {kMargin, kHeaderTop, std::max(0.0f, inner - caption_->width()), kTitleHeight});
    // bodyTop is 20 + 30 + 10 = 60, and the first row starts 4 lower, at 64.
    const float bodyTop = kHeaderTop + kTitleHeight + kRowGap;
    place(body_, {area.x, bodyTop, area.width, std::max(0.0f, area.height - bodyTop)});

    float y = bodyTop + 4;
    auto text = [&](NodeId node) {
        // Hidden or empty texts get an empty rectangle and take no vertical space.
        if (!visible(node) || scene_.At(node).text.empty()) {
            place(node, {});
            return;
        }
        const float height = TextHeight(scene_.At(node), inner);
        place(node, {kMargin, y, inner, height});
        y += height + kTightGap;
    };
    auto row = [&](std::vector<int> ids) {
        const std::vector<NodeId> nodes = visibleButtons(std::move(ids));
        if (!nodes.empty()) {
            // y advances by the height PlaceButtonRow returns plus kRowGap; a row with no visible
            // button adds nothing.
            y += PlaceButtonRow(scene_, nodes, kMargin, y, inner, kButtonHeight,
                                kMinimumButtonWidth) +
                 kRowGap;
        }
    };

    text(phonesHeading_);
    // The prepare column is as wide as the first prepare button's text, at least 96; the phone
    // button fills the rest of the line less a 6 gap.
    const float prepareWidth =
        std::max(kMinimumButtonWidth, ButtonWidth(scene_.At(NodeOf(command::kCameraPrepare))));
    for (int r = 0; r < kCameraPhoneRows; ++r) {
        const NodeId phone = NodeOf(command::kCameraPhone + r);
        const NodeId prepare = NodeOf(command::kCameraPrepare + r);
        if (!visible(phone)) {
            place(phone, {});
            place(prepare, {});
            continue;
        }
        const bool usb = visible(prepare);
        place(phone, {kMargin, y, inner - (usb ? prepareWidth + kTightGap : 0), kButtonHeight});
        place(prepare,
              usb ? SceneRect{kMargin + inner - prepareWidth, y, prepareWidth, kButtonHeight}
                  : SceneRect{});
        y += kButtonHeight + kTightGap;
    }
    row({command::kCameraRefresh});
    row({command::kCameraStart, command::kCameraStop, command::kCameraGpu, command::kCameraMirror});
    text(status_);
    text(output_);
    text(statistics_);
    // The preview keeps 16:9 up to 405 high: at inner 712 it is 400.5 high, and from inner 720 on
    // it stays 405.
    const float previewHeight = std::min(kPreviewMaxHeight, inner * 9 / 16);
    place(preview_, {kMargin, y, inner, previewHeight});
    y += previewHeight + kRowGap;

    text(cameraHeading_);
    row({command::kCameraFront, command::kCameraBack});
    std::vector<int> sizes;
    for (int r = 0; r < kCameraSizeRows; ++r) {
        sizes.push_back(command::kCameraSize + r);
    }
    row(sizes);
    std::vector<int> rates;
    for (int r = 0; r < kCameraRateRows; ++r) {
        rates.push_back(command::kCameraRate + r);
    }
    row(rates);
    text(encodingHeading_);
    // The bitrate input, 96 wide, shares one line with the Mbps label placed 6 to its right.
    if (visible(bitrate_)) {
        place(bitrate_, {kMargin, y, kBitrateWidth, kButtonHeight});
        place(mbps_, {kMargin + kBitrateWidth + kTightGap, y, 60, kButtonHeight});
        y += kButtonHeight + kRowGap;
    } else {
        place(bitrate_, {});
        place(mbps_, {});
    }
    row({command::kCameraProfile, command::kCameraProfile + 1, command::kCameraProfile + 2,
         command::kCameraApplyEncoding});
    text(notice_);
    row({command::kCameraLoadModule});
    // After the last row y already includes kRowGap, so adding kMargin - kRowGap leaves exactly
    // kMargin, 24, below the content.
    place(bodyEnd_, {kMargin, y + kMargin - kRowGap, 0, 0});
    scene_.ScrollBy(body_, 0, 0);
}

}  // namespace oru::screens
