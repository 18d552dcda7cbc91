#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

// A borderless top-level window that draws its own caption and is painted by presenting BGRA
// frames. Every position and size here is in device pixels of the window's drawing area;
// `Scale` turns device-independent pixels (96 DPI) into them.
namespace oru::platform {

// How a window first appears.
enum class ShowCommand : std::uint8_t { Hidden, Normal, Minimized, Maximized };

struct PixelRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    bool operator==(const PixelRect&) const = default;
};

struct PixelPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;

    bool operator==(const PixelPoint&) const = default;
};

struct WindowOptions {
    // The window class (X11 WM_CLASS) that other programs and tests find the window by.
    std::string className;
    std::string title;
    // Device-independent pixels; scaled by the display's DPI at creation.
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t minimumWidth = 0;
    std::int32_t minimumHeight = 0;
    ShowCommand show = ShowCommand::Normal;
    // An overlay instead of an ordinary window: borderless over exactly this rectangle of the
    // screen (device pixels, width and height ignored), above every other window, out of the
    // taskbar, with a cross-hair pointer, `opacity` where the desktop composites, and the
    // keyboard focus each time it is shown.
    std::optional<PixelRect> overlay;
    float opacity = 1.0f;
};

// What the toolkit says a point of the window is, for the window manager's moves and resizes.
enum class HitZone : std::uint8_t {
    Client,
    Caption,
    ResizeTopLeft,
    ResizeTop,
    ResizeTopRight,
    ResizeRight,
    ResizeBottomRight,
    ResizeBottom,
    ResizeBottomLeft,
    ResizeLeft,
};

// The keys the toolkit acts on; every other key is Other (its scancode still tells which).
enum class Key : std::uint8_t {
    Other,
    Tab,
    Enter,
    Space,
    Escape,
    F10,
    F11,
    Left,
    Right,
    Up,
    Down,
    Home,
    End,
    Backspace,
    Delete,
    A,
    C,
    X,
    V,
    Menu,
};

// Modifier state as input handlers receive it.
namespace modifier {
inline constexpr std::uint32_t kLeftShift = 0x001;
inline constexpr std::uint32_t kRightShift = 0x002;
inline constexpr std::uint32_t kLeftCtrl = 0x004;
inline constexpr std::uint32_t kRightCtrl = 0x008;
inline constexpr std::uint32_t kLeftAlt = 0x010;
inline constexpr std::uint32_t kRightAlt = 0x020;
inline constexpr std::uint32_t kLeftSuper = 0x040;
inline constexpr std::uint32_t kRightSuper = 0x080;
inline constexpr std::uint32_t kNumLock = 0x100;
inline constexpr std::uint32_t kCapsLock = 0x200;

inline constexpr std::uint32_t kShift = kLeftShift | kRightShift;
inline constexpr std::uint32_t kCtrl = kLeftCtrl | kRightCtrl;
inline constexpr std::uint32_t kAlt = kLeftAlt | kRightAlt;
inline constexpr std::uint32_t kSuper = kLeftSuper | kRightSuper;
}  // namespace modifier

enum class MouseButton : std::uint8_t { Left, Middle, Right, Other };

struct PointerMoved {
    float x = 0;
    float y = 0;
};
struct PointerLeft {};
struct ButtonEvent {
    MouseButton button = MouseButton::Left;
    bool down = true;
    // 2 on the second press of a double-click.
    std::int32_t clicks = 1;
    float x = 0;
    float y = 0;
    // The modifier bits (see modifier) held at the press, for shift-click.
    std::uint32_t modifiers = 0;
};
// Wheel notches: positive dy scrolls towards the top, positive dx towards the right.
struct WheelEvent {
    float dx = 0;
    float dy = 0;
    float x = 0;
    float y = 0;
};
// Pointer movement while relative mode is on, in device pixels (raw counts).
struct RelativeMotion {
    float dx = 0;
    float dy = 0;
};
struct KeyEvent {
    Key key = Key::Other;
    bool down = true;
    bool repeat = false;
    // The USB HID usage of the physical key (0 when unknown), for input handlers that forward
    // every key.
    std::uint32_t scancode = 0;
    std::uint32_t modifiers = 0;
};
// Committed text, UTF-8.
struct TextEvent {
    std::string text;
};
// The text being composed by an input method, with its cursor in characters; an empty text
// ends the composition.
struct CompositionEvent {
    std::string text;
    std::int32_t cursor = 0;
};
struct Resized {
    std::int32_t width = 0;
    std::int32_t height = 0;
};
struct Exposed {};
struct FocusChanged {
    bool focused = false;
};
// The window moved to another display or the display's settings changed: re-read the scale.
struct DisplayChanged {};
struct CloseRequested {};
// The window was minimized (iconified) by the user or the window manager.
struct Minimized {};

// Base of what another thread hands the window's thread through Post.
class MessagePayload {
  public:
    virtual ~MessagePayload() = default;
};
struct UserMessage {
    std::uint32_t id = 0;
    std::unique_ptr<MessagePayload> payload;
};

using WindowEvent =
    std::variant<PointerMoved, PointerLeft, ButtonEvent, WheelEvent, RelativeMotion, KeyEvent,
                 TextEvent, CompositionEvent, Resized, Exposed, FocusChanged, DisplayChanged,
                 CloseRequested, Minimized, UserMessage>;

struct PixelSize {
    std::int32_t width = 0;
    std::int32_t height = 0;

    bool operator==(const PixelSize&) const = default;
};

// Belongs to the thread that created it (the main thread), except Post.
class Window {
  public:
    // Throws std::runtime_error when the window system or the window cannot be had.
    static std::unique_ptr<Window> Create(const WindowOptions& options);

    virtual ~Window() = default;

    virtual void Show() = 0;
    virtual void Hide() = 0;
    virtual void Raise() = 0;
    virtual void Minimize() = 0;
    virtual void Maximize() = 0;
    // Back from minimized or maximized.
    virtual void Restore() = 0;
    virtual bool IsVisible() const = 0;
    virtual bool IsMinimized() const = 0;
    virtual bool IsMaximized() const = 0;

    // Borderless full screen on the window's display. The placement before is kept and comes
    // back when full screen ends.
    virtual void SetFullScreen(bool fullScreen) = 0;
    virtual bool IsFullScreen() const = 0;

    virtual void SetTitle(std::string_view title) = 0;
    virtual const std::string& className() const = 0;
    virtual const std::string& title() const = 0;

    // Asked for every pointer position the window manager wants to classify (a press that
    // may start a move or a resize). Points are in device pixels.
    virtual void SetHitTest(std::function<HitZone(float x, float y)> hitTest) = 0;

    // Device pixels per device-independent pixel.
    virtual float Scale() const = 0;
    // The drawing area in device pixels.
    virtual PixelSize Size() const = 0;
    // Where the drawing area's top-left corner is on the screen, in device pixels.
    virtual PixelPoint ScreenPosition() const = 0;

    // Shows a BGRA frame (premultiplied, 4 bytes a pixel) covering the whole drawing area.
    virtual void Present(std::span<const std::uint8_t> pixels, std::int32_t width,
                         std::int32_t height, std::int32_t stride) = 0;

    // Text input and input-method composition, with the candidate window at `caret`.
    virtual void StartTextInput(PixelRect caret) = 0;
    virtual void StopTextInput() = 0;

    // Hides the pointer and reports RelativeMotion instead of positions.
    virtual void SetRelativeMouse(bool relative) = 0;

    // UTF-8; std::nullopt when the clipboard holds no text.
    virtual std::optional<std::string> ClipboardText() const = 0;
    virtual bool SetClipboardText(std::string_view text) = 0;

    // Any thread. The payload arrives as a UserMessage from WaitEvent. False when the
    // message could not be queued; the payload is then destroyed here, on the sender's thread.
    virtual bool Post(std::uint32_t id, std::unique_ptr<MessagePayload> payload) = 0;

    // The next event of this window, waiting at most `timeout` (0: only what is queued).
    virtual std::optional<WindowEvent> WaitEvent(std::chrono::milliseconds timeout) = 0;

    // The handle value of the window object and the window system's id of the window, for
    // diagnostics and tests that find the window from outside.
    virtual std::uint64_t HandleValue() const = 0;
    virtual std::uint64_t NativeId() const = 0;
};

enum class ColorScheme : std::uint8_t { Light, Dark };

// The desktop's preferred colour scheme (freedesktop appearance "color-scheme"); Light when
// the desktop does not say.
ColorScheme DesktopColorScheme();

// The answer of the settings portal's Read of "color-scheme", as `gdbus call` prints it:
//   (<<uint32 1>>,)
// 1 prefers dark, 2 light, 0 has no preference. std::nullopt for anything else.
std::optional<ColorScheme> ParseColorSchemeReply(std::string_view reply);

}  // namespace oru::platform
