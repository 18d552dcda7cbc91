#pragma once

#include <string>
#include <utility>
#include <vector>

#include "desktop/Scene.h"

namespace oru::screens {

// What a node shows: a text key, looked up again in the current language whenever the screen
// re-applies its texts, or a text that stays as it is (a receiver's name, a status the
// application composed).
class ShownText {
  public:
    static ShownText Key(std::string key) { return ShownText(std::move(key), {}); }
    static ShownText Literal(std::string text) { return ShownText({}, std::move(text)); }

    // A plain text is shown as it stands.
    ShownText(std::string text) : literal_(std::move(text)) {}
    ShownText(const char* text) : literal_(text) {}

    bool keyed() const { return !key_.empty(); }
    const std::string& key() const { return key_; }
    // The text in the current language.
    std::string Resolve() const;

  private:
    ShownText(std::string key, std::string literal)
        : key_(std::move(key)), literal_(std::move(literal)) {}

    std::string key_;
    std::string literal_;
};

// Where a bound text goes: the node's own text, or the name assistive technology reads.
enum class TextTarget { Text, Label };

// The texts of one screen's nodes, so a language switch can show every one of them again.
class TextBindings {
  public:
    // Shows `text` on the node now and remembers it (replacing what that node and target had).
    void Bind(desktop::Scene& scene, desktop::NodeId node, ShownText text,
              TextTarget target = TextTarget::Text);
    // Every bound text again, in the current language.
    void ApplyAll(desktop::Scene& scene) const;

  private:
    struct Binding {
        desktop::NodeId node;
        TextTarget target;
        ShownText text;
    };
    static void Show(desktop::Scene& scene, const Binding& binding);

    std::vector<Binding> bindings_;
};

}  // namespace oru::screens
