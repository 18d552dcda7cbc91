#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include "desktop/Scene.h"
#include "platform/Window.h"

// The building blocks every screen of the Host is made of, so the main window, its dialogs and
// the secondary windows share one type scale and one set of button looks.
//
// Colours: nodes keep the palette's colours (kPaletteColor) wherever the renderer has a palette
// colour for their kind, so a theme change repaints them without the screen's help. Panels have
// none for their fill: cards are outlined, not filled.
namespace oru::screens {

using desktop::NodeId;
using desktop::SceneRect;

// The renderer's button looks.
inline constexpr std::int32_t kPrimaryLook = 0;
inline constexpr std::int32_t kSecondaryLook = 1;
inline constexpr std::int32_t kQuietLook = 2;

// Keypad alignments the screens use (see desktop::kAlignCenter).
inline constexpr std::int32_t kAlignLeft = 4;
inline constexpr std::int32_t kAlignTopLeft = 7;

inline constexpr float kCardRadius = 12.0f;
// The accent is the same blue in both palettes, so it may be given as a colour.
inline constexpr std::uint32_t kAccentColor = 0xFF77CAFF;

enum class TextRole {
    Title,     // the window's name in its header
    Tagline,   // the line under the title
    Heading,   // a card's heading
    Emphasis,  // a line that stands out inside a card
    Body,      // ordinary text, wrapped
    Note,      // smaller explanatory text, wrapped
};

desktop::SceneStyle TextStyle(TextRole role);
// A button of `look`; with an icon its text sits left, after the icon.
desktop::SceneStyle ButtonStyle(std::int32_t look, bool withIcon);

NodeId AddText(desktop::Scene& scene, NodeId parent, TextRole role);
NodeId AddButton(desktop::Scene& scene, NodeId parent, std::int32_t look,
                 std::string_view icon = {});
// An outlined, rounded panel that groups a part of a screen.
NodeId AddCard(desktop::Scene& scene, NodeId parent);
// A thin line in the palette's border colour, to be placed 1 px high.
NodeId AddRule(desktop::Scene& scene, NodeId parent);
// A panel showing only a glyph (decoration beside a text).
NodeId AddGlyph(desktop::Scene& scene, NodeId parent, std::string_view icon);

// The width at which a button shows its whole text (and icon).
float ButtonWidth(const desktop::SceneNode& button);
// The height a text node needs to show its whole text when it is `width` wide.
float TextHeight(const desktop::SceneNode& text, float width);
// The width of a text node's text on one line.
float TextWidth(const desktop::SceneNode& text);

// Scrolls `view` (a ScrollView) as little as needed for `node`, somewhere inside it, to show
// with `margin` around it.
void ScrollWithin(desktop::Scene& scene, NodeId view, NodeId node, float margin);
// Tab and Shift+Tab: the next control in drawing order, like Scene::NextFocus, passing over
// scrolling views, which show no focus and take no keys. Returns the node focused, 0 for none.
NodeId MoveFocus(desktop::Scene& scene, bool forward);
// A Tab or Shift+Tab press (not with Ctrl or Alt), which MoveFocus answers.
bool IsTab(const platform::KeyEvent& key);

// Buttons `height` high side by side from (x, y) at their own widths (at least `minimumWidth`)
// when they fit `width`, else one under another at the full width. Returns the height taken.
float PlaceButtonRow(desktop::Scene& scene, std::span<const NodeId> buttons, float x, float y,
                     float width, float height, float minimumWidth);

// A place for a node that the layout code fills in: moves the node only when it really moved,
// so an unchanged layout does not mark the scene dirty.
void Place(desktop::Scene& scene, NodeId node, SceneRect bounds);

// Puts `handler` in front of whatever a scene callback slot holds and puts the old holder back
// when destroyed. The handler returns true when the call was its own; the old holder gets every
// other call. Holders are destroyed in the reverse order of their installation.
template <class... Args>
class ChainedSlot {
  public:
    using Slot = std::function<void(Args...)>;
    using Handler = std::function<bool(Args...)>;

    ChainedSlot(Slot& slot, Handler handler)
        : slot_(slot), previous_(std::move(slot)), handler_(std::move(handler)) {
        slot_ = [this](Args... args) {
            if (!handler_(args...) && previous_) {
                previous_(args...);
            }
        };
    }
    ~ChainedSlot() { slot_ = std::move(previous_); }
    ChainedSlot(const ChainedSlot&) = delete;
    ChainedSlot& operator=(const ChainedSlot&) = delete;

  private:
    Slot& slot_;
    Slot previous_;
    Handler handler_;
};

}  // namespace oru::screens
