#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "desktop/ShellRuntime.h"
#include "screens/ScreenParts.h"
#include "screens/ShownText.h"

// The modal sheets of a window: the message box (a caption, a text, OK, or two answers for a
// question) and the text dialog (a title, a long text that scrolls, and Close). Each is a layer
// above the window's content that takes all input while it is open: Tab stays inside it,
// Escape and its button close it, and the keyboard focus goes back to where it was.
namespace oru::screens {

// Posted to the window by the sheets to themselves: the runtime has applied a new palette.
inline constexpr std::uint32_t kSheetRepaintMessage = 0xC101;

// How a question was answered: the first (accepting) button, or the second one or Escape.
using AnswerHandler = std::function<void(bool accepted)>;

class Dialogs {
  public:
    // Builds both sheets, hidden, as layers of the runtime's root. Takes the runtime's key
    // handler (Escape closes the sheet on top; other keys go on to the runtime) and chains the
    // scene's activation and client-area callbacks in front of the ones already set.
    explicit Dialogs(desktop::ShellRuntime& runtime);
    ~Dialogs();
    Dialogs(const Dialogs&) = delete;
    Dialogs& operator=(const Dialogs&) = delete;

    // A message with an OK button. A message that arrives while another is open waits for it.
    void ShowMessage(ShownText caption, ShownText text);
    // A message with two buttons; `answered` runs once the sheet has closed. The keyboard
    // focus starts on the accepting button, or on the other one with `rejectByDefault` (a
    // question whose Yes should not be given by a stray Enter).
    void AskQuestion(ShownText caption, ShownText text, AnswerHandler answered,
                     ShownText accept = ShownText::Key("msi_53"),
                     ShownText reject = ShownText::Key("msi_54"), bool rejectByDefault = false);
    // A scrolling text with a Close button; replaces the text dialog's content when it is
    // already open.
    void ShowTextDialog(ShownText title, ShownText text);

    // Every keyed text of the sheets again, in the current language.
    void ApplyTexts();

    // For the window's message hook, which sees events before the runtime. When the desktop's
    // colour scheme changes the sheets repaint themselves once the runtime has taken the new
    // palette (their fill is not a palette colour); the message that says so is used up here.
    std::optional<std::int64_t> PreviewEvent(const platform::WindowEvent& event);
    // The sheets' fill again from the runtime's palette.
    void RepaintSheets();

    // Closes the sheet on top as its second button would; false when none is open.
    bool CloseTop();

    bool messageOpen() const;
    bool textDialogOpen() const;

    struct MessageNodes {
        NodeId scrim = desktop::kNoNode;  // the modal layer over the window
        NodeId sheet = desktop::kNoNode;
        NodeId caption = desktop::kNoNode;
        NodeId text = desktop::kNoNode;
        NodeId accept = desktop::kNoNode;
        NodeId reject = desktop::kNoNode;  // shown for questions only
    };
    struct TextDialogNodes {
        NodeId scrim = desktop::kNoNode;
        NodeId sheet = desktop::kNoNode;
        NodeId title = desktop::kNoNode;
        NodeId scroll = desktop::kNoNode;
        NodeId text = desktop::kNoNode;
        NodeId close = desktop::kNoNode;
    };
    const MessageNodes& message() const { return message_; }
    const TextDialogNodes& textDialog() const { return textDialog_; }

  private:
    struct PendingMessage {
        ShownText caption;
        ShownText text;
        std::optional<ShownText> accept;  // none: a plain message with OK
        ShownText reject;
        AnswerHandler answered;
        bool rejectByDefault = false;
    };

    bool OnActivated(NodeId node);
    bool OnKey(const platform::KeyEvent& key);
    void Place(SceneRect area);
    void PlaceMessage(SceneRect area);
    void PlaceTextDialog(SceneRect area);
    void Open(NodeId scrim, NodeId focus, std::optional<NodeId>& restore);
    void Close(NodeId scrim, std::optional<NodeId>& restore);
    void ShowNextMessage();
    void AnswerMessage(bool accepted);
    void CloseTextDialog();
    void PaintSheet(NodeId sheet);
    SceneRect ClientArea() const;

    desktop::ShellRuntime& runtime_;
    desktop::Scene& scene_;
    TextBindings texts_;
    MessageNodes message_;
    TextDialogNodes textDialog_;
    std::deque<PendingMessage> messages_;
    AnswerHandler answered_;
    // Where the focus was before a sheet opened, to put it back when it closes.
    std::optional<NodeId> messageRestore_;
    std::optional<NodeId> textRestore_;
    std::optional<ChainedSlot<NodeId>> activated_;
    std::optional<ChainedSlot<SceneRect>> clientAreaChanged_;
};

}  // namespace oru::screens
