#pragma once

#include <functional>
#include <memory>

#include "platform/Window.h"

namespace oru::platform {

// Follows the desktop's colour-scheme setting while it lives: `changed` is called, on the
// watcher's own thread, with every new scheme the desktop announces. Without a session bus
// it watches nothing. Stopping (destruction) waits for the thread.
class ColorSchemeWatcher {
  public:
    explicit ColorSchemeWatcher(std::function<void(ColorScheme)> changed);
    ~ColorSchemeWatcher();
    ColorSchemeWatcher(const ColorSchemeWatcher&) = delete;
    ColorSchemeWatcher& operator=(const ColorSchemeWatcher&) = delete;

    // Whether it is connected and listening.
    bool watching() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The colour scheme carried by a "SettingChanged" signal of the settings portal, whose body
// is (namespace, key, value): ("org.freedesktop.appearance", "color-scheme", <uint32 1>).
// std::nullopt for any other setting or value.
std::optional<ColorScheme> ColorSchemeOfSetting(std::string_view settingNamespace,
                                                std::string_view key, std::uint32_t value);

}  // namespace oru::platform
