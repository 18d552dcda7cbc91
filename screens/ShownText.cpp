/*
 * Turns a ShownText into a string and keeps one binding per node and target so a screen can push
 * all its texts to the scene again. Bind stores or replaces a binding and shows it at once;
 * ApplyAll resolves every stored binding again, so keyed texts follow the current language while
 * literal ones stay as they are.
 */
#include "screens/ShownText.h"

#include <algorithm>

#include "app/Text.h"

namespace oru::screens {

std::string ShownText::Resolve() const {
    return keyed() ? std::string(Text(key_)) : literal_;
}

void TextBindings::Bind(desktop::Scene& scene, desktop::NodeId node, ShownText text,
                        TextTarget target) {
    // A node's own text and its accessible label are separate bindings; binding the same pair
    // again replaces the stored text instead of adding a second row.
    const auto same = [&](const Binding& b) { return b.node == node && b.target == target; };
    auto it = std::find_if(bindings_.begin(), bindings_.end(), same);
    if (it == bindings_.end()) {
        it = bindings_.insert(bindings_.end(), Binding{node, target, std::move(text)});
    } else {
        it->text = std::move(text);
    }
    Show(scene, *it);
}

void TextBindings::ApplyAll(desktop::Scene& scene) const {
    for (const Binding& binding : bindings_) {
        Show(scene, binding);
    }
}

void TextBindings::Show(desktop::Scene& scene, const Binding& binding) {
    std::string text = binding.text.Resolve();
    if (binding.target == TextTarget::Label) {
        scene.SetAccessibleLabel(binding.node, std::move(text));
    } else {
        scene.SetText(binding.node, text);
    }
}

}  // namespace oru::screens
