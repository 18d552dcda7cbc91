#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/ShellRuntime.h"
#include "screens/Dialogs.h"
#include "screens/HostUi.h"
#include "screens/ScreenParts.h"
#include "screens/WindowCaption.h"

// The About window's content: the Host's logo, name and tagline, a scrolling area with the
// release notes or the software acknowledgments, the privacy policy and the terms statement in
// the text dialog, and the way back. Everything it shows ships inside the program; a document
// that is missing or not UTF-8 shows as an empty view, never as an error.
namespace oru::screens {

// The window the application opens for command 1025.
desktop::SceneWindowOptions AboutWindowOptions();

// What the scrolling area shows.
enum class AboutPage {
    // "HOST_CHANGELOG_ID" while the texts are Indonesian, else "HOST_CHANGELOG_EN".
    Changelog,
    // "4582".
    ThirdPartySoftware,
};

class AboutUi {
  public:
    // Builds under the runtime's content panel on the changelog; chains the scene's callbacks
    // like HostUi. Reads "HOST_LOGO" (shown only when it is exactly the 128 x 128 logo),
    // "HOST_CHANGELOG_ID", "HOST_CHANGELOG_EN", "4590" (the policies' source) and "4582"
    // through `resources`, which must stay usable for the screen's life.
    AboutUi(desktop::ShellRuntime& runtime, ResourceLookup resources);
    ~AboutUi();
    AboutUi(const AboutUi&) = delete;
    AboutUi& operator=(const AboutUi&) = delete;

    // The back button's text and the changelog in the current language, open dialogs
    // included.
    void ApplyTexts();
    // For the window's message hook: Tab passes over the scrolling area, Up, Down, Home and End
    // scroll it, and the dialogs repaint after a theme change (Dialogs::PreviewEvent).
    std::optional<std::int64_t> PreviewEvent(const platform::WindowEvent& event);

    void ShowPage(AboutPage page);
    AboutPage page() const { return page_; }
    // The text dialog titled "Privacy Policy" or "Terms Statement".
    void ShowPrivacyPolicy();
    void ShowTermsStatement();

    Dialogs& dialogs() { return *dialogs_; }
    const WindowCaption& caption() const { return *caption_; }

    struct Nodes {
        NodeId logo = desktop::kNoNode;  // hidden without a logo
        NodeId name = desktop::kNoNode;
        NodeId tagline = desktop::kNoNode;
        NodeId changelog = desktop::kNoNode;
        NodeId privacy = desktop::kNoNode;
        NodeId terms = desktop::kNoNode;
        NodeId software = desktop::kNoNode;
        NodeId area = desktop::kNoNode;  // the scrolling view
        NodeId text = desktop::kNoNode;  // the page's text inside it
        NodeId back = desktop::kNoNode;  // asks the window to close, as its close button does
    };
    const Nodes& nodes() const { return nodes_; }

  private:
    void Build();
    bool OnActivated(NodeId node);
    bool ScrollArea(const platform::KeyEvent& key);
    // The text of an embedded document, "" when it is missing or not UTF-8.
    std::string Document(std::string_view name) const;
    void Place(SceneRect area);

    desktop::ShellRuntime& runtime_;
    desktop::Scene& scene_;
    ResourceLookup resources_;
    TextBindings texts_;
    Nodes nodes_;
    NodeId areaEnd_ = desktop::kNoNode;
    AboutPage page_ = AboutPage::Changelog;
    std::unique_ptr<WindowCaption> caption_;
    std::unique_ptr<Dialogs> dialogs_;
    std::optional<ChainedSlot<NodeId>> activated_;
    std::optional<ChainedSlot<SceneRect>> clientAreaChanged_;
};

}  // namespace oru::screens
