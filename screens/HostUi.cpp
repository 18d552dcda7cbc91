/*
 * Builds the Host's main window in the runtime's scene (a header, a scrolling body of cards, a
 * footer, a language list layer, a source picker and the window caption) and maps command ids to
 * nodes in controls_ and other nodes to HostUiPart keys in parts_. Scene callbacks for activation,
 * text edits and focus become calls to the commands_ sink with a notify code. PreviewEvent sees
 * window events before the runtime: the language list, the source list, the code boxes and Tab
 * come first, then the dialogs. Saved selections are read once in the constructor and written back
 * by SaveSelections. A control is enabled only when the application has not disabled it and, for
 * settings controls, while settings are unlocked.
 */
#include "screens/HostUi.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "app/Text.h"
#include "app/UiLanguage.h"
#include "desktop/Accessibility.h"
#include "desktop/ImageDecode.h"
#include "screens/HostLogo.h"
#include "screens/Icons.h"

namespace oru::screens {
namespace {

using desktop::NodeKind;
using desktop::SceneImage;
using Image = std::shared_ptr<const SceneImage>;

// A command id and the text key its control shows by default; UsualText finds it with a linear
// search.
struct ControlText {
    int id;
    const char* key;
};

// The text each control shows until the application gives it another.
constexpr ControlText kControlTexts[] = {
    {command::kTagline, "host_ui_tagline"},
    {command::kAdvancedSettings, "advanced_settings"},
    {command::kDestinationHeading, "host_ui_destination"},
    {command::kFindReceivers, "host_ui_find"},
    {command::kManualAddress, "host_ui_manual"},
    {command::kSourceHeading, "host_ui_source"},
    {command::kSource, "host_message_20"},
    {command::kRefreshSources, "host_ui_refresh"},
    {command::kSelectArea, "select_area"},
    {command::kQualityNote, "host_ui_quality"},
    {command::kStart, "host_ui_start"},
    {command::kStop, "host_ui_stop"},
    {command::kStatus, "windows_10"},
    {command::kReadinessHeading, "host_ui_ready_pc"},
    {command::kHostState, "host_ui_ready"},
    {command::kGamepadSetup, "host_ui_setup"},
    {command::kAudioHeading, "settings_audio"},
    {command::kAudioSettings, "host_ui_audio"},
    {command::kHelpTitle, "host_ui_help_title"},
    {command::kHelpHint, "host_ui_help_hint"},
    {command::kDiagnostics, "host_ui_diagnostics"},
    {command::kPadlink, "msi_28"},
    {command::kAbout, "android_6"},
    {command::kHelp, "android_5"},
    {command::kCamera, "msi_29"},
};

// Controls whose actions the Host does not offer yet: shown, labelled and disabled until the
// application enables them.
constexpr int kWaitingCommands[] = {
    command::kSource, command::kRefreshSources, command::kSelectArea,   command::kFindReceivers,
    command::kStart,  command::kStop,           command::kGamepadSetup,
};

// What a stream is made of: locked while it runs.
constexpr int kSettingsControls[] = {
    command::kSource,        command::kRefreshSources, command::kSelectArea,  command::kReceiver,
    command::kFindReceivers, command::kManualAddress,  command::kCodeBox + 0, command::kCodeBox + 1,
    command::kCodeBox + 2,   command::kCodeBox + 3,
};

// The settings the window keeps, with the names an older Host used in its JSON file.
struct SavedValue {
    const char* name;
    const char* legacyName;
};
// Each setting is read with both names through the migrating reads, but SaveSelections writes only
// under `name`.
constexpr SavedValue kCaptureOutput{"CaptureOutput", "capture_output"};
constexpr SavedValue kCaptureWindowTitle{"CaptureWindowTitle", "capture_window_title"};
constexpr SavedValue kCaptureApplication{"CaptureApplication", "capture_application"};
constexpr SavedValue kCaptureApplicationPath{"CaptureApplicationPath", "capture_application_path"};
// The source list is at least this wide, so window titles have room.
constexpr float kSourceListMinWidth = 360.0f;
constexpr SavedValue kRegionOutput{"CaptureRegionOutput", "capture_region_output"};
constexpr SavedValue kRegionX{"CaptureRegionX", "capture_region_x"};
constexpr SavedValue kRegionY{"CaptureRegionY", "capture_region_y"};
constexpr SavedValue kRegionWidth{"CaptureRegionWidth", "capture_region_width"};
constexpr SavedValue kRegionHeight{"CaptureRegionHeight", "capture_region_height"};
constexpr SavedValue kAccessCode{"AccessCode", "access_code"};
constexpr SavedValue kTvAddress{"TvAddress", "tv_address"};

// Corner radii of the language list card and of each entry button inside it.
constexpr float kLanguageListRadius = 10.0f;
constexpr float kLanguageEntryRadius = 6.0f;

// The entries of the language list, in the order of their commands. The languages are named
// in themselves, the same in either language; only the automatic choice is translated.
struct LanguageChoice {
    int id;
    std::uint32_t preference;
    // Each entry in the table sets exactly one of key and name; ChoiceName translates key when it
    // is set, otherwise it shows name unchanged.
    const char* key;
    const char* name;
};
// NodeOf turns a language command into an index by its offset from kLanguageAuto, and ShowLanguage
// styles languageEntries_[i] from entry i, so this order must match both the command ids and the
// entry buttons.
constexpr LanguageChoice kLanguageChoices[] = {
    {command::kLanguageAuto, kUiLanguageAuto, "automatic", nullptr},
    {command::kLanguageIndonesian, kUiLanguageIndonesian, nullptr, "Bahasa Indonesia"},
    {command::kLanguageEnglish, kUiLanguageEnglish, nullptr, "English"},
};

std::string ChoiceName(const LanguageChoice& choice) {
    return choice.key != nullptr ? Text(choice.key) : choice.name;
}

// A preference out of range is stored as automatic, so it reads as automatic too.
const LanguageChoice& ChoiceOf(std::uint32_t preference) {
    // Compared with the whole preference; the first match wins and the reference points into the
    // table, so callers may compare choices by address.
    for (const LanguageChoice& choice : kLanguageChoices) {
        if (choice.preference == preference) {
            return choice;
        }
    }
    return kLanguageChoices[0];
}

// The encoder badges, in the order of their vendors.
constexpr const char* kEncoderNames[] = {"INTEL_ENCODER", "NVIDIA_ENCODER", "AMD_ENCODER"};
// Parallel to kEncoderNames and to Images::encoders: SetEncoderVendor uses a vendor's position
// here as the index of its picture.
constexpr EncoderVendor kEncoderVendors[] = {EncoderVendor::Intel, EncoderVendor::Nvidia,
                                             EncoderVendor::Amd};

// Throws std::runtime_error carrying `missing` when the lookup yields nothing; a span that is
// present is returned whatever its length.
std::span<const std::uint8_t> Require(const ResourceLookup& resources, std::string_view name,
                                      const char* missing) {
    const std::optional<std::span<const std::uint8_t>> found = resources(name);
    if (!found) {
        throw std::runtime_error(missing);
    }
    return *found;
}

}  // namespace

// The pictures the screen needs, loaded once in the constructor and shared into the scene by
// SetImage.
struct HostUi::Images {
    Image logo;
    std::array<Image, 3> encoders;  // Intel, NVIDIA, AMD
    Image wordmark;

    // Every picture is checked before the screen adds a single node.
    static std::unique_ptr<const Images> Load(const ResourceLookup& resources) {
        auto images = std::make_unique<Images>();
        const auto logo = Require(resources, "HOST_LOGO", "Missing Host logo");
        // HostLogoImage would return nullptr for a wrong size, so the size is checked here and
        // fails as a missing logo instead.
        if (logo.size() != kHostLogoBytes) {
            throw std::runtime_error("Missing Host logo");
        }
        std::array<std::span<const std::uint8_t>, 3> encoders;
        for (std::size_t i = 0; i < encoders.size(); ++i) {
            encoders[i] = Require(resources, kEncoderNames[i], "Missing encoder logo");
        }
        const auto wordmark = Require(resources, "ANDROID_WORDMARK", "Missing Android wordmark");
        // Decoding starts only after every lookup and the logo's size check have passed.
        images->logo = HostLogoImage(logo);
        for (std::size_t i = 0; i < encoders.size(); ++i) {
            images->encoders[i] = desktop::DecodePngImage(encoders[i]);
        }
        images->wordmark = desktop::DecodePngImage(wordmark);
        return images;
    }
};

HostUi::HostUi(desktop::ShellRuntime& runtime, SettingsStore& settings, ResourceLookup resources,
               CommandSink commands)
    : runtime_(runtime),
      scene_(runtime.scene()),
      settings_(settings),
      commands_(std::move(commands)),
      images_(Images::Load(resources)) {
    // images_ is already loaded by the member initialiser, so a missing resource throws before
    // Build adds any node. LoadSelections needs the code boxes, the receiver field and the Select
    // area button built, and the waiting commands are disabled before the first layout and before
    // the callbacks are wired.
    Build();
    dialogs_ = std::make_unique<Dialogs>(runtime_);
    LoadSelections();
    for (const int id : kWaitingCommands) {
        SetCommandEnabled(id, false);
    }
    // The first layout uses the root's current bounds; later ones come from the client-area
    // callback and from every text change below.
    Place(scene_.At(runtime_.root()).bounds);
    WireCallbacks();
}

HostUi::~HostUi() = default;

void HostUi::Build() {
    const NodeId content = runtime_.content();
    // Header, scrolling body and footer are children of the runtime's content node; the cards are
    // added to the body in this order.
    header_ = scene_.AddNode(NodeKind::Panel, {}, {}, content);
    BuildHeader(header_);
    body_ = scene_.AddNode(NodeKind::ScrollView, {}, {}, content);
    BuildDestination(body_);
    BuildSource(body_);
    BuildActions(body_);
    BuildReadiness(body_);
    BuildAudio(body_);
    BuildHelp(body_);
    BuildCompanion(body_);
    bodyEnd_ = scene_.AddNode(NodeKind::Panel, {}, {}, body_);
    footer_ = scene_.AddNode(NodeKind::Panel, {}, {}, content);
    BuildFooter(footer_);
    // The language list takes the footer's language button as its owner, so it must follow
    // BuildFooter.
    BuildLanguageList();
    // The picker is given the source button made in BuildSource, so it must come after the body is
    // built.
    sourcePicker_ =
        std::make_unique<SourcePicker>(scene_, runtime_.root(), NodeOf(command::kSource));
    headerRule_ = AddRule(scene_, content);
    footerRule_ = AddRule(scene_, content);
    // Last under the content panel, so the caption buttons draw above the header.
    caption_ = std::make_unique<WindowCaption>(runtime_);
}

void HostUi::BuildHeader(NodeId parent) {
    const NodeId logo = scene_.AddNode(NodeKind::Panel, {}, {}, parent);
    scene_.SetImage(logo, images_->logo);
    // Nodes that send no command are kept in parts_ and found with NodeOf(HostUiPart).
    parts_[HostUiPart::Logo] = logo;
    const NodeId title = AddText(scene_, parent, TextRole::Title);
    texts_.Bind(scene_, title, ShownText::Key("msi_27"));
    parts_[HostUiPart::Title] = title;
    Control(command::kTagline, AddText(scene_, parent, TextRole::Tagline));
    Control(command::kAdvancedSettings,
            AddButton(scene_, parent, kSecondaryLook, icons::kSettings));
}

void HostUi::BuildDestination(NodeId body) {
    const NodeId card = cards_.destination = AddCard(scene_, body);
    Control(command::kDestinationHeading, AddText(scene_, card, TextRole::Heading));
    Control(command::kFindReceivers, AddButton(scene_, card, kSecondaryLook, icons::kSearch));
    receivers_ = std::make_unique<ReceiverPicker>(scene_, card, texts_);
    Control(command::kReceiver, receivers_->field());
    // Only the field's label is bound to a key; its text is the address that LoadSelections fills
    // in.
    texts_.Bind(scene_, receivers_->field(), ShownText::Key("host_ui_destination"),
                TextTarget::Label);
    parts_[HostUiPart::EmptyList] = receivers_->emptyText();
    Control(command::kManualAddress, receivers_->manualButton());
    code_ = std::make_unique<ConnectionCode>(scene_, card, texts_);
    parts_[HostUiPart::CodeLabel] = code_->label();
    // The boxes take consecutive ids from kCodeBox, which OnTextChanged reverses through
    // code_->IndexOf.
    for (int i = 0; i < ConnectionCode::kBoxes; ++i) {
        Control(command::kCodeBox + i, code_->box(i));
    }
}

void HostUi::BuildSource(NodeId body) {
    const NodeId card = cards_.source = AddCard(scene_, body);
    Control(command::kSourceHeading, AddText(scene_, card, TextRole::Heading));
    Control(command::kSource, AddButton(scene_, card, kSecondaryLook, icons::kMonitor));
    Control(command::kRefreshSources, AddButton(scene_, card, kSecondaryLook, icons::kRefresh));
    Control(command::kSelectArea, AddButton(scene_, card, kSecondaryLook, icons::kArea));
    Control(command::kQualityNote, AddText(scene_, card, TextRole::Note));
}

void HostUi::BuildActions(NodeId body) {
    const NodeId card = cards_.actions = AddCard(scene_, body);
    Control(command::kStart, AddButton(scene_, card, kPrimaryLook, icons::kPlay));
    Control(command::kStop, AddButton(scene_, card, kSecondaryLook, icons::kStop));
    Control(command::kStatus, AddText(scene_, card, TextRole::Body));
}

void HostUi::BuildReadiness(NodeId body) {
    const NodeId card = cards_.readiness = AddCard(scene_, body);
    Control(command::kReadinessHeading, AddText(scene_, card, TextRole::Heading));
    const NodeId encoder = scene_.AddNode(NodeKind::Panel, {}, {}, card);
    // Hidden until SetEncoderVendor names a vendor.
    scene_.SetVisible(encoder, false);
    parts_[HostUiPart::EncoderLogo] = encoder;
    hostStateGlyph_ = AddGlyph(scene_, card, icons::kPulse);
    Control(command::kHostState, AddText(scene_, card, TextRole::Emphasis));
    const NodeId badge = AddText(scene_, card, TextRole::Emphasis);
    // Hidden until SetStreamBadge gets a non-empty text.
    scene_.SetVisible(badge, false);
    parts_[HostUiPart::StreamBadge] = badge;
    const NodeId gamepad = AddText(scene_, card, TextRole::Body);
    texts_.Bind(scene_, gamepad, ShownText::Key("gamepad_not_installed"));
    parts_[HostUiPart::GamepadState] = gamepad;
    Control(command::kGamepadSetup, AddButton(scene_, card, kSecondaryLook, icons::kGamepad));
}

void HostUi::BuildAudio(NodeId body) {
    const NodeId card = cards_.audio = AddCard(scene_, body);
    Control(command::kAudioHeading, AddText(scene_, card, TextRole::Heading));
    audioGlyph_ = AddGlyph(scene_, card, icons::kSpeaker);
    const NodeId device = AddText(scene_, card, TextRole::Body);
    texts_.Bind(scene_, device, ShownText::Key("windows_20"));
    parts_[HostUiPart::AudioDevice] = device;
    Control(command::kAudioSettings, AddButton(scene_, card, kSecondaryLook, icons::kTune));
}

void HostUi::BuildHelp(NodeId body) {
    const NodeId card = cards_.help = AddCard(scene_, body);
    Control(command::kHelpTitle, AddText(scene_, card, TextRole::Heading));
    Control(command::kHelpHint, AddText(scene_, card, TextRole::Note));
    Control(command::kDiagnostics, AddButton(scene_, card, kSecondaryLook, icons::kPulse));
}

// The companion program's card is one button; its picture is a text node inside it, since
// text nodes never take the pointer away from the button under them.
void HostUi::BuildCompanion(NodeId body) {
    const NodeId card =
        Control(command::kPadlink, AddButton(scene_, body, kQuietLook, icons::kPhone));
    // Starts from the style the button look gave and changes only its radius, border and font
    // size, so the rest of the look is kept.
    desktop::SceneStyle style = scene_.At(card).style;
    style.cornerRadius = kCardRadius;
    style.borderWidth = 1.0f;
    style.fontSize = TextStyle(TextRole::Heading).fontSize;
    scene_.SetStyle(card, style);
    const NodeId wordmark = scene_.AddNode(NodeKind::Text, {}, {}, card);
    scene_.SetImage(wordmark, images_->wordmark);
    parts_[HostUiPart::Wordmark] = wordmark;
}

void HostUi::BuildFooter(NodeId parent) {
    Control(command::kAbout, AddButton(scene_, parent, kQuietLook, icons::kInfo));
    Control(command::kHelp, AddButton(scene_, parent, kQuietLook, icons::kHelp));
    Control(command::kCamera, AddButton(scene_, parent, kQuietLook, icons::kCamera));
    parts_[HostUiPart::Language] = AddButton(scene_, parent, kQuietLook, icons::kLanguage);
}

// A layer, so it draws above the body and the footer; owned by its button, so it goes when the
// button goes. It is no modal sheet: the window stays as it is around it, and the list closes
// as soon as the focus or a press goes elsewhere.
void HostUi::BuildLanguageList() {
    languageList_ = AddCard(scene_, runtime_.root());
    desktop::SceneStyle style = scene_.At(languageList_).style;
    style.cornerRadius = kLanguageListRadius;
    scene_.SetStyle(languageList_, style);
    scene_.SetLayer(languageList_, true);
    scene_.SetOwner(languageList_, NodeOf(HostUiPart::Language));
    scene_.SetVisible(languageList_, false);
    // Each entry's text, icon and style are set by ShowLanguage, which runs once here and again on
    // every language change.
    for (NodeId& entry : languageEntries_) {
        entry = AddButton(scene_, languageList_, kQuietLook, icons::kBlank);
    }
    ShowLanguage();
}

// Records the node under the command id and binds its default text when UsualText gives a keyed
// one; it returns the node so a call can wrap the node's creation.
NodeId HostUi::Control(int id, NodeId node) {
    controls_[id] = node;
    const ShownText usual = UsualText(id);
    if (usual.keyed()) {
        texts_.Bind(scene_, node, usual);
    }
    return node;
}

// Select area reads "area_active" while a region is active, which is why SetCaptureRegion rebinds
// it; other ids come from kControlTexts, or an empty literal when they are not listed.
ShownText HostUi::UsualText(int id) const {
    if (id == command::kSelectArea && region_.active()) {
        return ShownText::Key("area_active");
    }
    const auto* found = std::find_if(std::begin(kControlTexts), std::end(kControlTexts),
                                     [id](const ControlText& c) { return c.id == id; });
    return found != std::end(kControlTexts) ? ShownText::Key(found->key) : ShownText("");
}

void HostUi::LoadSelections() {
    auto text = [this](SavedValue v) { return settings_.ReadMigratedString(v.name, v.legacyName); };
    auto number = [this](SavedValue v) {
        return settings_.ReadMigratedDword(v.name, v.legacyName);
    };
    // Goes through SetCaptureRegion rather than assigning region_, so the Select area text matches
    // the loaded region from the start.
    SetCaptureRegion({.output = text(kRegionOutput),
                      .x = number(kRegionX),
                      .y = number(kRegionY),
                      .width = number(kRegionWidth),
                      .height = number(kRegionHeight)});
    captureOutput_ = text(kCaptureOutput);
    savedSource_ = {.captureOutput = captureOutput_,
                    .windowTitle = text(kCaptureWindowTitle),
                    .application = text(kCaptureApplication),
                    .applicationPath = text(kCaptureApplicationPath)};
    code_->Set(text(kAccessCode));
    // Set directly rather than bound, since the address is the user's text.
    scene_.SetText(receivers_->field(), text(kTvAddress));
}

// The region is written as it stands, so an area cleared in this session stays cleared.
void HostUi::SaveSelections() {
    settings_.WriteString(kRegionOutput.name, region_.output);
    settings_.WriteDword(kRegionX.name, region_.x);
    settings_.WriteDword(kRegionY.name, region_.y);
    settings_.WriteDword(kRegionWidth.name, region_.width);
    settings_.WriteDword(kRegionHeight.name, region_.height);
    settings_.WriteString(kTvAddress.name, ReceiverText());
    settings_.WriteString(kAccessCode.name, AccessCode());
}

// Each handler lives in a ChainedSlot member held by this object; the lambdas capture `this`, so
// they reach HostUi only while it exists.
void HostUi::WireCallbacks() {
    auto& callbacks = scene_.callbacks();
    activated_.emplace(callbacks.activated, [this](NodeId node) { return OnActivated(node); });
    textChanged_.emplace(callbacks.textChanged,
                         [this](NodeId node, bool byUser, const std::string&) {
                             return OnTextChanged(node, byUser);
                         });
    focusChanged_.emplace(callbacks.focusChanged, [this](NodeId node, bool focused) {
        return OnFocusChanged(node, focused);
    });
    // Every client-area change lays the whole screen out again; returning false leaves the event
    // to the other handlers in the chain.
    clientAreaChanged_.emplace(callbacks.clientAreaChanged, [this](SceneRect area) {
        Place(area);
        return false;
    });
}

bool HostUi::OnActivated(NodeId node) {
    // Checks run from the most specific node to the generic controls_ search, so language entries,
    // source rows and receiver rows are taken before that search.
    if (node == NodeOf(HostUiPart::Language)) {
        OpenLanguageList();
        return true;
    }
    if (const std::optional<std::size_t> entry = EntryIndex(node)) {
        // The list is closed before the command goes out, so NodeOf gives kNoNode for language ids
        // while the command runs.
        CloseLanguageList();
        commands_(kLanguageChoices[*entry].id, notify::kClicked);
        return true;
    }
    if (node == NodeOf(command::kSource)) {
        // kDropDown is reported before the list opens, even when OpenSourceList then declines to
        // open it.
        commands_(command::kSource, notify::kDropDown);
        OpenSourceList();
        return true;
    }
    if (const std::optional<std::size_t> row = sourcePicker_->RowOf(node)) {
        ChooseSource(*row, true);
        return true;
    }
    if (const std::optional<int> row = receivers_->RowOf(node)) {
        receivers_->Choose(*row);
        commands_(command::kReceiver, notify::kSelectionChanged);
        return true;
    }
    // Only Button nodes send kClicked, so a text or field registered under an id does nothing when
    // activated.
    for (const auto& [id, control] : controls_) {
        if (control == node && scene_.At(node).kind == NodeKind::Button) {
            commands_(id, notify::kClicked);
            return true;
        }
    }
    return false;
}

bool HostUi::OnTextChanged(NodeId node, bool byUser) {
    // Both branches return true whether or not the user made the change, so programmatic changes
    // through Set are taken as handled but send no command.
    if (const std::optional<int> box = code_->IndexOf(node)) {
        if (byUser) {
            // The box is limited before the change is reported, so the command sees the limited
            // text.
            code_->LimitBox(*box);
            commands_(command::kCodeBox + *box, notify::kChanged);
        }
        return true;
    }
    if (node == receivers_->field()) {
        if (byUser) {
            receivers_->OnFieldEdited();
        }
        return true;
    }
    return false;
}

bool HostUi::OnFocusChanged(NodeId node, bool focused) {
    // Only focus gains matter; every path returns false so other handlers still see the focus
    // change.
    if (!focused) {
        return false;
    }
    // Focus leaving an open list closes it, the same way a press outside does in PreviewEvent.
    if (languageListOpen() && EntryIndex(node) == std::nullopt) {
        CloseLanguageList();
    }
    if (sourcePicker_->open() && !sourcePicker_->RowOf(node)) {
        sourcePicker_->Close();
    }
    ScrollIntoView(node);
    if (node == receivers_->field()) {
        commands_(command::kReceiver, notify::kFocus);
    }
    return false;
}

// A control reached with Tab below the fold of a small window comes into view, inside every
// scrolling view that holds it.
void HostUi::ScrollIntoView(NodeId node) {
    constexpr float kMargin = 12.0f;
    // Walks every ancestor up to kNoNode, so nested scroll views each scroll the node into view
    // with a 12-unit margin.
    for (NodeId at = scene_.At(node).parent; at != desktop::kNoNode; at = scene_.At(at).parent) {
        if (scene_.At(at).kind == NodeKind::ScrollView) {
            ScrollWithin(scene_, at, node, kMargin);
        }
    }
}

std::optional<std::int64_t> HostUi::PreviewEvent(const platform::WindowEvent& event) {
    // The language list handler also sees the sheet repaint message, but returns nullopt for it,
    // so Dialogs still takes that message at the end.
    if (const std::optional<std::int64_t> used = PreviewLanguageListEvent(event)) {
        return used;
    }
    if (const std::optional<std::int64_t> used = PreviewSourceListEvent(event)) {
        return used;
    }
    if (const auto* key = std::get_if<platform::KeyEvent>(&event)) {
        // Code boxes get keys before Tab, so a box may handle a key, Tab included, before focus
        // moves; 0 marks the event as taken.
        if (code_->HandleKey(*key)) {
            return 0;
        }
        if (IsTab(*key)) {
            // Tab moves forward and Shift+Tab backward through the scene's focus order.
            MoveFocus(scene_, (key->modifiers & platform::modifier::kShift) == 0);
            return 0;
        }
    }
    return dialogs_->PreviewEvent(event);
}

void HostUi::ApplyTexts() {
    // Keyed bindings are re-resolved first; ShowLanguage follows because the language button and
    // entries use SetText, not bindings, and the layout runs last since every text may have
    // changed length.
    texts_.ApplyAll(scene_);
    ShowLanguage();
    code_->ApplyTexts();
    dialogs_->ApplyTexts();
    Place(scene_.At(runtime_.root()).bounds);
}

void HostUi::SetStatus(std::string text) {
    // Marks the status as the application's own text, so a later ApplyTexts keeps it.
    SetCommandText(command::kStatus, std::move(text));
}

const std::string& HostUi::status() const {
    return scene_.At(NodeOf(command::kStatus)).text;
}

void HostUi::SetHostState(std::string text) {
    SetCommandText(command::kHostState, std::move(text));
}

void HostUi::SetGamepadState(std::string text) {
    // Replaces the keyed default with a literal, which stays through language changes.
    texts_.Bind(scene_, NodeOf(HostUiPart::GamepadState), ShownText::Literal(std::move(text)));
    Place(scene_.At(runtime_.root()).bounds);
}

void HostUi::SetAudioDevice(std::optional<std::string> name) {
    // nullopt goes back to the keyed default text.
    texts_.Bind(scene_, NodeOf(HostUiPart::AudioDevice),
                name ? ShownText::Literal(std::move(*name)) : ShownText::Key("windows_20"));
    Place(scene_.At(runtime_.root()).bounds);
}

void HostUi::SetEncoderVendor(EncoderVendor vendor) {
    vendor_ = vendor;
    const NodeId logo = NodeOf(HostUiPart::EncoderLogo);
    if (vendor == EncoderVendor::None) {
        scene_.SetVisible(logo, false);
        return;
    }
    // The badge's position in kEncoderVendors indexes the pictures: the second vendor there gives
    // encoders[1].
    const auto* badge = std::find(std::begin(kEncoderVendors), std::end(kEncoderVendors), vendor);
    scene_.SetImage(logo, images_->encoders[static_cast<std::size_t>(badge - kEncoderVendors)]);
    scene_.SetVisible(logo, true);
}

void HostUi::SetCommandText(int id, std::optional<std::string> text) {
    const NodeId node = NodeOf(id);
    // Ids with no node are ignored.
    if (node == desktop::kNoNode) {
        return;
    }
    if (text) {
        // ownTexts_ lists ids showing the application's text; nullopt removes the id and restores
        // UsualText, so SetCaptureRegion may relabel Select area again.
        ownTexts_.insert(id);
        texts_.Bind(scene_, node, ShownText::Literal(std::move(*text)));
    } else {
        ownTexts_.erase(id);
        texts_.Bind(scene_, node, UsualText(id));
    }
    Place(scene_.At(runtime_.root()).bounds);
}

void HostUi::SetCommandEnabled(int id, bool enabled) {
    if (enabled) {
        // disabled_ keeps the application's choice apart from the settings lock; ApplyEnabled
        // combines the two.
        disabled_.erase(id);
    } else {
        disabled_.insert(id);
    }
    ApplyEnabled(id);
}

void HostUi::ApplyEnabled(int id) {
    // For example, after SetCommandEnabled(kSource, true) during a stream the source button stays
    // disabled until SetSettingsLocked(false).
    const bool locked = settingsLocked_ &&
                        std::find(std::begin(kSettingsControls), std::end(kSettingsControls), id) !=
                            std::end(kSettingsControls);
    const bool enabled = !locked && !disabled_.contains(id);
    if (id == command::kReceiver) {
        // The receiver goes through receivers_ rather than the single node that controls_ holds
        // for it.
        receivers_->SetEnabled(enabled);
    } else if (const NodeId node = NodeOf(id); node != desktop::kNoNode) {
        scene_.SetEnabled(node, enabled);
    }
}

void HostUi::SetSettingsLocked(bool locked) {
    settingsLocked_ = locked;
    // Re-applies each settings control, so the application's own disabled choices come back when
    // the lock lifts.
    for (const int id : kSettingsControls) {
        ApplyEnabled(id);
    }
}

void HostUi::SetStreamBadge(std::string text) {
    const NodeId badge = NodeOf(HostUiPart::StreamBadge);
    // Nothing changes and no layout runs when both the text and its visibility already match; an
    // empty text hides the badge.
    if (scene_.At(badge).text == text && scene_.At(badge).visible == !text.empty()) {
        return;
    }
    scene_.SetVisible(badge, !text.empty());
    scene_.SetText(badge, std::move(text));
    Place(scene_.At(runtime_.root()).bounds);
}

std::string HostUi::AccessCode() const {
    return code_->Read();
}

void HostUi::SetAccessCode(std::string_view code) {
    // Neither this nor OnCodeBoxChanged lays the screen out again.
    code_->Set(code);
}

void HostUi::OnCodeBoxChanged(int index) {
    code_->OnBoxChanged(index);
}

void HostUi::FocusReceiverField() {
    scene_.SetFocus(receivers_->field());
}

std::string HostUi::ReceiverText() const {
    return scene_.At(receivers_->field()).text;
}

void HostUi::SetReceivers(std::vector<std::string> rows, int selected) {
    receivers_->SetRows(std::move(rows), selected);
}

int HostUi::selectedReceiver() const {
    return receivers_->selected();
}

std::string HostUi::captureDisplay() const {
    // An active region's output takes the place of the chosen source's output.
    return region_.active() ? region_.output : captureOutput_;
}

void HostUi::SetCaptureRegion(CaptureRegion region) {
    region_ = std::move(region);
    // Applications that set their own Select area text keep it; otherwise the label follows
    // region_.active().
    if (!ownTexts_.contains(command::kSelectArea)) {
        texts_.Bind(scene_, NodeOf(command::kSelectArea), UsualText(command::kSelectArea));
        Place(scene_.At(runtime_.root()).bounds);
    }
}

void HostUi::SetSources(std::vector<SourceEntry> entries, std::size_t selected) {
    sources_ = std::move(entries);
    // A selection out of range becomes 0: three entries with selected 5 select entry 0. An empty
    // list still sets 0, ChooseSource then returns early, and selectedSource() returns nullptr.
    selectedSource_ = selected < sources_.size() ? selected : 0;
    std::vector<std::string> labels;
    labels.reserve(sources_.size());
    for (const SourceEntry& entry : sources_) {
        labels.push_back(entry.label);
    }
    sourcePicker_->SetRows(std::move(labels), selectedSource_);
    ChooseSource(selectedSource_, false);
}

const SourceEntry* HostUi::selectedSource() const {
    return selectedSource_ < sources_.size() ? &sources_[selectedSource_] : nullptr;
}

// A new list's selection is the application's own choice: only the user's is reported.
void HostUi::ChooseSource(std::size_t index, bool byUser) {
    // Closes the picker even for an index out of range.
    sourcePicker_->Close();
    if (index >= sources_.size()) {
        return;
    }
    selectedSource_ = index;
    sourcePicker_->Select(index);
    captureOutput_ = sources_[index].captureOutput;
    // Goes through SetCommandText, so kSource joins ownTexts_ and keeps its label through language
    // changes.
    SetCommandText(command::kSource, sources_[index].label);
    if (byUser) {
        commands_(command::kSource, notify::kSelectionChanged);
    }
}

// Under the button as it is drawn, scrolled with the body.
void HostUi::OpenSourceList() {
    CloseLanguageList();
    const NodeId button = NodeOf(command::kSource);
    // A disabled source button or an empty list opens nothing, but the language list is already
    // closed.
    if (!scene_.At(button).enabled || sources_.empty()) {
        return;
    }
    SceneRect drawn = scene_.At(button).bounds;
    // bounds are in the body's unscrolled coordinates: a button at y 400 in a body scrolled by 150
    // is drawn at 250.
    drawn.y -= scene_.At(body_).scrollY;
    sourcePicker_->Open(drawn, kSourceListMinWidth, scene_.At(runtime_.root()).bounds.height,
                        runtime_.palette().windowBackground);
}

std::optional<std::int64_t> HostUi::PreviewSourceListEvent(const platform::WindowEvent& event) {
    // While a dialog is open it gets the input instead, and the list stays as it is.
    if (!sourcePicker_->open() || dialogs_->messageOpen() || dialogs_->textDialogOpen()) {
        return std::nullopt;
    }
    if (const auto* key = std::get_if<platform::KeyEvent>(&event)) {
        // Every key goes to the picker; the ones it does not handle fall through to the later
        // handlers in PreviewEvent.
        return sourcePicker_->HandleKey(*key) ? std::optional<std::int64_t>(0) : std::nullopt;
    }
    // A press outside closes the list and does nothing else, as for the language list.
    if (const auto* button = std::get_if<platform::ButtonEvent>(&event);
        button != nullptr && button->down) {
        const float scale = runtime_.window().Scale();
        // Window pixels are divided by the scale to give scene units: x 300 at scale 1.5 is 200.
        if (!sourcePicker_->Contains({button->x / scale, button->y / scale})) {
            sourcePicker_->Close();
            return 0;
        }
    }
    return std::nullopt;
}

// A dialog closes the language list first, so that the focus it gives back when it closes is
// the language button's, not that of an entry gone with the list.
void HostUi::SetCodeVisible(bool visible) {
    // The label and every box show and hide together; codeVisible reads the label alone.
    scene_.SetVisible(code_->label(), visible);
    for (int i = 0; i < ConnectionCode::kBoxes; ++i) {
        scene_.SetVisible(code_->box(i), visible);
    }
}

bool HostUi::codeVisible() const {
    return scene_.At(code_->label()).visible;
}

void HostUi::ShowMessage(ShownText caption, ShownText text) {
    CloseLanguageList();
    dialogs_->ShowMessage(std::move(caption), std::move(text));
}

void HostUi::ShowTextDialog(ShownText title, ShownText text) {
    CloseLanguageList();
    dialogs_->ShowTextDialog(std::move(title), std::move(text));
}

bool HostUi::languageListOpen() const {
    return scene_.At(languageList_).visible;
}

void HostUi::ShowLanguage() {
    // The button reads the translated "language" word, a colon and the current choice's name.
    const LanguageChoice& current = ChoiceOf(LoadUiLanguage());
    scene_.SetText(NodeOf(HostUiPart::Language),
                   std::string(Text("language")) + ": " + ChoiceName(current));
    for (std::size_t i = 0; i < languageEntries_.size(); ++i) {
        const LanguageChoice& choice = kLanguageChoices[i];
        // ChoiceOf returns a reference into kLanguageChoices, so address equality picks the
        // current entry.
        const bool chosen = &choice == &current;
        // The current entry gets the secondary look, the selected role and a check icon; the
        // others get the quiet look and a blank icon.
        desktop::SceneStyle style = ButtonStyle(chosen ? kSecondaryLook : kQuietLook, true);
        style.role = chosen ? desktop::kSelectedButtonRole : 0;
        style.cornerRadius = kLanguageEntryRadius;
        scene_.SetStyle(languageEntries_[i], style);
        scene_.SetIcon(languageEntries_[i], std::string(chosen ? icons::kCheck : icons::kBlank));
        scene_.SetText(languageEntries_[i], ChoiceName(choice));
    }
}

// The list opens on the language in use, and marks it, as the preference is when it opens.
void HostUi::OpenLanguageList() {
    ShowLanguage();
    // Texts are refreshed and the list is laid out and painted before it becomes visible.
    Place(scene_.At(runtime_.root()).bounds);
    PaintLanguageList();
    scene_.SetVisible(languageList_, true);
    // The pointer difference is the entry's index: English, third in the table, focuses
    // languageEntries_[2].
    const auto current = static_cast<std::size_t>(&ChoiceOf(LoadUiLanguage()) - kLanguageChoices);
    scene_.SetFocus(languageEntries_[current]);
}

void HostUi::CloseLanguageList() {
    if (!languageListOpen()) {
        return;
    }
    // Focus is moved only if it was on an entry, since an entry becomes hidden along with the
    // list.
    const bool focusInside = EntryIndex(scene_.focus()).has_value();
    scene_.SetVisible(languageList_, false);
    // When the language button cannot take the focus, the focus is cleared rather than left on a
    // hidden entry.
    if (focusInside && !scene_.SetFocus(NodeOf(HostUiPart::Language))) {
        scene_.ClearFocus();
    }
}

std::optional<std::size_t> HostUi::EntryIndex(NodeId node) const {
    // Gives the entry's position, or nullopt for any other node.
    const auto* found = std::find(languageEntries_.begin(), languageEntries_.end(), node);
    return found != languageEntries_.end() ? std::optional<std::size_t>(static_cast<std::size_t>(
                                                 found - languageEntries_.begin()))
                                           : std::nullopt;
}

// Panels have no palette colour for their fill: the list takes the window's background from
// the palette in use, like the dialogs' sheets.
void HostUi::PaintLanguageList() {
    desktop::SceneStyle style = scene_.At(languageList_).style;
    // Called on opening and on the sheet repaint message, so the fill follows a palette change.
    style.fillColor = runtime_.palette().windowBackground;
    scene_.SetStyle(languageList_, style);
}

std::optional<std::int64_t> HostUi::PreviewLanguageListEvent(const platform::WindowEvent& event) {
    if (const auto* message = std::get_if<platform::UserMessage>(&event)) {
        // Handled whether or not the list is open, and still returned as nullopt so Dialogs can
        // use the message up.
        if (message->id == kSheetRepaintMessage) {
            PaintLanguageList();
        }
        return std::nullopt;
    }
    // A dialog opened over the list has the input until it closes.
    if (!languageListOpen() || dialogs_->messageOpen() || dialogs_->textDialogOpen()) {
        return std::nullopt;
    }
    if (const auto* key = std::get_if<platform::KeyEvent>(&event); key != nullptr && key->down) {
        if (key->key == platform::Key::Escape) {
            CloseLanguageList();
            return 0;
        }
        if (key->key == platform::Key::Up || key->key == platform::Key::Down) {
            // Round the entries, as in a menu.
            const std::size_t count = languageEntries_.size();
            // Focus outside the entries counts as the first entry.
            const std::size_t at = EntryIndex(scene_.focus()).value_or(0);
            const std::size_t next =
                key->key == platform::Key::Down ? (at + 1) % count : (at + count - 1) % count;
            scene_.SetFocus(languageEntries_[next]);
            return 0;
        }
        // Other keys pass on; Enter and Tab reach the rest of PreviewEvent and the scene.
        return std::nullopt;
    }
    // A press anywhere but on the list closes it and does nothing else, so a press meant to
    // close the list never starts something underneath it (the language button included).
    if (const auto* button = std::get_if<platform::ButtonEvent>(&event);
        button != nullptr && button->down) {
        const float scale = runtime_.window().Scale();
        const desktop::ScenePoint point{button->x / scale, button->y / scale};
        const SceneRect list = scene_.At(languageList_).bounds;
        // A half-open rectangle in scene units; presses inside pass on to the entries.
        const bool inside = point.x >= list.x && point.x < list.x + list.width &&
                            point.y >= list.y && point.y < list.y + list.height;
        if (!inside) {
            CloseLanguageList();
            return 0;
        }
    }
    return std::nullopt;
}

desktop::NodeId HostUi::NodeOf(int id) const {
    // Language commands map to their entries only while the list is open; the ids must be
    // contiguous, since their offset from kLanguageAuto indexes languageEntries_.
    if (id >= command::kLanguageAuto && id <= command::kLanguageEnglish) {
        return languageListOpen()
                   ? languageEntries_[static_cast<std::size_t>(id - command::kLanguageAuto)]
                   : desktop::kNoNode;
    }
    const auto it = controls_.find(id);
    // Unknown ids give kNoNode, which callers such as SetCommandText and ApplyEnabled skip.
    return it != controls_.end() ? it->second : desktop::kNoNode;
}

desktop::NodeId HostUi::NodeOf(HostUiPart part) const {
    const auto it = parts_.find(part);
    return it != parts_.end() ? it->second : desktop::kNoNode;
}

}  // namespace oru::screens
