#pragma once

#include <map>
#include <memory>
#include <optional>

#include "desktop/ShellRuntime.h"
#include "screens/Dialogs.h"
#include "screens/HostUi.h"
#include "screens/ScreenParts.h"
#include "screens/ShownText.h"
#include "screens/WindowCaption.h"

// The diagnostics window's content: the tests of the network, the receiver, its audio and the
// gamepad, each with a line on what it finds out. The buttons report (id, 0) like the main
// window's; the application runs the tests.
namespace oru::screens {

namespace command {
inline constexpr int kGamepadTest = 1011;
inline constexpr int kAudioAnalysis = 1012;
inline constexpr int kSpeakerTest = 1013;
inline constexpr int kNetworkTest = 1014;
inline constexpr int kStabilityTest = 1015;
// The receiver's device identity, to compare with the one it shows.
inline constexpr int kPairing = 1041;
}  // namespace command

// The window the application opens for command 1017.
desktop::SceneWindowOptions DiagnosticsWindowOptions();

class DiagnosticsUi {
  public:
    // Builds under the runtime's content panel; chains the scene's callbacks like HostUi.
    DiagnosticsUi(desktop::ShellRuntime& runtime, CommandSink commands);
    ~DiagnosticsUi();
    DiagnosticsUi(const DiagnosticsUi&) = delete;
    DiagnosticsUi& operator=(const DiagnosticsUi&) = delete;

    void ApplyTexts();
    void SetCommandEnabled(int id, bool enabled);
    // A test button's caption; std::nullopt gives it back its own.
    void SetCommandText(int id, std::optional<ShownText> text);
    // The window's status line: why a test did not start, or what runs.
    void SetStatus(std::string text);
    // What the test of command `id` found, in the report area of its section; "" hides it.
    void SetReport(int id, std::string text);
    // Puts a report on the clipboard, as its Copy button does.
    bool CopyReport(int id);
    // For the window's message hook: see Dialogs::PreviewEvent.
    // Tab passes over the scrolling body, as in the main window.
    std::optional<std::int64_t> PreviewEvent(const platform::WindowEvent& event);
    Dialogs& dialogs() { return *dialogs_; }

    // A test button by its command id; 0 for an unknown id.
    NodeId NodeOf(int id) const;
    NodeId title() const { return title_; }
    NodeId intro() const { return intro_; }
    NodeId body() const { return body_; }
    NodeId status() const { return status_; }
    // The report area of the section that holds command `id`; kNoNode for an unknown id.
    NodeId ReportOf(int id) const;

    struct Section {
        NodeId card = desktop::kNoNode;
        NodeId heading = desktop::kNoNode;
        NodeId hint = desktop::kNoNode;
        // The section's findings, shown once a test has reported, and its Copy button.
        NodeId report = desktop::kNoNode;
        NodeId copy = desktop::kNoNode;
    };
    const std::vector<Section>& sections() const { return sections_; }

  private:
    void Build();
    bool OnActivated(NodeId node);
    void Place(SceneRect area);
    // The index of the section that holds command `id`, or sections_.size().
    std::size_t SectionOf(int id) const;

    desktop::ShellRuntime& runtime_;
    desktop::Scene& scene_;
    CommandSink commands_;
    TextBindings texts_;
    NodeId title_ = desktop::kNoNode;
    NodeId intro_ = desktop::kNoNode;
    NodeId status_ = desktop::kNoNode;
    NodeId body_ = desktop::kNoNode;
    NodeId bodyEnd_ = desktop::kNoNode;
    std::vector<Section> sections_;
    // Each section's buttons, in the order they are shown.
    std::vector<std::vector<int>> sectionButtons_;
    std::map<int, NodeId> buttons_;
    std::map<int, const char*> buttonKeys_;
    std::unique_ptr<WindowCaption> caption_;
    std::unique_ptr<Dialogs> dialogs_;
    std::optional<ChainedSlot<NodeId>> activated_;
    std::optional<ChainedSlot<SceneRect>> clientAreaChanged_;
};

}  // namespace oru::screens
