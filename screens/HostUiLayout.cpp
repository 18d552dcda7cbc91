// Where everything of the main window goes, for any client area from the smallest window
// (760 x 560) up. Header and footer stay put; the body between them holds two columns of cards
// and scrolls when they are taller than the room left. Texts get the height they measure at
// their width, and buttons the width of their labels, so a longer language moves things
// instead of clipping them.
#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "screens/HostUi.h"

namespace oru::screens {
namespace {

constexpr float kMargin = 24.0f;
constexpr float kColumnGap = 16.0f;
constexpr float kCardGap = 14.0f;
constexpr float kPad = 16.0f;
constexpr float kRowGap = 10.0f;
constexpr float kTightGap = 6.0f;
// Between the parts of a card that are not one row.
constexpr float kSectionGap = 12.0f;
// Room above the first cards (their outline) and below the last ones.
constexpr float kBodyInset = 2.0f;
constexpr float kBodyEnd = 8.0f;
// The left column holds the wider controls (address field, source choice).
constexpr float kLeftShare = 0.57f;

constexpr float kHeaderHeight = 90.0f;
constexpr float kLogoTop = 22.0f;
constexpr float kLogoSize = 52.0f;
constexpr float kLogoGap = 14.0f;
constexpr float kTitleHeight = 30.0f;
constexpr float kTaglineHeight = 20.0f;
constexpr float kFooterHeight = 58.0f;
constexpr float kFooterButtonHeight = 34.0f;
// The language list, opening upwards from its button in the footer.
constexpr float kListGap = 6.0f;
constexpr float kListPad = 6.0f;
constexpr float kEntryHeight = 34.0f;
constexpr float kEntryGap = 2.0f;

constexpr float kButtonHeight = 36.0f;
constexpr float kFieldHeight = 38.0f;
constexpr float kActionHeight = 42.0f;
constexpr float kMinimumButtonWidth = 112.0f;
constexpr float kListHeight = 3 * 28.0f + 2 * 2.0f + 2 * 4.0f;
constexpr float kCodeBoxWidth = 38.0f;
constexpr float kCodeBoxHeight = 40.0f;
constexpr float kCodeBoxGap = 8.0f;
constexpr float kEncoderWidth = 100.0f;
constexpr float kEncoderHeight = 30.0f;
constexpr float kGlyphSize = 18.0f;
constexpr float kGlyphGap = 8.0f;
constexpr float kCompanionHeight = 64.0f;
constexpr float kWordmarkWidth = 96.0f;
constexpr float kWordmarkHeight = 26.0f;

// One card being filled from the top down.
struct Card {
    float x;
    float y;
    float width;
    float cursor;

    Card(float left, float top, float cardWidth)
        : x(left), y(top), width(cardWidth), cursor(top + kPad) {}

    float left() const { return x + kPad; }
    float inner() const { return std::max(0.0f, width - 2 * kPad); }
    float height() const { return cursor + kPad - y; }
};

}  // namespace

void HostUi::Place(SceneRect area) {
    auto node = [this](int id) { return NodeOf(id); };
    auto part = [this](HostUiPart p) { return NodeOf(p); };
    auto place = [this](NodeId n, SceneRect r) {
        screens::Place(scene_, n, {r.x, r.y, std::max(0.0f, r.width), std::max(0.0f, r.height)});
    };
    auto textHeight = [this](NodeId n, float width) {
        return TextHeight(scene_.At(n), std::max(1.0f, width));
    };
    auto buttonWidth = [this](NodeId n, float most) {
        return std::min(most, std::max(kMinimumButtonWidth, ButtonWidth(scene_.At(n))));
    };
    auto buttonRow = [this](std::initializer_list<NodeId> buttons, float x, float y, float width,
                            float height) {
        return PlaceButtonRow(scene_, buttons, x, y, width, height, kMinimumButtonWidth);
    };
    // A glyph before a text that may wrap. Returns the height taken.
    auto glyphLine = [&](NodeId glyph, NodeId text, float x, float y, float width) {
        const float textWidth = width - kGlyphSize - kGlyphGap;
        const float h = std::max(kGlyphSize, textHeight(text, textWidth));
        place(glyph, {x, y + 1, kGlyphSize, kGlyphSize});
        place(text, {x + kGlyphSize + kGlyphGap, y, textWidth, h});
        return h;
    };
    const float width = area.width;

    // Header: logo, title and tagline on the left; the settings button left of the caption
    // buttons.
    place(header_, {area.x, area.y, width, kHeaderHeight});
    const float advancedWidth = buttonWidth(node(command::kAdvancedSettings), width / 3);
    const float advancedX = width - kMargin - advancedWidth;
    // Level with the logo's foot, under the caption buttons.
    place(node(command::kAdvancedSettings),
          {advancedX, kLogoTop + kLogoSize - kButtonHeight, advancedWidth, kButtonHeight});
    place(part(HostUiPart::Logo), {kMargin, kLogoTop, kLogoSize, kLogoSize});
    const float titleX = kMargin + kLogoSize + kLogoGap;
    const float titleWidth = advancedX - kLogoGap - titleX;
    place(part(HostUiPart::Title), {titleX, kLogoTop + 1, titleWidth, kTitleHeight});
    place(node(command::kTagline),
          {titleX, kLogoTop + 1 + kTitleHeight, titleWidth, kTaglineHeight});

    // Footer: the other windows on the left, the language on the right.
    const float footerY = area.height - kFooterHeight;
    const float footerButtonY = footerY + (kFooterHeight - kFooterButtonHeight) / 2;
    place(footer_, {area.x, footerY, width, kFooterHeight});
    float footerX = kMargin;
    for (const int id : {command::kAbout, command::kHelp, command::kCamera}) {
        const float w = ButtonWidth(scene_.At(node(id)));
        place(node(id), {footerX, footerButtonY, w, kFooterButtonHeight});
        footerX += w + kTightGap;
    }
    const NodeId language = part(HostUiPart::Language);
    const float languageWidth = ButtonWidth(scene_.At(language));
    const SceneRect languageButton{std::max(footerX, width - kMargin - languageWidth),
                                   footerButtonY, languageWidth, kFooterButtonHeight};
    place(language, languageButton);
    PlaceLanguageList(languageButton);

    // Body.
    place(body_, {area.x, kHeaderHeight, width, std::max(0.0f, footerY - kHeaderHeight)});
    const float columns = std::max(0.0f, width - 2 * kMargin - kColumnGap);
    const float leftWidth = std::floor(columns * kLeftShare);
    const float rightWidth = columns - leftWidth;
    const float leftX = kMargin;
    const float rightX = kMargin + leftWidth + kColumnGap;

    // Destination: heading and search, the address field and manual entry, the saved
    // receivers, the connection code.
    const float top = kHeaderHeight + kBodyInset;
    Card destination(leftX, top, leftWidth);
    {
        Card& c = destination;
        const float side = std::min(
            c.inner() / 2, std::max(buttonWidth(node(command::kFindReceivers), c.inner()),
                                    buttonWidth(node(command::kManualAddress), c.inner())));
        const float main = c.inner() - side - kRowGap;
        const NodeId heading = node(command::kDestinationHeading);
        const float headingHeight = textHeight(heading, main);
        const float row = std::max(kButtonHeight, headingHeight);
        place(heading, {c.left(), c.cursor + (row - headingHeight) / 2, main, headingHeight});
        place(
            node(command::kFindReceivers),
            {c.left() + main + kRowGap, c.cursor + (row - kButtonHeight) / 2, side, kButtonHeight});
        c.cursor += row + kRowGap;
        place(receivers_->field(), {c.left(), c.cursor, main, kFieldHeight});
        place(node(command::kManualAddress),
              {c.left() + main + kRowGap, c.cursor + 1, side, kButtonHeight});
        c.cursor += kFieldHeight + kRowGap;
        receivers_->PlaceList({c.left(), c.cursor, c.inner(), kListHeight});
        c.cursor += kListHeight + kSectionGap;

        const float boxes = ConnectionCode::kBoxes * (kCodeBoxWidth + kCodeBoxGap) - kCodeBoxGap;
        const NodeId label = code_->label();
        const float labelWidth = TextWidth(scene_.At(label));
        float boxX = c.left() + labelWidth + kPad;
        if (boxX + boxes > c.left() + c.inner()) {
            // Too narrow for both: the label over the boxes.
            const float h = textHeight(label, c.inner());
            place(label, {c.left(), c.cursor, c.inner(), h});
            c.cursor += h + kTightGap;
            boxX = c.left();
        } else {
            place(label, {c.left(), c.cursor, labelWidth, kCodeBoxHeight});
        }
        for (int i = 0; i < ConnectionCode::kBoxes; ++i) {
            place(code_->box(i), {boxX + static_cast<float>(i) * (kCodeBoxWidth + kCodeBoxGap),
                                  c.cursor, kCodeBoxWidth, kCodeBoxHeight});
        }
        c.cursor += kCodeBoxHeight;
        place(cards_.destination, {c.x, c.y, c.width, c.height()});
    }

    // Source: the choice, refresh and area, the note on quality.
    Card source(leftX, destination.y + destination.height() + kCardGap, leftWidth);
    {
        Card& c = source;
        const NodeId heading = node(command::kSourceHeading);
        const float headingHeight = textHeight(heading, c.inner());
        place(heading, {c.left(), c.cursor, c.inner(), headingHeight});
        c.cursor += headingHeight + kRowGap;
        place(node(command::kSource), {c.left(), c.cursor, c.inner(), kFieldHeight});
        c.cursor += kFieldHeight + kRowGap;
        c.cursor += buttonRow({node(command::kRefreshSources), node(command::kSelectArea)},
                              c.left(), c.cursor, c.inner(), kButtonHeight);
        c.cursor += kSectionGap;
        const NodeId note = node(command::kQualityNote);
        const float noteHeight = textHeight(note, c.inner());
        place(note, {c.left(), c.cursor, c.inner(), noteHeight});
        c.cursor += noteHeight;
        place(cards_.source, {c.x, c.y, c.width, c.height()});
    }

    // Actions: start and stop, and the status line under them.
    Card actions(leftX, source.y + source.height() + kCardGap, leftWidth);
    {
        Card& c = actions;
        c.cursor += buttonRow({node(command::kStart), node(command::kStop)}, c.left(), c.cursor,
                              c.inner(), kActionHeight);
        c.cursor += kSectionGap;
        const NodeId status = node(command::kStatus);
        const float statusHeight = textHeight(status, c.inner());
        place(status, {c.left(), c.cursor, c.inner(), statusHeight});
        c.cursor += statusHeight;
        place(cards_.actions, {c.x, c.y, c.width, c.height()});
    }

    // Readiness: heading with the encoder's badge, the Host's state, gamepad support.
    Card readiness(rightX, top, rightWidth);
    {
        Card& c = readiness;
        const float main = c.inner() - kEncoderWidth - kRowGap;
        const NodeId heading = node(command::kReadinessHeading);
        const float headingHeight = textHeight(heading, main);
        const float row = std::max(kEncoderHeight, headingHeight);
        place(heading, {c.left(), c.cursor + (row - headingHeight) / 2, main, headingHeight});
        place(part(HostUiPart::EncoderLogo),
              {c.left() + c.inner() - kEncoderWidth, c.cursor + (row - kEncoderHeight) / 2,
               kEncoderWidth, kEncoderHeight});
        c.cursor += row + kRowGap;
        c.cursor +=
            glyphLine(hostStateGlyph_, node(command::kHostState), c.left(), c.cursor, c.inner());
        c.cursor += kTightGap;
        if (const NodeId badge = part(HostUiPart::StreamBadge); scene_.At(badge).visible) {
            const float badgeHeight = textHeight(badge, c.inner());
            place(badge, {c.left(), c.cursor, c.inner(), badgeHeight});
            c.cursor += badgeHeight + kTightGap;
        }
        const NodeId gamepad = part(HostUiPart::GamepadState);
        const float gamepadHeight = textHeight(gamepad, c.inner());
        place(gamepad, {c.left(), c.cursor, c.inner(), gamepadHeight});
        c.cursor += gamepadHeight + kRowGap;
        c.cursor +=
            buttonRow({node(command::kGamepadSetup)}, c.left(), c.cursor, c.inner(), kButtonHeight);
        place(cards_.readiness, {c.x, c.y, c.width, c.height()});
    }

    // Audio: the PC device streamed and its settings.
    Card audio(rightX, readiness.y + readiness.height() + kCardGap, rightWidth);
    {
        Card& c = audio;
        const NodeId heading = node(command::kAudioHeading);
        const float headingHeight = textHeight(heading, c.inner());
        place(heading, {c.left(), c.cursor, c.inner(), headingHeight});
        c.cursor += headingHeight + kRowGap;
        c.cursor +=
            glyphLine(audioGlyph_, part(HostUiPart::AudioDevice), c.left(), c.cursor, c.inner());
        c.cursor += kRowGap;
        c.cursor += buttonRow({node(command::kAudioSettings)}, c.left(), c.cursor, c.inner(),
                              kButtonHeight);
        place(cards_.audio, {c.x, c.y, c.width, c.height()});
    }

    // Help: what diagnostics are for, and the way there.
    Card help(rightX, audio.y + audio.height() + kCardGap, rightWidth);
    {
        Card& c = help;
        const NodeId title = node(command::kHelpTitle);
        const float titleHeight = textHeight(title, c.inner());
        place(title, {c.left(), c.cursor, c.inner(), titleHeight});
        c.cursor += titleHeight + kTightGap;
        const NodeId hint = node(command::kHelpHint);
        const float hintHeight = textHeight(hint, c.inner());
        place(hint, {c.left(), c.cursor, c.inner(), hintHeight});
        c.cursor += hintHeight + kRowGap;
        c.cursor +=
            buttonRow({node(command::kDiagnostics)}, c.left(), c.cursor, c.inner(), kButtonHeight);
        place(cards_.help, {c.x, c.y, c.width, c.height()});
    }

    // The companion program: one wide button with its name and the Android wordmark.
    const float companionY = help.y + help.height() + kCardGap;
    place(node(command::kPadlink), {rightX, companionY, rightWidth, kCompanionHeight});
    place(part(HostUiPart::Wordmark),
          {rightX + rightWidth - kPad - kWordmarkWidth,
           companionY + (kCompanionHeight - kWordmarkHeight) / 2, kWordmarkWidth, kWordmarkHeight});

    // The scrolled extent ends a little below the taller column. While the body scrolls, a
    // line at each of its edges shows where the content runs on.
    const float end =
        std::max(actions.y + actions.height(), companionY + kCompanionHeight) + kBodyEnd;
    place(bodyEnd_, {kMargin, end, 0, 0});
    scene_.ScrollBy(body_, 0, 0);
    const bool scrolls = end > footerY;
    scene_.SetVisible(headerRule_, scrolls);
    scene_.SetVisible(footerRule_, scrolls);
    place(headerRule_, {area.x, kHeaderHeight - 1, width, 1});
    place(footerRule_, {area.x, footerY, width, 1});
}

// Above its button, their right edges in line, as wide as its widest entry needs.
void HostUi::PlaceLanguageList(SceneRect button) {
    float entryWidth = button.width - 2 * kListPad;
    for (const NodeId entry : languageEntries_) {
        entryWidth = std::max(entryWidth, ButtonWidth(scene_.At(entry)));
    }
    const float count = static_cast<float>(languageEntries_.size());
    const float width = entryWidth + 2 * kListPad;
    const float height = count * kEntryHeight + (count - 1) * kEntryGap + 2 * kListPad;
    const float x = std::max(kMargin, button.x + button.width - width);
    const float y = std::max(0.0f, button.y - kListGap - height);
    screens::Place(scene_, languageList_, {x, y, width, height});
    float entryY = y + kListPad;
    for (const NodeId entry : languageEntries_) {
        screens::Place(scene_, entry, {x + kListPad, entryY, entryWidth, kEntryHeight});
        entryY += kEntryHeight + kEntryGap;
    }
}

}  // namespace oru::screens
