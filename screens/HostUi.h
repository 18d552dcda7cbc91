#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/SettingsStore.h"
#include "desktop/ShellRuntime.h"
#include "platform/Window.h"
#include "screens/ConnectionCode.h"
#include "screens/Dialogs.h"
#include "screens/ReceiverPicker.h"
#include "screens/ScreenParts.h"
#include "screens/ShownText.h"
#include "screens/SourceList.h"
#include "screens/SourcePicker.h"
#include "screens/WindowCaption.h"

// The Host's main window: pick a receiver and a stream source, start and stop streaming, see
// whether the PC is ready, and open the other windows. Every control reports to the
// application as (command id, notification code); the application decides what happens and
// tells the screen what to show.
namespace oru::screens {

// The embedded resource of a name (resources::Find in the Host; tests hand their own).
using ResourceLookup =
    std::function<std::optional<std::span<const std::uint8_t>>(std::string_view name)>;
// HostApplication::HandleCommand.
using CommandSink = std::function<void(int id, int code)>;

// The controls' command ids.
namespace command {
inline constexpr int kSource = 1002;
inline constexpr int kRefreshSources = 1003;
inline constexpr int kSelectArea = 1004;
inline constexpr int kReceiver = 1005;
inline constexpr int kFindReceivers = 1006;
inline constexpr int kStart = 1007;
inline constexpr int kStop = 1008;
inline constexpr int kStatus = 1009;
inline constexpr int kHostState = 1010;
inline constexpr int kAdvancedSettings = 1016;
inline constexpr int kDiagnostics = 1017;
inline constexpr int kPadlink = 1018;
// The entries of the language list: automatic (the desktop's language), Indonesian, English.
inline constexpr int kLanguageAuto = 1020;
inline constexpr int kLanguageIndonesian = 1021;
inline constexpr int kLanguageEnglish = 1022;
inline constexpr int kManualAddress = 1023;
inline constexpr int kAudioSettings = 1024;
inline constexpr int kAbout = 1025;
inline constexpr int kHelp = 1026;
inline constexpr int kCamera = 1027;
inline constexpr int kTagline = 1029;
inline constexpr int kDestinationHeading = 1030;
inline constexpr int kSourceHeading = 1031;
inline constexpr int kReadinessHeading = 1032;
inline constexpr int kQualityNote = 1033;
inline constexpr int kHelpTitle = 1035;
inline constexpr int kHelpHint = 1036;
inline constexpr int kGamepadSetup = 1037;
inline constexpr int kAudioHeading = 1038;
// The connection code's boxes are kCodeBox + 0 to 3.
inline constexpr int kCodeBox = 1100;
}  // namespace command

// Notification codes the controls report with.
namespace notify {
inline constexpr int kClicked = 0;           // a button was pressed
inline constexpr int kSelectionChanged = 1;  // a saved receiver was chosen
inline constexpr int kFocus = 5;             // the receiver field got the focus
inline constexpr int kDropDown = 7;          // the source choice was opened
inline constexpr int kChanged = 768;         // the user edited a code box
}  // namespace notify

// The controls that have no command id.
enum class HostUiPart {
    Logo,
    Title,
    EmptyList,
    CodeLabel,
    EncoderLogo,
    GamepadState,
    AudioDevice,
    Wordmark,
    // The footer button that reads the language chosen and opens the list of languages.
    Language,
    // "●  STREAMING" in the readiness section while a stream runs; hidden otherwise.
    StreamBadge,
};

enum class EncoderVendor { None, Intel, Nvidia, Amd };

// A rectangle of one display that is shared instead of the whole display.
struct CaptureRegion {
    std::string output;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool active() const { return width > 0 && height > 0; }
    bool operator==(const CaptureRegion&) const = default;
};

class HostUi {
  public:
    // Builds the screen under the runtime's content panel and loads the saved capture monitor
    // and region, "AccessCode" and "TvAddress". Throws std::runtime_error("Missing Host logo" |
    // "Missing encoder logo" | "Missing Android wordmark") before it adds anything to the scene
    // when a picture is missing ("HOST_LOGO" must be exactly 128 x 128 BGRA). Chains the
    // scene's callbacks in front of those already set, and takes the runtime's key handler
    // (for its dialogs); destroy it before the runtime.
    HostUi(desktop::ShellRuntime& runtime, SettingsStore& settings, ResourceLookup resources,
           CommandSink commands);
    ~HostUi();
    HostUi(const HostUi&) = delete;
    HostUi& operator=(const HostUi&) = delete;

    // Every text again in the current language, open dialogs included, and the layout
    // again for the new lengths. The language button reads the preference as it is now
    // (oru::LoadUiLanguage()).
    void ApplyTexts();

    // The status line (1009). Until it is first set it reads "Ready to connect to a receiver."
    void SetStatus(std::string text);
    const std::string& status() const;
    void SetHostState(std::string text);
    void SetGamepadState(std::string text);
    // The PC audio device streamed; std::nullopt shows the Windows default.
    void SetAudioDevice(std::optional<std::string> name);
    void SetEncoderVendor(EncoderVendor vendor);
    EncoderVendor encoderVendor() const { return vendor_; }
    // A button's own text instead of its usual one ("CONNECTING…", a source's name);
    // std::nullopt goes back to the usual text.
    void SetCommandText(int id, std::optional<std::string> text);
    void SetCommandEnabled(int id, bool enabled);
    // The stream badge's text; "" hides it.
    void SetStreamBadge(std::string text);
    // While a stream runs or reconnects, the controls that choose what is streamed and to
    // whom (source, area, receiver, code) take no input; unlocking gives each back the state
    // SetCommandEnabled last gave it.
    void SetSettingsLocked(bool locked);

    // The connection code: "" unless all four boxes hold one character each.
    std::string AccessCode() const;
    void SetAccessCode(std::string_view code);
    // A code box (index 0 to 3) was edited: what HandleCommand does for 1100 to 1103 / 768.
    void OnCodeBoxChanged(int index);
    // The code's label and boxes are shown while the receiver asks for a typed code.
    void SetCodeVisible(bool visible);
    bool codeVisible() const;

    // Command 1023: the keyboard focus into the receiver field.
    void FocusReceiverField();
    std::string ReceiverText() const;
    // The saved receivers under the field; `selected` is an index into `rows` or -1.
    void SetReceivers(std::vector<std::string> rows, int selected);
    int selectedReceiver() const;

    const CaptureRegion& captureRegion() const { return region_; }
    // The display the engine captures: the area's display while an area is set, else the
    // monitor chosen as the source ("CaptureOutput"); "" for a window, an application or the
    // automatic monitor.
    std::string captureDisplay() const;
    // The area button reads "Area active" while the region is active.
    void SetCaptureRegion(CaptureRegion region);

    // The stream source chosen last, as the four settings held it when the screen was built.
    const SavedSource& savedSource() const { return savedSource_; }
    // The sources the source button offers; the button reads the selected one. Opening the
    // list reports (1002, 7) before it shows, so the application can build it anew; choosing
    // a row selects it and reports (1002, 1).
    void SetSources(std::vector<SourceEntry> entries, std::size_t selected);
    const std::vector<SourceEntry>& sources() const { return sources_; }
    // nullptr while there is no list.
    const SourceEntry* selectedSource() const;
    const SourcePicker& sourcePicker() const { return *sourcePicker_; }

    // Sees every window event before the runtime: the code boxes' own keys (Backspace in an
    // empty box, Left and Right between boxes), Tab (which passes over the scrolling views),
    // the open language list's keys (Escape, Up, Down) and a press outside it, which closes
    // it, and the dialogs' repaint after a theme change (Dialogs::PreviewEvent). A result
    // means the event was used up.
    std::optional<std::int64_t> PreviewEvent(const platform::WindowEvent& event);

    // Writes what the window keeps when it closes: the capture region as it stands (a cleared
    // one stays cleared), "TvAddress" (the receiver field's text) and "AccessCode".
    void SaveSelections();

    void ShowMessage(ShownText caption, ShownText text);
    void ShowTextDialog(ShownText title, ShownText text);
    Dialogs& dialogs() { return *dialogs_; }

    // The language list above the language button: opened by that button, closed by Escape,
    // by a press outside it, by the focus leaving it and by a choice, which reports
    // (1020 | 1021 | 1022, 0).
    bool languageListOpen() const;
    desktop::NodeId languageList() const { return languageList_; }

    // The node of a control, by command id or by part; 0 for an unknown id, and for the
    // language list's entries (1020 to 1022) while the list is closed.
    desktop::NodeId NodeOf(int id) const;
    desktop::NodeId NodeOf(HostUiPart part) const;
    // The scrolling body that holds everything between the header and the footer.
    desktop::NodeId body() const { return body_; }
    const ReceiverPicker& receivers() const { return *receivers_; }
    const WindowCaption& caption() const { return *caption_; }

  private:
    struct Images;

    void Build();
    void BuildHeader(NodeId parent);
    void BuildDestination(NodeId body);
    void BuildSource(NodeId body);
    void BuildActions(NodeId body);
    void BuildReadiness(NodeId body);
    void BuildAudio(NodeId body);
    void BuildHelp(NodeId body);
    void BuildCompanion(NodeId body);
    void BuildFooter(NodeId parent);
    void BuildLanguageList();
    void LoadSelections();
    void WireCallbacks();
    // Records `node` as control `id` and shows its usual text.
    NodeId Control(int id, NodeId node);
    // What control `id` reads when the application has not given it a text of its own.
    ShownText UsualText(int id) const;
    // Enables control `id` unless the application disabled it or the settings lock holds it.
    void ApplyEnabled(int id);

    // The language button's text and the list's entries for the preference as it is now.
    void ShowLanguage();
    void OpenLanguageList();
    void CloseLanguageList();
    void PaintLanguageList();
    // Which entry of the language list a node is.
    std::optional<std::size_t> EntryIndex(NodeId node) const;
    std::optional<std::int64_t> PreviewLanguageListEvent(const platform::WindowEvent& event);
    void OpenSourceList();
    void ChooseSource(std::size_t index, bool byUser);
    std::optional<std::int64_t> PreviewSourceListEvent(const platform::WindowEvent& event);
    void PlaceLanguageList(SceneRect button);

    bool OnActivated(NodeId node);
    bool OnTextChanged(NodeId node, bool byUser);
    bool OnFocusChanged(NodeId node, bool focused);
    void ScrollIntoView(NodeId node);
    // The layout for the window's client area (HostUiLayout.cpp).
    void Place(SceneRect area);

    desktop::ShellRuntime& runtime_;
    desktop::Scene& scene_;
    SettingsStore& settings_;
    CommandSink commands_;
    std::unique_ptr<const Images> images_;
    TextBindings texts_;
    // Both chain the scene's callbacks: declared in the order they are made, so they are
    // destroyed in the reverse order, which puts every slot back as it was.
    std::unique_ptr<WindowCaption> caption_;
    std::unique_ptr<Dialogs> dialogs_;

    std::map<int, NodeId> controls_;
    std::map<HostUiPart, NodeId> parts_;
    NodeId header_ = desktop::kNoNode;
    NodeId body_ = desktop::kNoNode;
    NodeId footer_ = desktop::kNoNode;
    struct Cards {
        NodeId destination = desktop::kNoNode;
        NodeId source = desktop::kNoNode;
        NodeId actions = desktop::kNoNode;
        NodeId readiness = desktop::kNoNode;
        NodeId audio = desktop::kNoNode;
        NodeId help = desktop::kNoNode;
    } cards_;
    NodeId hostStateGlyph_ = desktop::kNoNode;
    NodeId audioGlyph_ = desktop::kNoNode;
    // Keeps the body's last rows clear of the footer when it scrolls.
    NodeId bodyEnd_ = desktop::kNoNode;
    NodeId headerRule_ = desktop::kNoNode;
    NodeId footerRule_ = desktop::kNoNode;
    // A layer of the window, owned by the language button; its entries in command order.
    NodeId languageList_ = desktop::kNoNode;
    std::array<NodeId, 3> languageEntries_{};
    std::unique_ptr<ReceiverPicker> receivers_;
    std::unique_ptr<SourcePicker> sourcePicker_;
    std::vector<SourceEntry> sources_;
    std::size_t selectedSource_ = 0;
    SavedSource savedSource_;
    std::unique_ptr<ConnectionCode> code_;

    EncoderVendor vendor_ = EncoderVendor::None;
    CaptureRegion region_;
    // The monitor chosen as the stream source, as loaded.
    std::string captureOutput_;
    // Controls showing a text the application gave them instead of their usual one.
    std::set<int> ownTexts_;
    // Controls the application disabled, and whether the settings are locked on top of that.
    std::set<int> disabled_;
    bool settingsLocked_ = false;

    std::optional<ChainedSlot<NodeId>> activated_;
    std::optional<ChainedSlot<NodeId, bool, const std::string&>> textChanged_;
    std::optional<ChainedSlot<NodeId, bool>> focusChanged_;
    std::optional<ChainedSlot<SceneRect>> clientAreaChanged_;
};

}  // namespace oru::screens
