/*
 * Provides two modal sheets over the window: a queued message or question box, and a scrolling
 * text dialog. Each sheet is a card on a hidden full-window scrim. Messages and questions wait in
 * messages_ and show one at a time; an answer shows the next one or closes the sheet, and only
 * then calls the answer handler. Open saves the focus to restore later and repaints the sheet with
 * the current palette. Close hides the scrim and puts the focus back on the saved node, or on
 * whichever sheet is still open. Escape, through the runtime's key handler, closes the top sheet,
 * and a theme change posts a repaint that runs after the runtime has taken the new palette.
 */
#include "screens/Dialogs.h"

#include <algorithm>
#include <utility>

namespace oru::screens {
namespace {

// Dims the window behind an open sheet in either theme.
constexpr std::uint32_t kScrimColor = 0x66000000;
constexpr float kSheetRadius = 14.0f;
constexpr float kWindowMargin = 24.0f;
constexpr float kPadding = 24.0f;
constexpr float kTitleGap = 12.0f;
constexpr float kButtonsGap = 24.0f;
constexpr float kButtonHeight = 36.0f;
constexpr float kButtonGap = 8.0f;
constexpr float kMinimumButtonWidth = 96.0f;
constexpr float kMessageWidth = 440.0f;
constexpr float kTextDialogWidth = 680.0f;
constexpr float kTextDialogHeight = 600.0f;
// The scrolled text keeps clear of the view's right edge.
constexpr float kScrollGutter = 12.0f;
// The message box's OK is the same in every language.
constexpr const char* kOk = "OK";

// A scrim is a modal layer that starts hidden. Its visibility is what messageOpen and
// textDialogOpen read, and Place stretches it over the whole client area.
NodeId AddScrim(desktop::Scene& scene, NodeId root) {
    const NodeId scrim = scene.AddNode(desktop::NodeKind::Panel, {}, {}, root);
    scene.SetLayer(scrim, true);
    scene.SetModal(scrim, true);
    desktop::SceneStyle style;
    style.fillColor = kScrimColor;
    scene.SetStyle(scrim, style);
    scene.SetVisible(scrim, false);
    return scrim;
}

// A button is never narrower than kMinimumButtonWidth, so a short caption such as OK still gets a
// full-size button.
float Width(const desktop::Scene& scene, NodeId button) {
    return std::max(kMinimumButtonWidth, ButtonWidth(scene.At(button)));
}

}  // namespace

Dialogs::Dialogs(desktop::ShellRuntime& runtime) : runtime_(runtime), scene_(runtime.scene()) {
    const NodeId root = runtime.root();
    // Created in this order, a message drawn above an open text dialog (the help, say).
    textDialog_.scrim = AddScrim(scene_, root);
    textDialog_.sheet = AddCard(scene_, textDialog_.scrim);
    textDialog_.title = AddText(scene_, textDialog_.sheet, TextRole::Heading);
    textDialog_.scroll = scene_.AddNode(desktop::NodeKind::ScrollView, {}, {}, textDialog_.sheet);
    textDialog_.text = AddText(scene_, textDialog_.scroll, TextRole::Body);
    textDialog_.close = AddButton(scene_, textDialog_.sheet, kPrimaryLook);
    // Only the Close caption is fixed. The titles and texts are bound each time a sheet is shown.
    texts_.Bind(scene_, textDialog_.close, ShownText::Key("close"));

    message_.scrim = AddScrim(scene_, root);
    message_.sheet = AddCard(scene_, message_.scrim);
    message_.caption = AddText(scene_, message_.sheet, TextRole::Heading);
    message_.text = AddText(scene_, message_.sheet, TextRole::Body);
    message_.reject = AddButton(scene_, message_.sheet, kSecondaryLook);
    // These buttons take their captions from each queued message in ShowNextMessage.
    message_.accept = AddButton(scene_, message_.sheet, kPrimaryLook);

    // The destructor sets an empty handler again, so the runtime stops calling OnKey once this
    // object is gone.
    runtime.SetKeyHandler([this](const platform::KeyEvent& key) { return OnKey(key); });
    auto& callbacks = scene_.callbacks();
    activated_.emplace(callbacks.activated, [this](NodeId node) { return OnActivated(node); });
    clientAreaChanged_.emplace(callbacks.clientAreaChanged, [this](SceneRect area) {
        Place(area);
        return false;
    });
}

Dialogs::~Dialogs() {
    runtime_.SetKeyHandler({});
}

void Dialogs::ShowMessage(ShownText caption, ShownText text) {
    // A plain message has no accept text, no handler and an empty reject text; ShowNextMessage
    // turns this into a lone OK button.
    messages_.push_back(
        {std::move(caption), std::move(text), std::nullopt, ShownText(""), {}, false});
    if (!messageOpen()) {
        ShowNextMessage();
    }
}

void Dialogs::AskQuestion(ShownText caption, ShownText text, AnswerHandler answered,
                          ShownText accept, ShownText reject, bool rejectByDefault) {
    messages_.push_back({std::move(caption), std::move(text), std::move(accept), std::move(reject),
                         std::move(answered), rejectByDefault});
    if (!messageOpen()) {
        ShowNextMessage();
    }
}

void Dialogs::ShowTextDialog(ShownText title, ShownText text) {
    // A text dialog replaces its title and text in place; it does not queue.
    texts_.Bind(scene_, textDialog_.title, std::move(title));
    texts_.Bind(scene_, textDialog_.text, std::move(text));
    // A new text starts at its top.
    scene_.ScrollBy(textDialog_.scroll, 0, -scene_.At(textDialog_.scroll).scrollY);
    // Opens only when closed, so the saved focus is not overwritten with a node inside the sheet.
    if (!textDialogOpen()) {
        Open(textDialog_.scrim, textDialog_.close, textRestore_);
    }
    // Placed now because a new text changes the sheet's height.
    PlaceTextDialog(ClientArea());
}

void Dialogs::ApplyTexts() {
    texts_.ApplyAll(scene_);
    Place(ClientArea());
}

std::optional<std::int64_t> Dialogs::PreviewEvent(const platform::WindowEvent& event) {
    const auto* message = std::get_if<platform::UserMessage>(&event);
    if (message == nullptr) {
        return std::nullopt;
    }
    if (message->id == desktop::kThemeChangedMessage) {
        // The runtime takes the new palette after this hook; the repaint waits behind it.
        runtime_.window().Post(kSheetRepaintMessage, nullptr);
    } else if (message->id == kSheetRepaintMessage) {
        // The posted repaint is consumed with result 0. The theme message itself is left for the
        // runtime.
        RepaintSheets();
        return 0;
    }
    return std::nullopt;
}

void Dialogs::RepaintSheets() {
    PaintSheet(message_.sheet);
    PaintSheet(textDialog_.sheet);
}

bool Dialogs::messageOpen() const {
    return scene_.At(message_.scrim).visible;
}

bool Dialogs::textDialogOpen() const {
    return scene_.At(textDialog_.scrim).visible;
}

// The message sheet is checked first because it draws above the text dialog. Closing a message
// this way counts as rejecting it.
bool Dialogs::CloseTop() {
    if (messageOpen()) {
        AnswerMessage(false);
    } else if (textDialogOpen()) {
        CloseTextDialog();
    } else {
        return false;
    }
    return true;
}

bool Dialogs::OnActivated(NodeId node) {
    if (node == message_.accept || node == message_.reject) {
        AnswerMessage(node == message_.accept);
    } else if (node == textDialog_.close) {
        CloseTextDialog();
    } else {
        return false;
    }
    return true;
}

bool Dialogs::OnKey(const platform::KeyEvent& key) {
    // Reports the key as used only for an Escape press while a sheet was open.
    return key.down && key.key == platform::Key::Escape && CloseTop();
}

void Dialogs::ShowNextMessage() {
    // Callers either push a message first or check that the queue is not empty, so front() always
    // has a message here.
    PendingMessage next = std::move(messages_.front());
    messages_.pop_front();
    const bool question = next.accept.has_value();
    texts_.Bind(scene_, message_.caption, std::move(next.caption));
    texts_.Bind(scene_, message_.text, std::move(next.text));
    // A plain message shows OK on the accept button and hides the reject button.
    texts_.Bind(scene_, message_.accept, question ? std::move(*next.accept) : ShownText(kOk));
    texts_.Bind(scene_, message_.reject, std::move(next.reject));
    scene_.SetVisible(message_.reject, question);
    answered_ = std::move(next.answered);
    // The focus starts on reject only for a question that asks for it; otherwise it starts on
    // accept.
    const NodeId focus = question && next.rejectByDefault ? message_.reject : message_.accept;
    // When the sheet is already showing, as after an answer with more messages queued, only the
    // focus moves. The focus saved when the sheet first opened stays intact.
    if (messageOpen()) {
        scene_.SetFocus(focus);
    } else {
        Open(message_.scrim, focus, messageRestore_);
    }
    PlaceMessage(ClientArea());
}

void Dialogs::AnswerMessage(bool accepted) {
    // The current handler is taken out first, because ShowNextMessage replaces answered_ with the
    // next message's handler.
    AnswerHandler answered = std::move(answered_);
    answered_ = nullptr;
    if (messages_.empty()) {
        Close(message_.scrim, messageRestore_);
    } else {
        ShowNextMessage();
    }
    // After the sheet is settled, so the handler may show the next message itself.
    if (answered) {
        answered(accepted);
    }
}

void Dialogs::CloseTextDialog() {
    Close(textDialog_.scrim, textRestore_);
}

void Dialogs::Open(NodeId scrim, NodeId focus, std::optional<NodeId>& restore) {
    // Saves the focus for Close and repaints before showing, so a sheet never appears in an older
    // palette.
    restore = scene_.focus();
    RepaintSheets();
    scene_.SetVisible(scrim, true);
    scene_.SetFocus(focus);
}

void Dialogs::Close(NodeId scrim, std::optional<NodeId>& restore) {
    scene_.SetVisible(scrim, false);
    const NodeId previous = restore.value_or(desktop::kNoNode);
    restore.reset();
    // If the saved node cannot take the focus, the fallback below runs.
    if (previous != desktop::kNoNode && scene_.SetFocus(previous)) {
        return;
    }
    // The focus was inside a sheet that is gone, or on nothing: the sheet still open takes it.
    if (textDialogOpen()) {
        scene_.SetFocus(textDialog_.close);
    } else if (messageOpen()) {
        scene_.SetFocus(message_.accept);
    } else {
        scene_.ClearFocus();
    }
}

// Sheets are panels, which have no palette colour of their own: they take the window's
// background from the palette in use when they open.
void Dialogs::PaintSheet(NodeId sheet) {
    desktop::SceneStyle style = scene_.At(sheet).style;
    style.fillColor = runtime_.palette().windowBackground;
    style.cornerRadius = kSheetRadius;
    scene_.SetStyle(sheet, style);
}

SceneRect Dialogs::ClientArea() const {
    return scene_.At(runtime_.root()).bounds;
}

void Dialogs::Place(SceneRect area) {
    PlaceMessage(area);
    PlaceTextDialog(area);
}

void Dialogs::PlaceMessage(SceneRect area) {
    // Example: a 400-pixel-wide window gives min(440, 400-48)=352 for the sheet, and 352-48=304
    // for the text inside it.
    const float width = std::max(0.0f, std::min(kMessageWidth, area.width - 2 * kWindowMargin));
    const float inner = std::max(0.0f, width - 2 * kPadding);
    const float captionHeight = TextHeight(scene_.At(message_.caption), inner);
    // The chrome is everything except the message text: padding, caption, gap and the button row.
    const float chrome = 2 * kPadding + captionHeight + kTitleGap + kButtonsGap + kButtonHeight;
    const float textRoom = std::max(0.0f, area.height - 2 * kWindowMargin - chrome);
    // The text is cut to the room that the chrome and margins leave, so the sheet never grows
    // taller than the window.
    const float textHeight = std::min(TextHeight(scene_.At(message_.text), inner), textRoom);
    const float height = chrome + textHeight;
    const float x = area.x + (area.width - width) / 2;
    // Centred, but never closer than kWindowMargin to the top.
    const float y = area.y + std::max(kWindowMargin, (area.height - height) / 2);

    screens::Place(scene_, message_.scrim, area);
    screens::Place(scene_, message_.sheet, {x, y, width, height});
    screens::Place(scene_, message_.caption, {x + kPadding, y + kPadding, inner, captionHeight});
    screens::Place(scene_, message_.text,
                   {x + kPadding, y + kPadding + captionHeight + kTitleGap, inner, textHeight});
    const float buttonsY = y + height - kPadding - kButtonHeight;
    // Accept sits at the right. Reject goes to its left, narrowed to what remains, so it never
    // crosses the left padding.
    const float acceptWidth = std::min(inner, Width(scene_, message_.accept));
    const float acceptX = x + width - kPadding - acceptWidth;
    screens::Place(scene_, message_.accept, {acceptX, buttonsY, acceptWidth, kButtonHeight});
    const float rejectWidth = std::min(std::max(0.0f, acceptX - kButtonGap - x - kPadding),
                                       Width(scene_, message_.reject));
    screens::Place(scene_, message_.reject,
                   {acceptX - kButtonGap - rejectWidth, buttonsY, rejectWidth, kButtonHeight});
}

void Dialogs::PlaceTextDialog(SceneRect area) {
    const float width = std::max(0.0f, std::min(kTextDialogWidth, area.width - 2 * kWindowMargin));
    const float inner = std::max(0.0f, width - 2 * kPadding);
    const float titleHeight = TextHeight(scene_.At(textDialog_.title), inner);
    const float textWidth = std::max(0.0f, inner - kScrollGutter);
    const float textHeight = TextHeight(scene_.At(textDialog_.text), textWidth);
    const float chrome = 2 * kPadding + titleHeight + kTitleGap + kButtonsGap + kButtonHeight;
    // The natural height is capped by kTextDialogHeight and by the window, but is never less than
    // the chrome, so the title and Close always fit and the text scrolls. Example: chrome 150 and
    // text 900 in a 700-high window give min(600, 652, 1050)=600, leaving 450 for the scroll view.
    const float height = std::max(
        chrome,
        std::min({kTextDialogHeight, area.height - 2 * kWindowMargin, chrome + textHeight}));
    const float x = area.x + (area.width - width) / 2;
    const float y = area.y + std::max(kWindowMargin, (area.height - height) / 2);
    const float scrollY = y + kPadding + titleHeight + kTitleGap;

    screens::Place(scene_, textDialog_.scrim, area);
    screens::Place(scene_, textDialog_.sheet, {x, y, width, height});
    screens::Place(scene_, textDialog_.title, {x + kPadding, y + kPadding, inner, titleHeight});
    screens::Place(scene_, textDialog_.scroll,
                   {x + kPadding, scrollY, inner, std::max(0.0f, height - chrome)});
    // The text is placed at its full height inside the scroll view, and textWidth keeps the gutter
    // clear at the right.
    screens::Place(scene_, textDialog_.text, {x + kPadding, scrollY, textWidth, textHeight});
    // A narrower window leaves less to scroll; the offset stays within the new extent.
    scene_.ScrollBy(textDialog_.scroll, 0, 0);
    const float closeWidth = std::min(inner, Width(scene_, textDialog_.close));
    screens::Place(scene_, textDialog_.close,
                   {x + width - kPadding - closeWidth, y + height - kPadding - kButtonHeight,
                    closeWidth, kButtonHeight});
}

}  // namespace oru::screens
