#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/Scene.h"
#include "platform/Window.h"
#include "screens/ScreenParts.h"
#include "screens/ShownText.h"

// The receiver's connection code, typed into four boxes of one character each. A whole code
// typed or pasted into any box spreads over all four; characters outside the code alphabet
// never stay in a box.
namespace oru::screens {

class ConnectionCode {
  public:
    static constexpr int kBoxes = 4;
    // A box takes at most this many characters at a time (a pasted code, or a character typed
    // after the one already there) before it is spread over the boxes.
    static constexpr std::size_t kBoxLimit = 4;

    // The label and the four boxes, under `parent`; the caller places them.
    ConnectionCode(desktop::Scene& scene, NodeId parent, TextBindings& texts);

    NodeId label() const { return label_; }
    NodeId box(int index) const { return boxes_[static_cast<std::size_t>(index)]; }
    // Which box `node` is, if it is one.
    std::optional<int> IndexOf(NodeId node) const;

    // The four boxes' characters joined, or "" unless every box holds exactly one character.
    std::string Read() const;
    // A code of exactly four characters (after normalizing) fills the boxes; anything else
    // clears all four.
    void Set(std::string_view code);
    // The user changed box `index`: normalize it and spread what is left, then move the focus
    // to the box after the last one filled.
    void OnBoxChanged(int index);
    // Keeps a box the user is editing within kBoxLimit characters.
    void LimitBox(int index);
    // Backspace in an empty box goes back and deletes there; Left at the start and Right at
    // the end of a box cross to the neighbour. True when the key was used so.
    bool HandleKey(const platform::KeyEvent& key);
    // The boxes' accessible names ("Connection code 1 / 4" ...) in the current language; the
    // label's text is bound in the screen's `texts`.
    void ApplyTexts();

  private:
    desktop::Scene& scene_;
    NodeId label_ = desktop::kNoNode;
    std::array<NodeId, kBoxes> boxes_{};
};

}  // namespace oru::screens
