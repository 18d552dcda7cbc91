/*
 * Implements the platform Window on SDL2. Each SdlWindow owns an SDL window and a software
 * renderer, presents CPU-drawn ARGB frames through a streaming texture, and turns SDL events into
 * WindowEvents queued in its own pending_ deque. All windows share SDL's single event queue.
 * WaitEvent pulls from it and routes each event by window id through the Windows() map to the
 * owning window's Translate, returning only what is queued for itself. Post carries a heap payload
 * inside one registered user event type; ownership passes to the window that translates it, or the
 * payload is deleted once its window no longer exists. The desktop color scheme is read separately
 * by running gdbus against the settings portal.
 */
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string_view>

#include "platform/Process.h"
#include "platform/Window.h"
#include "platform/posix/SessionBus.h"

namespace oru::platform {
namespace {

// DPI that counts as scale 1; a display reporting 144 DPI gives 1.5 before rounding.
constexpr float kReferenceDpi = 96.0f;
// Monitors report their DPI from the physical size X11 was told, which is rarely exact
// (Xvfb says 100 for 96): round to the steps a user would pick, and never below 100 %.
constexpr float kScaleStep = 0.25f;
constexpr float kMinimumScale = 1.0f;
// Presses on the caption reach us only as hit-test notifications; two of them within this
// time and distance make a double-click, as the system's default would.
constexpr Uint32 kDoubleClickMs = 500;
// Checked separately on x and y in device pixels, so a second press up to 4 pixels off on each
// axis still counts.
constexpr float kDoubleClickDistance = 4.0f;
// Upper bound on the whole gdbus run in DesktopColorScheme; gdbus itself is told to give up after
// one second.
constexpr auto kColorSchemeTimeout = std::chrono::milliseconds(1500);

// A non-finite ratio falls back to 1 instead of flowing into window sizes.
float RoundScale(float scale) {
    if (!std::isfinite(scale)) {
        return kMinimumScale;
    }
    // Nearest quarter, halves away from zero: 120/96 = 1.25 stays, 108/96 = 1.125 gives 4.5 steps,
    // which rounds to 5 and so 1.25, and 0.8 is clamped up to 1.
    return std::max(kMinimumScale, std::round(scale / kScaleStep) * kScaleStep);
}

// Windowed geometry saved on entering full screen, in SDL window coordinates, so that leaving it
// can put the window back; when maximized is set it takes the place of size and position.
struct Placement {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool maximized = false;
};

// Searched linearly by KeyOf. Several SDL codes may share one key (both Enter keys, both menu
// keys), and any code not listed becomes Key::Other.
constexpr std::pair<SDL_Keycode, Key> kKeys[] = {
    {SDLK_TAB, Key::Tab},
    {SDLK_RETURN, Key::Enter},
    {SDLK_KP_ENTER, Key::Enter},
    {SDLK_SPACE, Key::Space},
    {SDLK_ESCAPE, Key::Escape},
    {SDLK_F10, Key::F10},
    {SDLK_F11, Key::F11},
    {SDLK_LEFT, Key::Left},
    {SDLK_RIGHT, Key::Right},
    {SDLK_UP, Key::Up},
    {SDLK_DOWN, Key::Down},
    {SDLK_HOME, Key::Home},
    {SDLK_END, Key::End},
    {SDLK_BACKSPACE, Key::Backspace},
    {SDLK_DELETE, Key::Delete},
    {SDLK_a, Key::A},
    {SDLK_c, Key::C},
    {SDLK_x, Key::X},
    {SDLK_v, Key::V},
    {SDLK_APPLICATION, Key::Menu},
    {SDLK_MENU, Key::Menu},
};

// ModifiersOf ORs together the toolkit bit of every entry whose SDL bit is set, so left and right
// keys stay distinct.
constexpr std::pair<Uint16, std::uint32_t> kModifiers[] = {
    {KMOD_LSHIFT, modifier::kLeftShift}, {KMOD_RSHIFT, modifier::kRightShift},
    {KMOD_LCTRL, modifier::kLeftCtrl},   {KMOD_RCTRL, modifier::kRightCtrl},
    {KMOD_LALT, modifier::kLeftAlt},     {KMOD_RALT, modifier::kRightAlt},
    {KMOD_LGUI, modifier::kLeftSuper},   {KMOD_RGUI, modifier::kRightSuper},
    {KMOD_NUM, modifier::kNumLock},      {KMOD_CAPS, modifier::kCapsLock},
};

// OnHitTest answers SDL_HITTEST_NORMAL for a zone missing from this table.
constexpr std::pair<HitZone, SDL_HitTestResult> kHitZones[] = {
    {HitZone::Client, SDL_HITTEST_NORMAL},
    {HitZone::Caption, SDL_HITTEST_DRAGGABLE},
    {HitZone::ResizeTopLeft, SDL_HITTEST_RESIZE_TOPLEFT},
    {HitZone::ResizeTop, SDL_HITTEST_RESIZE_TOP},
    {HitZone::ResizeTopRight, SDL_HITTEST_RESIZE_TOPRIGHT},
    {HitZone::ResizeRight, SDL_HITTEST_RESIZE_RIGHT},
    {HitZone::ResizeBottomRight, SDL_HITTEST_RESIZE_BOTTOMRIGHT},
    {HitZone::ResizeBottom, SDL_HITTEST_RESIZE_BOTTOM},
    {HitZone::ResizeBottomLeft, SDL_HITTEST_RESIZE_BOTTOMLEFT},
    {HitZone::ResizeLeft, SDL_HITTEST_RESIZE_LEFT},
};

Key KeyOf(SDL_Keycode code) {
    for (const auto& [sdl, key] : kKeys) {
        if (sdl == code) {
            return key;
        }
    }
    return Key::Other;
}

std::uint32_t ModifiersOf(Uint16 mod) {
    std::uint32_t bits = 0;
    for (const auto& [sdl, bit] : kModifiers) {
        if ((mod & sdl) != 0) {
            bits |= bit;
        }
    }
    return bits;
}

MouseButton ButtonOf(Uint8 button) {
    switch (button) {
        case SDL_BUTTON_LEFT:
            return MouseButton::Left;
        case SDL_BUTTON_MIDDLE:
            return MouseButton::Middle;
        case SDL_BUTTON_RIGHT:
            return MouseButton::Right;
        default:
            return MouseButton::Other;
    }
}

// Gives 0 for events that name no window (display, quit and other global events); WaitEvent hands
// those to whichever window is waiting. Registered user events, numbered from SDL_USEREVENT
// upward, carry the id that Post stored.
Uint32 WindowIdOf(const SDL_Event& event) {
    switch (event.type) {
        case SDL_WINDOWEVENT:
            return event.window.windowID;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            return event.key.windowID;
        case SDL_TEXTINPUT:
            return event.text.windowID;
        case SDL_TEXTEDITING:
            return event.edit.windowID;
        case SDL_MOUSEMOTION:
            return event.motion.windowID;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            return event.button.windowID;
        case SDL_MOUSEWHEEL:
            return event.wheel.windowID;
        default:
            return event.type >= SDL_USEREVENT ? event.user.windowID : 0;
    }
}

// One user event type for all windows; the window id inside tells them apart.
Uint32 UserEventType() {
    // Function-local static: registered on the first call, with the same value returned
    // afterwards.
    static const Uint32 type = SDL_RegisterEvents(1);
    return type;
}

// The video subsystem stays up for the rest of the process once a window needed it: every
// restart would load the display and input-method libraries again, and the Host opens and
// closes secondary windows all the time. Main thread only, like every window.
void StartVideo() {
    static bool started = false;
    if (!started) {
        // SIGTERM and SIGINT mean the end of the session to the Host, which watches them
        // itself; SDL's handlers would turn them into a quit event nobody asked for.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
            throw std::runtime_error(SDL_GetError());
        }
        // Without a display SDL falls back to drivers that show nothing. A window nobody can
        // see is a failure, unless whoever started us asked for such a driver by name.
        const char* driver = SDL_GetCurrentVideoDriver();
        const bool invisible = driver != nullptr && (std::string_view(driver) == "offscreen" ||
                                                     std::string_view(driver) == "dummy");
        if (invisible && std::getenv("SDL_VIDEODRIVER") == nullptr) {
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
            throw std::runtime_error("No display to open a window on");
        }
        // Set only after every check passed, so a failed start is tried again by the next window.
        started = true;
    }
}

class SdlWindow;
// Windows of this process by SDL window id; touched only on the main thread.
std::map<Uint32, SdlWindow*>& Windows() {
    static std::map<Uint32, SdlWindow*> windows;
    return windows;
}

// Owns one SDL window and its renderer from construction to destruction. It registers itself in
// Windows() under its SDL id so that any window's WaitEvent can hand it events.
class SdlWindow final : public Window {
  public:
    explicit SdlWindow(const WindowOptions& options);
    ~SdlWindow() override;
    SdlWindow(const SdlWindow&) = delete;
    SdlWindow& operator=(const SdlWindow&) = delete;

    // An overlay is also raised and given input focus as it appears; ordinary windows are only
    // shown.
    void Show() override {
        SDL_ShowWindow(window_);
        if (overlay_) {
            SDL_RaiseWindow(window_);
            SDL_SetWindowInputFocus(window_);
        }
    }
    void Hide() override { SDL_HideWindow(window_); }
    void Raise() override { SDL_RaiseWindow(window_); }
    void Minimize() override { SDL_MinimizeWindow(window_); }
    void Maximize() override { SDL_MaximizeWindow(window_); }
    void Restore() override { SDL_RestoreWindow(window_); }
    bool IsVisible() const override { return HasFlag(SDL_WINDOW_SHOWN); }
    bool IsMinimized() const override { return HasFlag(SDL_WINDOW_MINIMIZED); }
    bool IsMaximized() const override { return HasFlag(SDL_WINDOW_MAXIMIZED); }

    void SetFullScreen(bool fullScreen) override;
    // Tracked through the saved placement rather than SDL's flags; SetFullScreen stores it only
    // after SDL accepted the switch.
    bool IsFullScreen() const override { return placement_.has_value(); }

    void SetTitle(std::string_view title) override;
    const std::string& className() const override { return className_; }
    const std::string& title() const override { return title_; }

    void SetHitTest(std::function<HitZone(float x, float y)> hitTest) override;

    float Scale() const override;
    PixelSize Size() const override;
    PixelPoint ScreenPosition() const override;

    void Present(std::span<const std::uint8_t> pixels, std::int32_t width, std::int32_t height,
                 std::int32_t stride) override;

    void StartTextInput(PixelRect caret) override;
    void StopTextInput() override { SDL_StopTextInput(); }
    void SetRelativeMouse(bool relative) override;

    std::optional<std::string> ClipboardText() const override;
    bool SetClipboardText(std::string_view text) override;

    bool Post(std::uint32_t id, std::unique_ptr<MessagePayload> payload) override;
    std::optional<WindowEvent> WaitEvent(std::chrono::milliseconds timeout) override;

    // The SDL_Window pointer itself as an integer, meaningful only while this object lives.
    std::uint64_t HandleValue() const override {
        return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(window_));
    }
    // The X11 window id on X11, otherwise the SDL window id (see ApplyClassName).
    std::uint64_t NativeId() const override { return nativeId_; }

    // Turns an SDL event of this window into ours; nothing for events we do not route.
    void Translate(const SDL_Event& event);

  private:
    // Static because SDL takes a plain function pointer; the SdlWindow arrives through the data
    // argument.
    static SDL_HitTestResult OnHitTest(SDL_Window* window, const SDL_Point* area, void* data);

    bool HasFlag(Uint32 flag) const { return (SDL_GetWindowFlags(window_) & flag) != 0; }
    // Device pixels per SDL window coordinate (above 1 only where SDL itself scales).
    float PixelRatio() const;
    void TranslateWindowEvent(const SDL_WindowEvent& event);
    void OnCaptionPress();
    void ApplyClassName();
    void DestroyTexture();

    std::string className_;
    std::string title_;
    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    // Set when options.overlay gives a screen area. It selects borderless always-on-top creation,
    // the cross-hair cursor and focus on Show.
    bool overlay_ = false;
    SDL_Cursor* crossHair_ = nullptr;
    // Streaming texture reused by Present while frames keep the size textureWidth_ by
    // textureHeight_.
    SDL_Texture* texture_ = nullptr;
    int textureWidth_ = 0;
    int textureHeight_ = 0;
    Uint32 id_ = 0;
    std::uint64_t nativeId_ = 0;
    std::function<HitZone(float, float)> hitTest_;
    // Zone and point, in device pixels, of the latest hit test. They are read when the hit-test
    // window event arrives, to recognise caption presses.
    HitZone lastZone_ = HitZone::Client;
    float lastHitX_ = 0;
    float lastHitY_ = 0;
    // Tick of the previous caption press that may still start a double-click; 0 means none.
    Uint32 lastCaptionPress_ = 0;
    float lastCaptionX_ = 0;
    float lastCaptionY_ = 0;
    // Changes only after SDL accepted the mode. It decides how motion is translated, and the
    // destructor switches relative mode off when it is set.
    bool relative_ = false;
    // Holds a value only while full screen.
    std::optional<Placement> placement_;
    // Events already translated for this window, returned one at a time by WaitEvent. They can be
    // filled by this window's loop or by another window's.
    std::deque<WindowEvent> pending_;
};

// Hints go in before StartVideo, because the back ends read them when they start. The window
// enters Windows() only after every step that can throw, so a failed construction leaves no entry
// behind.
SdlWindow::SdlWindow(const WindowOptions& options)
    : className_(options.className), title_(options.title) {
    // Read by the X11 and Wayland back ends when they start; the class of each window is set
    // again below, since the back end starts only once per process.
    SDL_SetHint(SDL_HINT_APP_NAME, className_.c_str());
    SDL_SetHint("SDL_VIDEO_X11_WMCLASS", className_.c_str());
    SDL_SetHint("SDL_VIDEO_WAYLAND_WMCLASS", className_.c_str());
    // A desktop program: keep the compositor, stay put when focus moves elsewhere.
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
    // A click that focuses the window is also delivered as a click.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    StartVideo();
    float dpi = 0;
    // The window does not exist yet, so display 0's DPI sets the initial size; options.width 800
    // at 144 DPI gives scale 1.5 and 1200 pixels.
    const float scale =
        SDL_GetDisplayDPI(0, &dpi, nullptr, nullptr) == 0 ? RoundScale(dpi / kReferenceDpi) : 1.0f;
    // Turns device-independent sizes into pixels, never below 1, so a zero minimum size becomes 1
    // by 1.
    auto scaled = [scale](std::int32_t dip) {
        return std::max(1, static_cast<int>(std::lround(static_cast<float>(dip) * scale)));
    };
    if (const auto& area = options.overlay) {
        overlay_ = true;
        // An overlay takes its area as given, unscaled, and cannot be resized.
        window_ = SDL_CreateWindow(title_.c_str(), area->x, area->y, area->width, area->height,
                                   SDL_WINDOW_BORDERLESS | SDL_WINDOW_ALWAYS_ON_TOP |
                                       SDL_WINDOW_SKIP_TASKBAR | SDL_WINDOW_HIDDEN);
    } else {
        window_ = SDL_CreateWindow(title_.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                   scaled(options.width), scaled(options.height),
                                   SDL_WINDOW_BORDERLESS | SDL_WINDOW_RESIZABLE |
                                       SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN);
    }
    if (window_ == nullptr) {
        throw std::runtime_error(SDL_GetError());
    }
    // Cairo draws every frame on the CPU; presenting it needs no more than a copy into the
    // window (shared memory on X11), and a GPU renderer would load the whole GL stack just
    // for that. The framebuffer hint keeps SDL from probing OpenGL to decide the same.
    renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
    if (renderer_ == nullptr) {
        // The message is copied before the window is destroyed, since the next SDL call may
        // replace SDL_GetError's text.
        std::runtime_error error(SDL_GetError());
        SDL_DestroyWindow(window_);
        throw error;
    }
    id_ = SDL_GetWindowID(window_);
    // Defaults to the SDL id; ApplyClassName replaces it with the X11 window when running on X11.
    nativeId_ = id_;
    ApplyClassName();
    SDL_SetWindowMinimumSize(window_, scaled(options.minimumWidth), scaled(options.minimumHeight));
    if (overlay_) {
        // Without a compositor the opacity is refused and the overlay stays opaque.
        SDL_SetWindowOpacity(window_, options.opacity);
        // SDL's cursor is the process's: the cross-hair stays while the overlay lives.
        crossHair_ = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_CROSSHAIR);
        SDL_SetCursor(crossHair_);
    }
    // Makes sure the user event type is registered before this window can send or receive
    // messages.
    UserEventType();
    Windows()[id_] = this;

    // Each visible state shows the window first and then changes it; Hidden leaves it as it was
    // created, hidden.
    switch (options.show) {
        case ShowCommand::Hidden:
            break;
        case ShowCommand::Normal:
            Show();
            break;
        case ShowCommand::Minimized:
            Show();
            Minimize();
            break;
        case ShowCommand::Maximized:
            Show();
            Maximize();
            break;
    }
}

// Unregistering first means later events for this id find no window, and whichever WaitEvent meets
// them deletes their payloads.
SdlWindow::~SdlWindow() {
    Windows().erase(id_);
    if (crossHair_ != nullptr) {
        // The cross-hair is still the process's current cursor, so the default is put back before
        // it is freed.
        SDL_SetCursor(SDL_GetDefaultCursor());
        SDL_FreeCursor(crossHair_);
    }
    // Payloads posted to this window that it will never read: destroy them, hand the others
    // back to the queue.
    std::vector<SDL_Event> others;
    SDL_Event event;
    // Drains every queued user event and deletes only this window's payloads. The rest are pushed
    // back in the order they were taken, so other windows lose none of theirs.
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, UserEventType(), UserEventType()) == 1) {
        if (event.user.windowID == id_) {
            delete static_cast<MessagePayload*>(event.user.data1);
        } else {
            others.push_back(event);
        }
    }
    for (SDL_Event& other : others) {
        SDL_PushEvent(&other);
    }
    // SDL's relative mode is process-wide; left on, it would keep the pointer captured after this
    // window is gone.
    if (relative_) {
        SDL_SetRelativeMouseMode(SDL_FALSE);
    }
    // Texture, then renderer, then window: each belongs to the one after it.
    DestroyTexture();
    SDL_DestroyRenderer(renderer_);
    SDL_DestroyWindow(window_);
}

// On X11 only, records the X11 window as the native id and sets both the WM_CLASS name and class
// to className_. On other back ends, or when SDL cannot report window info, nothing changes.
void SdlWindow::ApplyClassName() {
    SDL_SysWMinfo info;
    // SDL_GetWindowWMInfo requires the caller's SDL version to be filled in first.
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window_, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) {
        return;
    }
    nativeId_ = info.info.x11.window;
    XClassHint hint;
    // XClassHint takes non-const char pointers; className_ outlives the call.
    hint.res_name = className_.data();
    hint.res_class = className_.data();
    XSetClassHint(info.info.x11.display, info.info.x11.window, &hint);
}

void SdlWindow::DestroyTexture() {
    if (texture_ != nullptr) {
        SDL_DestroyTexture(texture_);
        texture_ = nullptr;
    }
}

// Uses full screen at the desktop's resolution, not a mode change. A call that matches the current
// state does nothing.
void SdlWindow::SetFullScreen(bool fullScreen) {
    if (fullScreen == IsFullScreen()) {
        return;
    }
    if (fullScreen) {
        Placement saved;
        saved.maximized = IsMaximized();
        SDL_GetWindowPosition(window_, &saved.x, &saved.y);
        SDL_GetWindowSize(window_, &saved.width, &saved.height);
        if (SDL_SetWindowFullscreen(window_, SDL_WINDOW_FULLSCREEN_DESKTOP) == 0) {
            placement_ = saved;
        }
        return;
    }
    // Reached only while full screen, so placement_ holds a value. It is cleared before switching
    // back, so IsFullScreen already answers false.
    const Placement saved = *placement_;
    placement_.reset();
    SDL_SetWindowFullscreen(window_, 0);
    if (saved.maximized) {
        SDL_MaximizeWindow(window_);
    } else {
        SDL_SetWindowSize(window_, saved.width, saved.height);
        SDL_SetWindowPosition(window_, saved.x, saved.y);
    }
}

void SdlWindow::SetTitle(std::string_view title) {
    title_ = title;
    SDL_SetWindowTitle(window_, title_.c_str());
}

// An empty function removes SDL's hit test altogether; otherwise this window is passed as the
// callback's data.
void SdlWindow::SetHitTest(std::function<HitZone(float, float)> hitTest) {
    hitTest_ = std::move(hitTest);
    SDL_SetWindowHitTest(window_, hitTest_ ? &SdlWindow::OnHitTest : nullptr, this);
}

// SDL gives the point in window coordinates; PixelRatio scales it to device pixels, the unit the
// toolkit draws in. At ratio 2, a point (10, 5) reaches hitTest_ as (20, 10). The point and zone
// are kept for a following caption press.
SDL_HitTestResult SdlWindow::OnHitTest(SDL_Window*, const SDL_Point* area, void* data) {
    auto* self = static_cast<SdlWindow*>(data);
    const float ratio = self->PixelRatio();
    self->lastHitX_ = static_cast<float>(area->x) * ratio;
    self->lastHitY_ = static_cast<float>(area->y) * ratio;
    self->lastZone_ = self->hitTest_(self->lastHitX_, self->lastHitY_);
    for (const auto& [zone, result] : kHitZones) {
        if (zone == self->lastZone_) {
            return result;
        }
    }
    return SDL_HITTEST_NORMAL;
}

// Renderer output width over window width; 1 while either width is not yet positive. A 1600-pixel
// output in an 800-wide window gives 2.
float SdlWindow::PixelRatio() const {
    int windowWidth = 0;
    int windowHeight = 0;
    int pixelWidth = 0;
    int pixelHeight = 0;
    SDL_GetWindowSize(window_, &windowWidth, &windowHeight);
    SDL_GetRendererOutputSize(renderer_, &pixelWidth, &pixelHeight);
    if (windowWidth <= 0 || pixelWidth <= 0) {
        return 1.0f;
    }
    return static_cast<float>(pixelWidth) / static_cast<float>(windowWidth);
}

// When SDL already scales (ratio above 1), that ratio is the scale. Otherwise the DPI of the
// window's display is rounded by RoundScale, so 120 DPI gives 1.25. A failed display lookup falls
// back to display 0, and a failed or zero DPI gives 1.
float SdlWindow::Scale() const {
    const float ratio = PixelRatio();
    if (ratio > 1.0f) {
        return ratio;
    }
    float dpi = 0;
    const int display = std::max(0, SDL_GetWindowDisplayIndex(window_));
    if (SDL_GetDisplayDPI(display, &dpi, nullptr, nullptr) != 0 || dpi <= 0) {
        return 1.0f;
    }
    return RoundScale(dpi / kReferenceDpi);
}

// Device pixels of the renderer output, the same size Resized reports.
PixelSize SdlWindow::Size() const {
    PixelSize size;
    SDL_GetRendererOutputSize(renderer_, &size.width, &size.height);
    return size;
}

PixelPoint SdlWindow::ScreenPosition() const {
    PixelPoint position;
    SDL_GetWindowPosition(window_, &position.x, &position.y);
    return position;
}

// Expects 32-bit pixels in SDL's ARGB8888 layout, with rows stride bytes apart. An empty frame, a
// stride shorter than a row, or a buffer shorter than stride × height is dropped unseen; 100 × 50
// at stride 400 needs at least 20000 bytes.
void SdlWindow::Present(std::span<const std::uint8_t> pixels, std::int32_t width,
                        std::int32_t height, std::int32_t stride) {
    if (width <= 0 || height <= 0 || stride < width * 4 ||
        pixels.size() < static_cast<std::size_t>(stride) * static_cast<std::size_t>(height)) {
        return;
    }
    // Recreated only when the frame size changes; a failed creation leaves texture_ null, so the
    // next frame tries again.
    if (texture_ == nullptr || textureWidth_ != width || textureHeight_ != height) {
        DestroyTexture();
        texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888,
                                     SDL_TEXTUREACCESS_STREAMING, width, height);
        if (texture_ == nullptr) {
            return;
        }
        // No blending: the frame replaces the cleared window instead of mixing with it through its
        // alpha.
        SDL_SetTextureBlendMode(texture_, SDL_BLENDMODE_NONE);
        textureWidth_ = width;
        textureHeight_ = height;
    }
    SDL_UpdateTexture(texture_, nullptr, pixels.data(), stride);
    SDL_RenderClear(renderer_);
    SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
    SDL_RenderPresent(renderer_);
}

// The caret arrives in device pixels, but SDL wants window coordinates, so each field is divided
// by PixelRatio and truncated; at ratio 2 a caret at (101, 40) becomes (50, 20). Input starts only
// if not already active, so a moved caret just updates the rectangle.
void SdlWindow::StartTextInput(PixelRect caret) {
    const float ratio = PixelRatio();
    SDL_Rect rect{static_cast<int>(static_cast<float>(caret.x) / ratio),
                  static_cast<int>(static_cast<float>(caret.y) / ratio),
                  static_cast<int>(static_cast<float>(caret.width) / ratio),
                  static_cast<int>(static_cast<float>(caret.height) / ratio)};
    SDL_SetTextInputRect(&rect);
    if (SDL_IsTextInputActive() != SDL_TRUE) {
        SDL_StartTextInput();
    }
}

// A refused switch leaves relative_ and the way motion is reported unchanged.
void SdlWindow::SetRelativeMouse(bool relative) {
    if (SDL_SetRelativeMouseMode(relative ? SDL_TRUE : SDL_FALSE) == 0) {
        relative_ = relative;
    }
}

// SDL's string is copied and then freed here; no clipboard text, or a failed read, gives nullopt.
std::optional<std::string> SdlWindow::ClipboardText() const {
    if (SDL_HasClipboardText() != SDL_TRUE) {
        return std::nullopt;
    }
    char* text = SDL_GetClipboardText();
    if (text == nullptr) {
        return std::nullopt;
    }
    std::string copy(text);
    SDL_free(text);
    return copy;
}

bool SdlWindow::SetClipboardText(std::string_view text) {
    // Copied into a std::string because the view need not be null-terminated.
    return SDL_SetClipboardText(std::string(text).c_str()) == 0;
}

// The message id rides in code, cast to Sint32 and cast back in Translate, so every 32-bit value
// survives the round trip. The payload pointer goes in data1. The unique_ptr lets go only once SDL
// accepted the event; otherwise the payload is destroyed here and false is returned.
bool SdlWindow::Post(std::uint32_t id, std::unique_ptr<MessagePayload> payload) {
    SDL_Event event{};
    event.type = UserEventType();
    event.user.windowID = id_;
    event.user.code = static_cast<Sint32>(id);
    event.user.data1 = payload.get();
    if (SDL_PushEvent(&event) != 1) {
        return false;
    }
    payload.release();
    return true;
}

// Returns this window's next event, waiting up to timeout. nullopt means the deadline passed, or
// that an event was just handed to another registered window.
std::optional<WindowEvent> SdlWindow::WaitEvent(std::chrono::milliseconds timeout) {
    // Deadline in SDL ticks, with negative timeouts counted as 0. The unsigned difference is read
    // as signed, so the remaining time stays right across the 32-bit tick wraparound.
    const Uint32 deadline = SDL_GetTicks() + static_cast<Uint32>(std::max<std::int64_t>(
                                                 0, static_cast<std::int64_t>(timeout.count())));
    while (pending_.empty()) {
        SDL_Event event;
        const auto left = static_cast<Sint32>(deadline - SDL_GetTicks());
        // A timeout of 0 polls once. A wait that returns nothing before the deadline loops and
        // waits again for the time still left.
        if (SDL_WaitEventTimeout(&event, std::max(0, left)) != 1) {
            if (left <= 0) {
                return std::nullopt;
            }
            continue;
        }
        const Uint32 target = WindowIdOf(event);
        // Display events name no window; whichever window pulls one reports it.
        if (event.type == SDL_DISPLAYEVENT) {
            pending_.push_back(DisplayChanged{});
        } else if (target == id_ || target == 0) {
            Translate(event);
        } else if (auto it = Windows().find(target); it != Windows().end()) {
            it->second->Translate(event);
            // The other window's owner reads it from its own queue: return, so that a loop
            // serving several windows gets to it now rather than after our next event.
            return std::nullopt;
        } else if (event.type == UserEventType()) {
            // Its window is gone; the payload has no other owner.
            delete static_cast<MessagePayload*>(event.user.data1);
        }
    }
    WindowEvent next = std::move(pending_.front());
    pending_.pop_front();
    return next;
}

// Appends the matching WindowEvents to pending_; types it does not know add nothing. Pointer
// positions are scaled to device pixels by PixelRatio; relative motion and wheel amounts are not.
void SdlWindow::Translate(const SDL_Event& event) {
    const float ratio = PixelRatio();
    auto px = [ratio](Sint32 value) { return static_cast<float>(value) * ratio; };
    switch (event.type) {
        case SDL_WINDOWEVENT:
            TranslateWindowEvent(event.window);
            break;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            pending_.push_back(
                KeyEvent{.key = KeyOf(event.key.keysym.sym),
                         .down = event.type == SDL_KEYDOWN,
                         .repeat = event.key.repeat != 0,
                         .scancode = static_cast<std::uint32_t>(event.key.keysym.scancode),
                         .modifiers = ModifiersOf(event.key.keysym.mod)});
            break;
        case SDL_TEXTINPUT:
            pending_.push_back(TextEvent{event.text.text});
            break;
        case SDL_TEXTEDITING:
            pending_.push_back(CompositionEvent{event.edit.text, event.edit.start});
            break;
        case SDL_MOUSEMOTION:
            // In relative mode only the raw deltas are reported, unscaled.
            if (relative_) {
                pending_.push_back(RelativeMotion{static_cast<float>(event.motion.xrel),
                                                  static_cast<float>(event.motion.yrel)});
            } else {
                pending_.push_back(PointerMoved{px(event.motion.x), px(event.motion.y)});
            }
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            pending_.push_back(
                ButtonEvent{.button = ButtonOf(event.button.button),
                            .down = event.type == SDL_MOUSEBUTTONDOWN,
                            .clicks = event.button.clicks,
                            .x = px(event.button.x),
                            .y = px(event.button.y),
                            .modifiers = ModifiersOf(static_cast<Uint16>(SDL_GetModState()))});
            break;
        case SDL_MOUSEWHEEL: {
            // Flipped wheels are turned back, so a positive amount means the same direction
            // whatever the device setting.
            const float flip = event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
            pending_.push_back(WheelEvent{event.wheel.preciseX * flip, event.wheel.preciseY * flip,
                                          px(event.wheel.mouseX), px(event.wheel.mouseY)});
            break;
        }
        default:
            // From here on, the queued UserMessage owns the payload pointer.
            if (event.type == UserEventType()) {
                pending_.push_back(
                    UserMessage{static_cast<std::uint32_t>(event.user.code),
                                std::unique_ptr<MessagePayload>(
                                    static_cast<MessagePayload*>(event.user.data1))});
            }
            break;
    }
}

// Shown and restored count as exposures so that the toolkit repaints. Resized carries the
// renderer's device-pixel size, not the event's window-coordinate size.
void SdlWindow::TranslateWindowEvent(const SDL_WindowEvent& event) {
    switch (event.event) {
        case SDL_WINDOWEVENT_SIZE_CHANGED: {
            const PixelSize size = Size();
            pending_.push_back(Resized{size.width, size.height});
            break;
        }
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_RESTORED:
            pending_.push_back(Exposed{});
            break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
            pending_.push_back(FocusChanged{true});
            break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
            pending_.push_back(FocusChanged{false});
            break;
        case SDL_WINDOWEVENT_LEAVE:
            pending_.push_back(PointerLeft{});
            break;
        case SDL_WINDOWEVENT_DISPLAY_CHANGED:
            pending_.push_back(DisplayChanged{});
            break;
        case SDL_WINDOWEVENT_CLOSE:
            pending_.push_back(CloseRequested{});
            break;
        case SDL_WINDOWEVENT_MINIMIZED:
            pending_.push_back(Minimized{});
            break;
        // lastZone_ holds the zone of the latest hit test; only a caption zone is turned into
        // synthetic clicks.
        case SDL_WINDOWEVENT_HIT_TEST:
            if (lastZone_ == HitZone::Caption) {
                OnCaptionPress();
            }
            break;
        default:
            break;
    }
}

// The window manager takes caption presses for its move; the toolkit still hears of them
// so that a double-click on the caption can maximize.
void SdlWindow::OnCaptionPress() {
    // A second press counts as a double-click within 500 ms and 4 pixels per axis of the first;
    // the stored time is then cleared, so a third press starts afresh. Presses at 1000 and 1300 ms
    // at (10, 3) and (12, 4) give clicks 1 then 2, and a third at 1500 ms gives 1 again.
    const Uint32 now = SDL_GetTicks();
    const bool twice = lastCaptionPress_ != 0 && now - lastCaptionPress_ <= kDoubleClickMs &&
                       std::abs(lastHitX_ - lastCaptionX_) <= kDoubleClickDistance &&
                       std::abs(lastHitY_ - lastCaptionY_) <= kDoubleClickDistance;
    lastCaptionPress_ = twice ? 0 : now;
    lastCaptionX_ = lastHitX_;
    lastCaptionY_ = lastHitY_;
    const std::int32_t clicks = twice ? 2 : 1;
    // Down and up are queued together, with no modifiers, as one complete left click at the
    // hit-test point.
    pending_.push_back(ButtonEvent{MouseButton::Left, true, clicks, lastHitX_, lastHitY_});
    pending_.push_back(ButtonEvent{MouseButton::Left, false, clicks, lastHitX_, lastHitY_});
}

// The session bus of a desktop session; without one there is no portal to ask, and gdbus
// would start a bus of its own through X11 autolaunch.

std::string_view Trim(std::string_view text) {
    // Strips spaces, tabs, carriage returns and newlines from both ends; empty or all-blank input
    // gives an empty view.
    constexpr std::string_view kSpace = " \t\r\n";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

// Construction throws std::runtime_error when video cannot start or SDL refuses the window or its
// renderer.
std::unique_ptr<Window> Window::Create(const WindowOptions& options) {
    return std::make_unique<SdlWindow>(options);
}

// Accepts the text form of a one-element tuple, such as "(<uint32 1>,)", after trimming. What
// remains must be "uint32 " and a single digit: 1 is Dark, 0 and 2 are Light, and anything else
// gives nullopt.
std::optional<ColorScheme> ParseColorSchemeReply(std::string_view reply) {
    std::string_view value = Trim(reply);
    constexpr std::string_view kOpen = "(";
    constexpr std::string_view kClose = ",)";
    if (!value.starts_with(kOpen) || !value.ends_with(kClose)) {
        return std::nullopt;
    }
    // "(<<uint32 1>>,)" becomes "<<uint32 1>>" here, then "uint32 1" after two peels below.
    value = value.substr(kOpen.size(), value.size() - kOpen.size() - kClose.size());
    // Settings.Read wraps the variant in another one; ReadOne does not.
    while (value.size() >= 2 && value.front() == '<' && value.back() == '>') {
        value = value.substr(1, value.size() - 2);
    }
    constexpr std::string_view kType = "uint32 ";
    // Exactly one character must follow the type, so "uint32 10" is rejected.
    if (!value.starts_with(kType) || value.size() != kType.size() + 1) {
        return std::nullopt;
    }
    switch (value.back()) {
        case '1':
            return ColorScheme::Dark;
        case '0':
        case '2':
            return ColorScheme::Light;
        default:
            return std::nullopt;
    }
}

// Asks the settings portal for the color scheme through a gdbus child process. No session bus, a
// run with no result, a nonzero exit or an unreadable reply all give Light.
ColorScheme DesktopColorScheme() {
    if (!HasSessionBus()) {
        return ColorScheme::Light;
    }
    auto run = RunAndCapture(
        {"gdbus", "call", "--session", "--timeout", "1", "--dest", "org.freedesktop.portal.Desktop",
         "--object-path", "/org/freedesktop/portal/desktop", "--method",
         "org.freedesktop.portal.Settings.Read", "org.freedesktop.appearance", "color-scheme"},
        kColorSchemeTimeout);
    if (!run || run->exitCode != 0) {
        return ColorScheme::Light;
    }
    return ParseColorSchemeReply(run->output).value_or(ColorScheme::Light);
}

}  // namespace oru::platform
