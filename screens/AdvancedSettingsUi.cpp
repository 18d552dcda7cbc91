/*
 * Builds and runs the Advanced Settings window. It has one tab per page plus trusted devices, a
 * scrolling body of label, control and error rows, a status line over Cancel and Save, and a modal
 * pop-up list for choice values. The constructor creates every node once and chains the scene's
 * activated, textChanged and clientAreaChanged callbacks. Each edit then updates the model and
 * calls Refresh, which sets visibility, texts, styles and enablement and then calls Place to lay
 * everything out again. Field index i means the same row in model_.fields(), rowTexts_ and
 * fieldNodes_.
 */
#include "screens/AdvancedSettingsUi.h"

#include <algorithm>
#include <array>
#include <utility>

#include "app/Text.h"
#include "desktop/Accessibility.h"
#include "screens/Icons.h"

namespace oru::screens {
namespace {

// Layout sizes are in scene units, the same units as node bounds; PreviewEvent divides pointer
// pixels by the window scale to reach them.
constexpr float kMargin = 24.0f;
constexpr float kHeaderTop = 20.0f;
constexpr float kTitleHeight = 30.0f;
constexpr float kTabHeight = 32.0f;
constexpr float kTabGap = 6.0f;
constexpr float kSectionGap = 12.0f;
constexpr float kControlHeight = 32.0f;
constexpr float kRowGap = 12.0f;
constexpr float kLabelGap = 16.0f;
// The label column takes 38% of the row width, capped at kLargestLabel. In a 1000-wide window the
// rows are 940 wide, 940 × 0.38 = 357.2, so the label column is 260.
constexpr float kLabelShare = 0.38f;
constexpr float kLargestLabel = 260.0f;
constexpr float kErrorGap = 4.0f;
constexpr float kButtonHeight = 36.0f;
constexpr float kMinimumButtonWidth = 104.0f;
constexpr float kButtonGap = 10.0f;
constexpr float kStatusHeight = 20.0f;
// The rows keep clear of the view's right edge, where it scrolls.
constexpr float kScrollGutter = 12.0f;
constexpr float kFocusMargin = 8.0f;
constexpr float kListRowHeight = 30.0f;
constexpr float kListPadding = 4.0f;
constexpr float kListRadius = 8.0f;
constexpr float kLargestList = 320.0f;
constexpr float kMarkedBorder = 1.5f;
// The refusal beside a value: the same red on both palettes.
constexpr std::uint32_t kErrorColor = 0xFFD0453A;

// A keyed tab's text is a text key looked up through the bindings; otherwise the string is shown
// as it stands.
struct Tab {
    const char* text;
    bool keyed;
};

// The model's seven pages, then the trusted devices.
constexpr std::array<Tab, kAdvancedPageCount> kTabs = {{
    {"host_ui_general", true},
    {"Audio", false},
    {"host_ui_video", true},
    {"host_ui_input", true},
    {"host_ui_network", true},
    {"host_ui_encoders", true},
    {"Applications", false},
    {"device_trust_devices", true},
}};

// Only the field with this key on the Encoders page gets the encoder help note and the parameters
// selector beneath its row.
constexpr std::string_view kEncoderKey = "encoder";

// A choice field is a button that opens the pop-up list. An informational field never opens one,
// even when it carries choices.
bool IsChoice(const AdvancedSettingsField& field) {
    return !field.informational && !field.choices.empty();
}

}  // namespace

// The window opens at 1000 × 660 and cannot be shrunk below 600 × 480; its title is the localized
// "advanced_settings" text.
desktop::SceneWindowOptions AdvancedSettingsWindowOptions() {
    return desktop::SceneWindowOptions{.className = "OruStreamAdvancedSettings",
                                       .title = Text("advanced_settings"),
                                       .width = 1000,
                                       .height = 660,
                                       .minimumWidth = 600,
                                       .minimumHeight = 480,
                                       .flags = 0};
}

// The choice labels keep the order of field.choices, so label k belongs to choices[k]. The info
// text is filled only for informational fields and is empty otherwise.
AdvancedSettingsUi::RowText AdvancedSettingsUi::TextsOf(const AdvancedSettingsField& field) {
    RowText text{field.label, {}, field.informational ? field.value : std::string()};
    for (const AdvancedSettingsChoice& choice : field.choices) {
        text.choices.push_back(choice.label);
    }
    return text;
}

// The page is clamped into range, so 9 becomes kAdvancedPageCount - 1 and -1 becomes 0. ShowPage
// runs last because Refresh ends in Place, which reads caption_'s width and the list layer, and
// both must exist first.
AdvancedSettingsUi::AdvancedSettingsUi(desktop::ShellRuntime& runtime,
                                       std::vector<AdvancedSettingsField> fields, int page,
                                       AdvancedSettingsActions actions)
    : runtime_(runtime),
      scene_(runtime.scene()),
      model_(std::move(fields)),
      actions_(std::move(actions)),
      page_(std::clamp(page, 0, kAdvancedPageCount - 1)) {
    for (const AdvancedSettingsField& field : model_.fields()) {
        rowTexts_.push_back(TextsOf(field));
    }
    Build();
    caption_ = std::make_unique<WindowCaption>(runtime_, CaptionOptions{.maximize = false});
    BuildList();
    dialogs_ = std::make_unique<Dialogs>(runtime_);
    auto& callbacks = scene_.callbacks();
    activated_.emplace(callbacks.activated, [this](NodeId node) { return OnActivated(node); });
    // Only OnActivated's result is passed back; the text and resize handlers always return false
    // after acting.
    textChanged_.emplace(callbacks.textChanged, [this](NodeId node, bool, const std::string& text) {
        OnTextChanged(node, text);
        return false;
    });
    clientAreaChanged_.emplace(callbacks.clientAreaChanged, [this](SceneRect area) {
        Place(area);
        return false;
    });
    ShowPage(page_);
    // The keyboard starts on the page's tab, not on the window's own surface.
    scene_.SetFocus(tabs_[static_cast<std::size_t>(page_)]);
}

AdvancedSettingsUi::~AdvancedSettingsUi() = default;

// Rows for all pages are created here, once. Later code only shows, hides, retexts and restyles
// them, and never removes any.
void AdvancedSettingsUi::Build() {
    const NodeId content = runtime_.content();
    title_ = AddText(scene_, content, TextRole::Title);
    texts_.Bind(scene_, title_, ShownText::Key("advanced_settings"));
    for (const Tab& tab : kTabs) {
        const NodeId node = AddButton(scene_, content, kQuietLook);
        texts_.Bind(scene_, node, tab.keyed ? ShownText::Key(tab.text) : ShownText(tab.text));
        tabs_.push_back(node);
    }
    body_ = scene_.AddNode(desktop::NodeKind::ScrollView, {}, {}, content);

    // Made in window order, so that Tab follows each page from top to bottom.
    const auto& fields = model_.fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const AdvancedSettingsField& field = fields[i];
        FieldNodes nodes;
        nodes.label = AddText(scene_, body_, TextRole::Body);
        // Each row's control is one of three kinds: a note for read-only information, a
        // left-aligned button for choices, or a text input seeded with the current value.
        if (field.informational) {
            nodes.control = AddText(scene_, body_, TextRole::Note);
        } else if (IsChoice(field)) {
            nodes.control = AddButton(scene_, body_, kSecondaryLook);
            desktop::SceneStyle style = scene_.At(nodes.control).style;
            style.alignment = kAlignLeft;
            style.fontWeight = 400;
            scene_.SetStyle(nodes.control, style);
        } else {
            nodes.control = scene_.AddNode(desktop::NodeKind::TextInput, {}, field.value, body_);
        }
        // Every row gets a red error note; Refresh makes it visible only on the field that fails
        // validation.
        nodes.error = AddText(scene_, body_, TextRole::Note);
        desktop::SceneStyle errorStyle = scene_.At(nodes.error).style;
        errorStyle.textColor = kErrorColor;
        scene_.SetStyle(nodes.error, errorStyle);
        fieldNodes_.push_back(nodes);
        // When no field matches, encoderHelp_, encoderParametersLabel_ and encoderParameters_ stay
        // as they are, and Refresh and Place test encoderParameters_ and encoderHelp_ against
        // kNoNode before touching them.
        if (field.key == kEncoderKey && field.page == AdvancedPage::Encoders) {
            encoderHelp_ = AddText(scene_, body_, TextRole::Note);
            texts_.Bind(scene_, encoderHelp_, ShownText::Key("encoder_auto_help"));
            encoderParametersLabel_ = AddText(scene_, body_, TextRole::Body);
            texts_.Bind(scene_, encoderParametersLabel_, ShownText::Key("encoder_parameters"));
            encoderParameters_ = AddButton(scene_, body_, kSecondaryLook);
            desktop::SceneStyle style = scene_.At(encoderParameters_).style;
            style.alignment = kAlignLeft;
            style.fontWeight = 400;
            scene_.SetStyle(encoderParameters_, style);
            // Refresh later sets this button's visible text to the selected entry's label, and
            // this binding targets TextTarget::Label.
            texts_.Bind(scene_, encoderParameters_, ShownText::Key("encoder_parameters"),
                        TextTarget::Label);
        }
    }

    trustedHeading_ = AddText(scene_, body_, TextRole::Heading);
    texts_.Bind(scene_, trustedHeading_, ShownText::Key("device_trust_devices"));
    noDevices_ = AddText(scene_, body_, TextRole::Note);
    texts_.Bind(scene_, noDevices_, ShownText::Key("host_ui_empty"));
    revoke_ = AddButton(scene_, body_, kSecondaryLook, icons::kShield);
    texts_.Bind(scene_, revoke_, ShownText::Key("device_trust_revoke"));
    // bodyEnd_ is a zero-size panel that Place puts below the last placed item, leaving a margin
    // under the page's content inside the scroll view.
    bodyEnd_ = scene_.AddNode(desktop::NodeKind::Panel, {}, {}, body_);

    status_ = AddText(scene_, content, TextRole::Note);
    cancel_ = AddButton(scene_, content, kSecondaryLook);
    texts_.Bind(scene_, cancel_, ShownText::Key("cancel"));
    save_ = AddButton(scene_, content, kPrimaryLook);
    texts_.Bind(scene_, save_, ShownText::Key("advanced_save"));
}

// Above everything else of the window, taking all input while it is open.
void AdvancedSettingsUi::BuildList() {
    // The layer hangs off the root rather than the content panel. Place sizes it to the whole
    // window, and it stays hidden until OpenList.
    listLayer_ = scene_.AddNode(desktop::NodeKind::Panel, {}, {}, runtime_.root());
    scene_.SetLayer(listLayer_, true);
    scene_.SetModal(listLayer_, true);
    scene_.SetVisible(listLayer_, false);
    listView_ = scene_.AddNode(desktop::NodeKind::ScrollView, {}, {}, listLayer_);
}

// fresh is a newly built field list, matched to the current rows by index. Only min(fresh.size(),
// rowTexts_.size()) rows are read, and any extra fresh rows are ignored.
void AdvancedSettingsUi::Relabel(const std::vector<AdvancedSettingsField>& fresh) {
    for (std::size_t i = 0; i < std::min(fresh.size(), rowTexts_.size()); ++i) {
        rowTexts_[i] = TextsOf(fresh[i]);
        // A row the user has not touched follows its setting (the language chosen from the
        // main window's menu); an edited one keeps the edit.
        const AdvancedSettingsField& row = model_.fields()[i];
        // A row is rebased only when it is editable, has the same key, still holds the value it
        // opened with, and that value differs from the fresh one. For example, a row opened as
        // "auto" and untouched follows a fresh "x", while a row the user changed to "y" keeps "y".
        if (!row.informational && row.key == fresh[i].key && row.value == model_.OpenedValue(i) &&
            fresh[i].value != row.value) {
            model_.Rebase(i, fresh[i].value);
        }
    }
    runtime_.window().SetTitle(Text("advanced_settings"));
    texts_.ApplyAll(scene_);
    dialogs_->ApplyTexts();
    // The open list's labels were made from the old texts, so it is closed before Refresh rebuilds
    // everything else.
    CloseChoices();
    Refresh();
}

// Returns 0 when the event is consumed, nullopt to let normal handling go on, and otherwise
// Dialogs' answer.
std::optional<std::int64_t> AdvancedSettingsUi::PreviewEvent(const platform::WindowEvent& event) {
    const bool sheetOpen = dialogs_->messageOpen() || dialogs_->textDialogOpen();
    if (const auto* press = std::get_if<platform::ButtonEvent>(&event);
        press != nullptr && press->down && choicesOpen()) {
        // A press beside an open list closes it, as a drop-down list does.
        const float scale = runtime_.window().Scale();
        const SceneRect list = scene_.At(listView_).bounds;
        // Pointer pixels become scene units before the comparison. At scale 1.5, a press at (450,
        // 300) is tested as (300, 200). A press inside the list falls through and reaches Dialogs
        // as a non-key event.
        const float x = press->x / scale;
        const float y = press->y / scale;
        if (x < list.x || y < list.y || x >= list.x + list.width || y >= list.y + list.height) {
            CloseChoices();
            return 0;
        }
    }
    const auto* key = std::get_if<platform::KeyEvent>(&event);
    // While a message or text dialog is open, every key except Tab, and every non-key event, goes
    // to Dialogs. Tab still moves focus, but the body is not scrolled.
    if (key == nullptr || sheetOpen) {
        if (key != nullptr && IsTab(*key)) {
            MoveFocus(scene_, (key->modifiers & platform::modifier::kShift) == 0);
            return 0;
        }
        return dialogs_->PreviewEvent(event);
    }
    // Shift reverses the direction. When focus lands on a direct child of the body, the view
    // scrolls so that the node is kFocusMargin clear of the edges.
    if (IsTab(*key)) {
        const NodeId focused =
            MoveFocus(scene_, (key->modifiers & platform::modifier::kShift) == 0);
        if (focused != desktop::kNoNode && scene_.At(focused).parent == body_) {
            ScrollWithin(scene_, body_, focused, kFocusMargin);
        }
        return 0;
    }
    // Key releases and any key held with Ctrl, Alt or Shift skip the shortcuts below.
    if (!key->down || (key->modifiers & (platform::modifier::kCtrl | platform::modifier::kAlt |
                                         platform::modifier::kShift)) != 0) {
        return dialogs_->PreviewEvent(event);
    }
    switch (key->key) {
        // With the list open, the first Escape closes only the list; a second one cancels the
        // window.
        case platform::Key::Escape:
            if (choicesOpen()) {
                CloseChoices();
            } else {
                Cancel();
            }
            return 0;
        // Up and Down are taken only while the list is open; otherwise they return nullopt.
        case platform::Key::Up:
        case platform::Key::Down:
            if (choicesOpen()) {
                MoveInList(key->key == platform::Key::Down);
                return 0;
            }
            return std::nullopt;
        case platform::Key::Enter: {
            // A focused button takes Enter as its press; anywhere else it saves.
            const desktop::SceneNode* focused = scene_.Find(scene_.focus());
            // With the list open, Enter is left to the focused row so that it picks that choice.
            if (choicesOpen() ||
                (focused != nullptr && focused->kind == desktop::NodeKind::Button)) {
                return std::nullopt;
            }
            Save();
            return 0;
        }
        default:
            return std::nullopt;
    }
}

// Each visit to the trusted-devices page reads the device list again. The body's scroll is reset
// to the top by scrolling back by its current scrollY.
void AdvancedSettingsUi::ShowPage(int page) {
    page_ = std::clamp(page, 0, kAdvancedPageCount - 1);
    CloseChoices();
    if (page_ == kTrustedDevicesPage) {
        ShowTrustedDevices();
    }
    Refresh();
    scene_.ScrollBy(body_, 0, -scene_.At(body_).scrollY);
}

// If the action throws, its message becomes notice_ and rows stays empty, so the page shows the
// "empty" note. This method does not refresh; its callers do.
void AdvancedSettingsUi::ShowTrustedDevices() {
    std::vector<TrustedDeviceRow> rows;
    if (actions_.trustedDevices) {
        try {
            rows = actions_.trustedDevices();
        } catch (const std::exception& error) {
            notice_ = error.what();
        }
    }
    // Text nodes only grow in number. trustedShown_ records how many are in use, and Refresh hides
    // the rest.
    while (trustedNodes_.size() < rows.size()) {
        // Before the revoke button, so that Tab reaches the list first.
        trustedNodes_.push_back(AddText(scene_, body_, TextRole::Body));
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const TrustedDeviceRow& row = rows[i];
        // The name and device id each take a line only when they are non-empty. The last line is
        // always the labelled SHA-256 identity code.
        std::string line;
        if (!row.name.empty()) {
            line = row.name + "\n";
        }
        if (!row.deviceId.empty()) {
            line += row.deviceId + "\n";
        }
        line += std::string(Text("device_identity_code")) + " (SHA-256)\n" + row.identityCode;
        scene_.SetText(trustedNodes_[i], line);
    }
    trustedShown_ = rows.size();
}

// Returns only the nodes currently in use, the first trustedShown_ of them.
std::vector<NodeId> AdvancedSettingsUi::trustedRows() const {
    return {trustedNodes_.begin(),
            trustedNodes_.begin() + static_cast<std::ptrdiff_t>(trustedShown_)};
}

// Returns false and changes nothing when the model cannot save or there is no save action. A
// returned failure keeps the window open and shows in red in the status line; success asks the
// window to close.
bool AdvancedSettingsUi::Save() {
    if (!model_.CanSave() || !actions_.save) {
        return false;
    }
    CloseChoices();
    notice_.reset();
    failure_ = actions_.save(model_.Submitted());
    if (failure_) {
        Refresh();
        return false;
    }
    runtime_.RequestClose();
    return true;
}

// Closing passes nothing from the model to any action.
void AdvancedSettingsUi::Cancel() {
    runtime_.RequestClose();
}

// at() throws for an out-of-range field or choice index. Clearing failure_ and notice_ puts the
// model's own status text back on the next Refresh.
void AdvancedSettingsUi::Choose(std::size_t field, std::size_t choice) {
    const AdvancedSettingsField& row = model_.fields().at(field);
    model_.SetValue(field, row.choices.at(choice).value);
    failure_.reset();
    notice_.reset();
    Refresh();
}

// The row index comes from pointer arithmetic, so field must be an element of model_.fields()
// itself and not a copy. If the value matches choices[2], for example, the result is
// rowTexts_[index].choices[2]. An unmatched value is shown raw.
std::string AdvancedSettingsUi::ChoiceLabel(const AdvancedSettingsField& field) const {
    const std::size_t index = static_cast<std::size_t>(&field - model_.fields().data());
    for (std::size_t k = 0; k < field.choices.size(); ++k) {
        if (field.choices[k].value == field.value) {
            return rowTexts_[index].choices[k];
        }
    }
    return field.value;
}

void AdvancedSettingsUi::OpenChoices(std::size_t field) {
    const AdvancedSettingsField& row = model_.fields().at(field);
    if (!IsChoice(row)) {
        return;
    }
    // With no matching choice the list opens on its first row. If several choices match, the last
    // one wins.
    std::size_t current = 0;
    for (std::size_t k = 0; k < row.choices.size(); ++k) {
        if (row.choices[k].value == row.value) {
            current = k;
        }
    }
    // Setting listField_ marks the list as belonging to this field, so a picked row goes to
    // Choose.
    listField_ = field;
    OpenList(fieldNodes_[field].control, rowTexts_[field].choices, current);
}

void AdvancedSettingsUi::OpenEncoderParameters() {
    std::vector<std::string> labels;
    for (const EncoderParameterEntry& entry : EncoderParameterEntries()) {
        labels.emplace_back(entry.label);
    }
    // An empty listField_ marks the list as the encoder parameters list, so a picked row index
    // goes to SelectEncoderParameters.
    listField_.reset();
    OpenList(encoderParameters_, labels, model_.selectedEncoderParameters());
}

// Row buttons are reused across openings and only added when more are needed; the surplus is
// hidden. openChoices_ holds just the used rows in label order, so a row's position is its choice
// index.
void AdvancedSettingsUi::OpenList(NodeId owner, const std::vector<std::string>& labels,
                                  std::size_t current) {
    while (listRows_.size() < labels.size()) {
        listRows_.push_back(AddButton(scene_, listView_, kQuietLook));
    }
    openChoices_.clear();
    for (std::size_t k = 0; k < listRows_.size(); ++k) {
        const bool used = k < labels.size();
        scene_.SetVisible(listRows_[k], used);
        if (!used) {
            continue;
        }
        scene_.SetText(listRows_[k], labels[k]);
        desktop::SceneStyle style = ButtonStyle(k == current ? kSecondaryLook : kQuietLook, false);
        style.alignment = kAlignLeft;
        style.fontWeight = 400;
        style.role = k == current ? desktop::kSelectedButtonRole : 0;
        style.cornerRadius = kListRadius - kListPadding / 2;
        scene_.SetStyle(listRows_[k], style);
        openChoices_.push_back(listRows_[k]);
    }
    listOwner_ = owner;
    desktop::SceneStyle frame;
    frame.fillColor = runtime_.palette().surface;
    frame.borderColor = runtime_.palette().border;
    frame.borderWidth = 1.0f;
    frame.cornerRadius = kListRadius;
    scene_.SetStyle(listView_, frame);
    scene_.SetVisible(listLayer_, true);
    PlaceList();
    // Focus and scrolling are set only when current names a row; with no labels, nothing gets
    // focus.
    if (current < openChoices_.size()) {
        scene_.SetFocus(openChoices_[current]);
        ScrollWithin(scene_, listView_, openChoices_[current], kListPadding);
    }
}

// Does nothing when no list is open, so any path may call it. Focus returns to the button that
// opened the list.
void AdvancedSettingsUi::CloseChoices() {
    if (listOwner_ == desktop::kNoNode) {
        return;
    }
    const NodeId owner = listOwner_;
    listOwner_ = desktop::kNoNode;
    openChoices_.clear();
    scene_.SetVisible(listLayer_, false);
    scene_.SetFocus(owner);
}

// Movement stops at the ends and does not wrap. If focus is outside the list, counting starts from
// row 0, so with three rows Down focuses row 1 and Up focuses row 0.
bool AdvancedSettingsUi::MoveInList(bool forward) {
    const auto at = std::find(openChoices_.begin(), openChoices_.end(), scene_.focus());
    if (openChoices_.empty()) {
        return false;
    }
    std::size_t index =
        at == openChoices_.end() ? 0 : static_cast<std::size_t>(at - openChoices_.begin());
    if (forward && index + 1 < openChoices_.size()) {
        ++index;
    } else if (!forward && index > 0) {
        --index;
    }
    scene_.SetFocus(openChoices_[index]);
    ScrollWithin(scene_, listView_, openChoices_[index], kListPadding);
    return true;
}

void AdvancedSettingsUi::AskRevoke() {
    // Nothing happens unless the user confirms and a revoke action exists. The action's returned
    // notice, or the message of anything it throws, goes to the status line, and the device list
    // is read again.
    dialogs_->AskQuestion(
        ShownText::Key("device_trust_revoke_title"), ShownText::Key("device_trust_revoke_body"),
        [this](bool confirmed) {
            if (!confirmed || !actions_.revokeAll) {
                return;
            }
            try {
                notice_ = actions_.revokeAll();
            } catch (const std::exception& error) {
                notice_ = error.what();
            }
            ShowTrustedDevices();
            Refresh();
        },
        ShownText::Key("device_trust_revoke_confirm"), ShownText::Key("cancel"));
}

// Nodes are checked in this order: tabs, footer buttons, revoke, encoder parameters, list rows,
// then field controls. Returns false for any node this screen does not own.
bool AdvancedSettingsUi::OnActivated(NodeId node) {
    for (int page = 0; page < kAdvancedPageCount; ++page) {
        if (tabs_[static_cast<std::size_t>(page)] == node) {
            ShowPage(page);
            return true;
        }
    }
    if (node == save_) {
        Save();
        return true;
    }
    if (node == cancel_) {
        Cancel();
        return true;
    }
    if (node == revoke_) {
        AskRevoke();
        return true;
    }
    if (node == encoderParameters_) {
        OpenEncoderParameters();
        return true;
    }
    const auto row = std::find(openChoices_.begin(), openChoices_.end(), node);
    if (row != openChoices_.end()) {
        // The choice index and listField_ are read before CloseChoices, because that call clears
        // openChoices_ and row would no longer point into it.
        const auto choice = static_cast<std::size_t>(row - openChoices_.begin());
        const std::optional<std::size_t> field = listField_;
        CloseChoices();
        if (field) {
            Choose(*field, choice);
        } else {
            model_.SelectEncoderParameters(choice);
            Refresh();
        }
        return true;
    }
    for (std::size_t i = 0; i < fieldNodes_.size(); ++i) {
        if (fieldNodes_[i].control == node) {
            OpenChoices(i);
            return true;
        }
    }
    return false;
}

// Only plain text inputs are handled; information notes and choice buttons are skipped. Text equal
// to the stored value causes no refresh, and the first matching control ends the search.
void AdvancedSettingsUi::OnTextChanged(NodeId node, const std::string& text) {
    for (std::size_t i = 0; i < fieldNodes_.size(); ++i) {
        const AdvancedSettingsField& field = model_.fields()[i];
        if (fieldNodes_[i].control != node || field.informational || IsChoice(field)) {
            continue;
        }
        if (field.value != text) {
            model_.SetValue(i, text);
            failure_.reset();
            notice_.reset();
            Refresh();
        }
        return;
    }
}

// Validation runs on every refresh. Its invalidField names at most one field, and only that field
// gets an error note and a red border.
void AdvancedSettingsUi::Refresh() {
    const FieldValidation validation = model_.Validate();
    const auto& fields = model_.fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const AdvancedSettingsField& field = fields[i];
        const FieldNodes& nodes = fieldNodes_[i];
        // A row is shown only when its field belongs to the current page and the model reports it
        // visible.
        const bool shown = static_cast<int>(field.page) == page_ && model_.IsVisible(i);
        const bool invalid = validation.invalidField == i;
        scene_.SetVisible(nodes.label, shown);
        scene_.SetVisible(nodes.control, shown);
        scene_.SetVisible(nodes.error, shown && invalid);
        scene_.SetText(nodes.label, rowTexts_[i].label);
        scene_.SetText(nodes.error, invalid ? validation.error : std::string());
        if (field.informational) {
            scene_.SetText(nodes.control, rowTexts_[i].info);
            continue;
        }
        const bool enabled = model_.IsEnabled(i);
        scene_.SetEnabled(nodes.control, enabled);
        scene_.SetEnabled(nodes.label, enabled);
        scene_.SetAccessibleLabel(nodes.control, rowTexts_[i].label);
        desktop::SceneStyle style = scene_.At(nodes.control).style;
        // Border widths: 1.5 on an invalid field, none on choice buttons, and 1 on text inputs.
        style.borderWidth = invalid ? kMarkedBorder : (IsChoice(field) ? 0.0f : 1.0f);
        style.borderColor = invalid ? kErrorColor : desktop::kPaletteColor;
        scene_.SetStyle(nodes.control, style);
        if (IsChoice(field)) {
            scene_.SetText(nodes.control, ChoiceLabel(field));
        }
    }

    // The encoder selector appears only on the Encoders page, and only when its nodes exist and
    // the model asks for it.
    const bool selector = page_ == static_cast<int>(AdvancedPage::Encoders) &&
                          encoderParameters_ != desktop::kNoNode && model_.ShowsEncoderSelector();
    if (encoderParameters_ != desktop::kNoNode) {
        scene_.SetVisible(encoderHelp_, selector);
        scene_.SetVisible(encoderParametersLabel_, selector);
        scene_.SetVisible(encoderParameters_, selector);
        scene_.SetText(encoderParameters_,
                       EncoderParameterEntries()[model_.selectedEncoderParameters()].label);
    }

    const bool trusted = page_ == kTrustedDevicesPage;
    scene_.SetVisible(trustedHeading_, trusted);
    scene_.SetVisible(noDevices_, trusted && trustedShown_ == 0);
    scene_.SetVisible(revoke_, trusted);
    // Revoke stays disabled when no revoke action was supplied.
    scene_.SetEnabled(revoke_, static_cast<bool>(actions_.revokeAll));
    for (std::size_t i = 0; i < trustedNodes_.size(); ++i) {
        scene_.SetVisible(trustedNodes_[i], trusted && i < trustedShown_);
    }

    // The current tab is drawn in the secondary look with the selected role and an accent border
    // 1.5 wide.
    for (int page = 0; page < kAdvancedPageCount; ++page) {
        const bool chosen = page == page_;
        desktop::SceneStyle style = ButtonStyle(chosen ? kSecondaryLook : kQuietLook, false);
        if (chosen) {
            style.role = desktop::kSelectedButtonRole;
            style.borderWidth = kMarkedBorder;
            style.borderColor = kAccentColor;
        }
        scene_.SetStyle(tabs_[static_cast<std::size_t>(page)], style);
    }

    // The status line shows a save failure first, then a notice, then the model's own status text.
    // It turns red on a failure or whenever a field is invalid.
    scene_.SetText(status_, failure_  ? *failure_
                            : notice_ ? *notice_
                                      : Text(model_.StatusTextKey()));
    desktop::SceneStyle statusStyle = TextStyle(TextRole::Note);
    statusStyle.textColor =
        failure_ || validation.invalidField ? kErrorColor : desktop::kPaletteColor;
    scene_.SetStyle(status_, statusStyle);
    scene_.SetEnabled(save_, model_.CanSave() && static_cast<bool>(actions_.save));
    // Layout always follows a refresh, because visibility and text heights may have changed.
    Place(scene_.At(runtime_.root()).bounds);
}

// Every placed size is clamped at zero, so a window smaller than the margins never produces
// negative widths. The title leaves room for the caption's buttons.
void AdvancedSettingsUi::Place(SceneRect area) {
    auto place = [this](NodeId n, SceneRect r) {
        screens::Place(scene_, n, {r.x, r.y, std::max(0.0f, r.width), std::max(0.0f, r.height)});
    };
    const float inner = std::max(0.0f, area.width - 2 * kMargin);
    place(title_, {kMargin, kHeaderTop, std::max(0.0f, inner - caption_->width()), kTitleHeight});

    // Tabs at their own widths, on as many rows as the width needs.
    const float tabsTop = kHeaderTop + kTitleHeight + kSectionGap;
    float x = kMargin;
    float row = tabsTop;
    for (const NodeId tab : tabs_) {
        const float w = std::min(inner, ButtonWidth(scene_.At(tab)));
        // A tab wraps only when it is not first on its row and would pass the right edge. With 552
        // of inner width and tabs 120 wide, the fifth would end at 648 > 576, so four fit on each
        // row.
        if (x > kMargin && x + w > kMargin + inner) {
            x = kMargin;
            row += kTabHeight + kTabGap;
        }
        place(tab, {x, row, w, kTabHeight});
        x += w + kTabGap;
    }
    const float bodyTop = row + kTabHeight + kSectionGap;

    // Footer: the status line over Cancel and Save in the bottom right corner.
    const float buttonsY = area.height - kMargin - kButtonHeight;
    const float saveWidth = std::max(kMinimumButtonWidth, ButtonWidth(scene_.At(save_)));
    const float cancelWidth = std::max(kMinimumButtonWidth, ButtonWidth(scene_.At(cancel_)));
    place(save_, {area.width - kMargin - saveWidth, buttonsY, saveWidth, kButtonHeight});
    place(cancel_, {area.width - kMargin - saveWidth - kButtonGap - cancelWidth, buttonsY,
                    cancelWidth, kButtonHeight});
    // The status line grows with wrapped text but is never shorter than kStatusHeight. The body
    // fills the space between the tabs and the status line across the full window width.
    const float statusHeight = std::max(kStatusHeight, TextHeight(scene_.At(status_), inner));
    const float statusY = buttonsY - kSectionGap - statusHeight;
    place(status_, {kMargin, statusY, inner, statusHeight});
    place(body_, {0, bodyTop, area.width, std::max(0.0f, statusY - kSectionGap - bodyTop)});

    // Rows of the page: the label on the left, the value on the right.
    const float rowsWidth = std::max(1.0f, inner - kScrollGutter);
    const float labelWidth = std::min(kLargestLabel, rowsWidth * kLabelShare);
    const float controlX = kMargin + labelWidth + kLabelGap;
    const float controlWidth = std::max(1.0f, rowsWidth - labelWidth - kLabelGap);
    float y = bodyTop + kErrorGap;
    // Information rows take their text's height, at least 20; other controls are 32 high. A label
    // 20 high is lowered by 6 to sit centred. The next row starts 12 below the taller of the
    // label, the control and a visible error note.
    auto placeRow = [&](NodeId label, NodeId control, NodeId error, bool text) {
        const float labelHeight = TextHeight(scene_.At(label), labelWidth);
        const float controlHeight =
            text ? std::max(kStatusHeight, TextHeight(scene_.At(control), controlWidth))
                 : kControlHeight;
        // A one-line label sits level with the middle of its control.
        const float labelY = text ? y : y + std::max(0.0f, (kControlHeight - labelHeight) / 2);
        place(label, {kMargin, labelY, labelWidth, labelHeight});
        place(control, {controlX, y, controlWidth, controlHeight});
        float bottom = std::max(labelY + labelHeight, y + controlHeight);
        if (error != desktop::kNoNode && scene_.At(error).visible) {
            const float errorHeight = TextHeight(scene_.At(error), controlWidth);
            place(error, {controlX, y + controlHeight + kErrorGap, controlWidth, errorHeight});
            bottom = std::max(bottom, y + controlHeight + kErrorGap + errorHeight);
        }
        y = bottom + kRowGap;
    };
    const auto& fields = model_.fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const FieldNodes& nodes = fieldNodes_[i];
        // Rows hidden by Refresh take no space, so each page is packed from the top.
        if (!scene_.At(nodes.control).visible) {
            continue;
        }
        placeRow(nodes.label, nodes.control, nodes.error, fields[i].informational);
        // The help note and parameters row follow right after the encoder row, spanning the full
        // row width.
        if (fields[i].key == kEncoderKey && encoderHelp_ != desktop::kNoNode &&
            scene_.At(encoderHelp_).visible) {
            const float helpHeight = TextHeight(scene_.At(encoderHelp_), rowsWidth);
            place(encoderHelp_, {kMargin, y, rowsWidth, helpHeight});
            y += helpHeight + kRowGap;
            placeRow(encoderParametersLabel_, encoderParameters_, desktop::kNoNode, false);
        }
    }
    // Below the heading come either the empty note or the device lines, then the revoke button at
    // its own width.
    if (page_ == kTrustedDevicesPage) {
        const float headingHeight = TextHeight(scene_.At(trustedHeading_), rowsWidth);
        place(trustedHeading_, {kMargin, y, rowsWidth, headingHeight});
        y += headingHeight + kRowGap;
        if (trustedShown_ == 0) {
            const float h = TextHeight(scene_.At(noDevices_), rowsWidth);
            place(noDevices_, {kMargin, y, rowsWidth, h});
            y += h + kRowGap;
        }
        for (std::size_t i = 0; i < trustedShown_; ++i) {
            const float h = TextHeight(scene_.At(trustedNodes_[i]), rowsWidth);
            place(trustedNodes_[i], {kMargin, y, rowsWidth, h});
            y += h + kRowGap;
        }
        const float w = std::min(rowsWidth, ButtonWidth(scene_.At(revoke_)));
        place(revoke_, {kMargin, y, w, kButtonHeight});
        y += kButtonHeight + kRowGap;
    }
    place(bodyEnd_, {kMargin, y + kMargin - kRowGap, 0, 0});
    scene_.ScrollBy(body_, 0, 0);

    // The list layer is resized with the window, and an open list is repositioned against its
    // owner's new place.
    place(listLayer_, {0, 0, area.width, area.height});
    if (choicesOpen()) {
        PlaceList();
    }
}

// Under its button when there is room, else above it.
void AdvancedSettingsUi::PlaceList() {
    // The owner's rect is taken from the draw list when it appears there, which can differ from
    // its bounds inside the scrolled body.
    const SceneRect area = scene_.At(runtime_.root()).bounds;
    SceneRect owner = scene_.At(listOwner_).bounds;
    for (const desktop::DrawItem& item : scene_.DrawList()) {
        if (item.id == listOwner_) {
            owner = item.rect;
        }
    }
    // Five choices want 5 × 30 + 8 = 158. The height is capped at 320 and at the larger of the
    // free space below and above.
    const float wanted =
        static_cast<float>(openChoices_.size()) * kListRowHeight + 2 * kListPadding;
    const float below = area.height - kMargin - (owner.y + owner.height);
    const float above = owner.y - kMargin;
    float height = std::min({wanted, kLargestList, std::max(below, above)});
    height = std::max(height, 0.0f);
    // The list goes below when it fits there or when below has at least as much room as above.
    // With the owner at y 468 and 32 high in a 660-high window, below is 136 and above is 444, so
    // the 158-high list opens upward at y 308.
    const float y =
        below >= height || below >= above ? owner.y + owner.height + 2 : owner.y - 2 - height;
    screens::Place(scene_, listView_, {owner.x, y, owner.width, height});
    const float width = std::max(0.0f, owner.width - 2 * kListPadding);
    // Rows are inset by kListPadding, and each takes 28 of its 30-unit slot, leaving a 2-unit gap
    // between rows.
    for (std::size_t k = 0; k < openChoices_.size(); ++k) {
        screens::Place(
            scene_, openChoices_[k],
            {owner.x + kListPadding, y + kListPadding + static_cast<float>(k) * kListRowHeight,
             width, kListRowHeight - 2});
    }
    scene_.ScrollBy(listView_, 0, 0);
}

}  // namespace oru::screens
