#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/ShellRuntime.h"
#include "screens/Dialogs.h"
#include "screens/ScreenParts.h"
#include "screens/ShownText.h"
#include "screens/WindowCaption.h"
#include "session/AdvancedSettingsModel.h"

// The advanced settings window: the rows of AdvancedSettingsModel page by page under tabs,
// choices as drop-down lists, numbers and texts as inputs checked while typed, read-only
// lines, and Save and Cancel; a last tab lists the trusted devices and revokes them. The
// model decides what is shown, enabled and valid; the application saves and revokes.
namespace oru::screens {

// The tab after the model's seven pages.
inline constexpr int kTrustedDevicesPage = 7;
inline constexpr int kAdvancedPageCount = 8;

// One approved identity of the current epoch.
struct TrustedDeviceRow {
    std::string deviceId;      // "" when no saved receiver is pinned to it
    std::string name;          // "" when not known
    std::string identityCode;  // eight groups of eight characters
};

struct AdvancedSettingsActions {
    // Runs the save with what the window submits; the text of its first failure, or
    // std::nullopt when everything was written.
    std::function<std::optional<std::string>(const AdvancedSettingsValues&)> save;
    // The identities the trusted devices tab lists, read each time it is shown.
    std::function<std::vector<TrustedDeviceRow>()> trustedDevices;
    // Revokes all device access once the user confirmed; the text to show afterwards.
    std::function<std::string()> revokeAll;
};

// The window the application opens for commands 1016 and 1024.
desktop::SceneWindowOptions AdvancedSettingsWindowOptions();

class AdvancedSettingsUi {
  public:
    // Builds every row under the runtime's content panel and shows `page`. Chains the
    // scene's callbacks like the other screens; destroy it before the runtime.
    AdvancedSettingsUi(desktop::ShellRuntime& runtime, std::vector<AdvancedSettingsField> fields,
                       int page, AdvancedSettingsActions actions);
    ~AdvancedSettingsUi();
    AdvancedSettingsUi(const AdvancedSettingsUi&) = delete;
    AdvancedSettingsUi& operator=(const AdvancedSettingsUi&) = delete;

    // Every text again in the current language. `fresh` are the same rows built anew (their
    // labels and choice labels in the new language); the values being edited stay.
    void Relabel(const std::vector<AdvancedSettingsField>& fresh);
    // For the window's message hook: Tab order, Enter saves, Escape closes the open list or
    // cancels, Up and Down move within an open list; the sheets see the rest.
    std::optional<std::int64_t> PreviewEvent(const platform::WindowEvent& event);

    void ShowPage(int page);
    int page() const { return page_; }

    // What the Save button does: nothing while it is disabled; a failure stays shown in the
    // window; success closes the window. True when saved.
    bool Save();
    void Cancel();

    // The user's edits, as the controls make them (tests and tools).
    void Choose(std::size_t field, std::size_t choice);
    void OpenChoices(std::size_t field);
    void OpenEncoderParameters();
    // The list that is open, choice buttons in order; empty while none is.
    const std::vector<NodeId>& openChoices() const { return openChoices_; }
    bool choicesOpen() const { return listOwner_ != desktop::kNoNode; }
    void CloseChoices();
    // Asks for the confirmation of "Revoke all device access".
    void AskRevoke();

    const AdvancedSettingsModel& model() const { return model_; }
    Dialogs& dialogs() { return *dialogs_; }

    struct FieldNodes {
        NodeId label = desktop::kNoNode;
        // A button opening the list, a text input, or a text for a read-only row.
        NodeId control = desktop::kNoNode;
        NodeId error = desktop::kNoNode;  // the refusal beside an invalid value
    };
    const std::vector<FieldNodes>& fieldNodes() const { return fieldNodes_; }
    NodeId TabNode(int page) const { return tabs_.at(static_cast<std::size_t>(page)); }
    NodeId title() const { return title_; }
    NodeId body() const { return body_; }
    NodeId status() const { return status_; }
    NodeId saveButton() const { return save_; }
    NodeId cancelButton() const { return cancel_; }
    NodeId encoderHelp() const { return encoderHelp_; }
    NodeId encoderParameters() const { return encoderParameters_; }
    NodeId revokeButton() const { return revoke_; }
    // The trusted devices tab's lines, one per identity, and the line shown when there is none.
    std::vector<NodeId> trustedRows() const;
    NodeId noTrustedDevices() const { return noDevices_; }

  private:
    void Build();
    void BuildList();
    bool OnActivated(NodeId node);
    void OnTextChanged(NodeId node, const std::string& text);
    // Shown, enabled, marked and labelled from the model; the layout follows.
    void Refresh();
    void ShowTrustedDevices();
    std::string ChoiceLabel(const AdvancedSettingsField& field) const;
    void OpenList(NodeId owner, const std::vector<std::string>& labels, std::size_t current);
    void Place(SceneRect area);
    void PlaceList();
    bool MoveInList(bool forward);

    // What a row shows besides its value, in the current language.
    struct RowText {
        std::string label;
        std::vector<std::string> choices;
        std::string info;  // a read-only row's line
    };
    static RowText TextsOf(const AdvancedSettingsField& field);

    desktop::ShellRuntime& runtime_;
    desktop::Scene& scene_;
    AdvancedSettingsModel model_;
    std::vector<RowText> rowTexts_;
    AdvancedSettingsActions actions_;
    int page_ = 0;
    TextBindings texts_;
    NodeId title_ = desktop::kNoNode;
    std::vector<NodeId> tabs_;
    NodeId body_ = desktop::kNoNode;
    NodeId bodyEnd_ = desktop::kNoNode;
    std::vector<FieldNodes> fieldNodes_;
    NodeId encoderHelp_ = desktop::kNoNode;
    NodeId encoderParametersLabel_ = desktop::kNoNode;
    NodeId encoderParameters_ = desktop::kNoNode;
    NodeId trustedHeading_ = desktop::kNoNode;
    NodeId noDevices_ = desktop::kNoNode;
    std::vector<NodeId> trustedNodes_;  // kept and hidden when the list shrinks
    std::size_t trustedShown_ = 0;
    NodeId revoke_ = desktop::kNoNode;
    NodeId status_ = desktop::kNoNode;
    // A failure of the last save, shown until the next change.
    std::optional<std::string> failure_;
    std::optional<std::string> notice_;
    NodeId save_ = desktop::kNoNode;
    NodeId cancel_ = desktop::kNoNode;

    // The drop-down list: a modal layer over the window, its rows reused.
    NodeId listLayer_ = desktop::kNoNode;
    NodeId listView_ = desktop::kNoNode;
    std::vector<NodeId> listRows_;
    std::vector<NodeId> openChoices_;
    NodeId listOwner_ = desktop::kNoNode;
    std::optional<std::size_t> listField_;  // std::nullopt: the encoder parameters selector

    std::unique_ptr<WindowCaption> caption_;
    std::unique_ptr<Dialogs> dialogs_;
    std::optional<ChainedSlot<NodeId>> activated_;
    std::optional<ChainedSlot<NodeId, bool, const std::string&>> textChanged_;
    std::optional<ChainedSlot<SceneRect>> clientAreaChanged_;
};

}  // namespace oru::screens
