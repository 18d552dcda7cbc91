#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace oru::platform {

// One line of the icon's menu.
struct TrayMenuItem {
    std::int32_t id = 0;     // the command reported when it is clicked; positive, unique
    std::string label;       // UTF-8, shown as is: an underscore is no mnemonic mark
    bool separator = false;  // a separator line; id and label are not used
    bool checkable = false;  // shows a check mark when `checked`
    bool checked = false;
    bool enabled = true;

    bool operator==(const TrayMenuItem&) const = default;
};

// One size of the icon's picture; one whose pixels do not fill it is left out.
struct TrayIconImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> argb;  // width * height pixels, ARGB32 in network byte order

    bool operator==(const TrayIconImage&) const = default;
};

struct TrayIconOptions {
    std::string id;       // stable name of the program's icon, e.g. "oru-stream-host"
    std::string title;    // the program's name as the desktop lists it
    std::string tooltip;  // shown when the pointer rests on the icon
    std::vector<TrayIconImage> images;
    std::vector<TrayMenuItem> menu;
};

// Called on the icon's own thread, never on the one that created it: the owner hands them on
// to its main thread. They may call SetMenu and SetTooltip, but not destroy the icon, whose
// destruction waits for that thread.
struct TrayIconEvents {
    std::function<void()> activated;                // the primary click on the icon
    std::function<void(std::int32_t id)> menuItem;  // a click on the menu item `id`
    std::function<void()> menuOpening;              // the menu is about to be shown
};

// The program's icon in the desktop's notification area, with its menu, for as long as the
// object lives. Desktop processes can call it at any time; it serves them on a thread of its
// own.
class TrayIcon {
  public:
    // nullptr when the session has no notification area to show it: no session bus, or
    // nothing accepted the icon within about two seconds. Later restarts of the notification
    // area are followed. Throws std::invalid_argument when a menu item's id is not positive
    // or repeats an earlier one.
    static std::unique_ptr<TrayIcon> Create(TrayIconOptions options, TrayIconEvents events);

    // Takes the icon away and waits for its thread.
    virtual ~TrayIcon() = default;
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // From any thread. The desktop is told only when something changed. SetMenu throws
    // std::invalid_argument as Create does and then keeps the old menu.
    virtual void SetMenu(std::vector<TrayMenuItem> menu) = 0;
    virtual void SetTooltip(std::string tooltip) = 0;

  protected:
    TrayIcon() = default;
};

}  // namespace oru::platform
