/*
 * Runs one scene window: it turns the platform window's events into changes of the scene (presses,
 * drags, wheel scrolling, keys, typed and composed text, focus), draws the scene into a frame
 * buffer when it is dirty or animating, and keeps the window system in step (resize and caption
 * hit zones, relative mouse, the text input rectangle, accessibility snapshots). Create builds the
 * window and the renderer, then the runtime, loads the theme, starts the colour-scheme watcher,
 * writes the trace line and attaches accessibility. The watcher and the accessibility bridge never
 * touch the scene from their threads; they post user messages that ProcessEvent handles on the
 * window's thread. A loop calls WaitAndDispatch and then RenderIfNeeded, and each event ends with
 * SyncTextInput and SyncRelativeMouse. Presses share captured_, selectedText_ and modifiers_
 * across pointer and key handlers.
 */
#include "desktop/ShellRuntime.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "desktop/AccessiblePublishing.h"
#include "platform/Folders.h"
#include "platform/Process.h"

namespace oru::desktop {
namespace {

// Both Create overloads replace any exception from the window or the renderer with this one
// message, so callers cannot tell which of them failed.
constexpr const char* kGraphicsUnavailable = "Shell graphics device unavailable";
// Longer trace paths are ignored, as a fixed path buffer would have refused them.
constexpr std::size_t kTracePathLimit = 259;
// Animations run at about 60 frames a second.
constexpr std::chrono::milliseconds kFrameInterval{16};

using platform::Key;
namespace modifier = platform::modifier;

// The desktop's colour scheme changed; sent by the watcher's thread to the window's.
struct ThemeChange : platform::MessagePayload {
    explicit ThemeChange(platform::ColorScheme newScheme) : scheme(newScheme) {}
    platform::ColorScheme scheme;
};

// Sent by the accessibility bridge's thread to the window's.
struct AccessibilityRequest : platform::MessagePayload {
    explicit AccessibilityRequest(platform::AccessibleRequest r) : request(std::move(r)) {}
    platform::AccessibleRequest request;
};

// True when any of `bits` is set: Has(m, kShift | kCtrl) holds with Shift alone.
bool Has(std::uint32_t modifiers, std::uint32_t bits) {
    return (modifiers & bits) != 0;
}

// Cuts at the byte offset of the `count`-th character, so the result never ends inside a
// multi-byte character.
std::string_view FirstCharacters(std::string_view text, std::size_t count) {
    return text.substr(0, TextByteOffset(text, count));
}

// Typed text never carries control characters into a single-line input.
std::string Printable(std::string_view text) {
    std::string kept;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            kept += c;
        }
    }
    return kept;
}

// Pasted text goes into a single-line input too: each line break (CR, LF or CR LF) becomes a
// blank, so the words on either side stay apart.
std::string OneLine(std::string_view text) {
    std::string line;
    line.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            line += ' ';
        } else {
            line += text[i];
        }
    }
    return line;
}

// An empty `a` never matches, so the first caret rectangle is always sent to the window.
bool SameRect(const std::optional<platform::PixelRect>& a, const platform::PixelRect& b) {
    return a && a->x == b.x && a->y == b.y && a->width == b.width && a->height == b.height;
}

// The trace line is one CSV-like record: its quoted texts hold no line breaks or quotes.
std::string TraceText(std::string_view text) {
    std::string clean(text);
    std::replace_if(
        clean.begin(), clean.end(), [](char c) { return c == '\n' || c == '\r' || c == '"'; }, ' ');
    return clean;
}

// Escape is counted as a slider key so that HandleSliderKey takes it and cancels a drag rather
// than letting it fall through.
bool IsSliderKey(Key key) {
    return key == Key::Left || key == Key::Right || key == Key::Up || key == Key::Down ||
           key == Key::Home || key == Key::End || key == Key::Escape;
}

// Lets std::visit in ProcessEvent take one lambda per event type; the deduction guide below builds
// the type from the lambdas.
template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace

// The window is created from the options with the given show command; on failure the original
// exception's message is lost.
std::unique_ptr<ShellRuntime> ShellRuntime::Create(platform::ShowCommand show,
                                                   const SceneWindowOptions& options) {
    std::unique_ptr<platform::Window> window;
    try {
        window = platform::Window::Create({.className = options.className,
                                           .title = options.title,
                                           .width = options.width,
                                           .height = options.height,
                                           .minimumWidth = options.minimumWidth,
                                           .minimumHeight = options.minimumHeight,
                                           .show = show});
    } catch (const std::exception&) {
        throw std::runtime_error(kGraphicsUnavailable);
    }
    return Create(std::move(window));
}

std::unique_ptr<ShellRuntime> ShellRuntime::Create(std::unique_ptr<platform::Window> window) {
    std::unique_ptr<SceneRenderer> renderer;
    try {
        // Fonts are looked for in a "fonts" folder next to the executable.
        renderer = std::make_unique<SceneRenderer>(platform::ExecutableDirectory() / "fonts");
    } catch (const std::exception&) {
        throw std::runtime_error(kGraphicsUnavailable);
    }
    std::unique_ptr<ShellRuntime> runtime(new ShellRuntime(std::move(window), std::move(renderer)));
    // The palette is set before the watcher starts, so the first frame already has the desktop's
    // scheme; the watcher's callback only posts, leaving the change to the window's thread.
    runtime->ReloadTheme();
    platform::Window* target = runtime->window_.get();
    runtime->themeWatcher_ =
        std::make_unique<platform::ColorSchemeWatcher>([target](platform::ColorScheme scheme) {
            target->Post(kThemeChangedMessage, std::make_unique<ThemeChange>(scheme));
        });
    // The window is bound to its drawing target here, whether it is shown now or, for a Host
    // started in the notification area, only later.
    runtime->WriteRenderTrace();
    runtime->AttachAccessibility();
    return runtime;
}

// Only windows of the window system are on a screen for a screen reader to read.
void ShellRuntime::AttachAccessibility() {
    // A NativeId of 0 means no window-system window; accessibility_ then stays empty and
    // PublishAccessibility does nothing.
    if (window_->NativeId() == 0) {
        return;
    }
    accessibilityBridge_ = platform::AccessibilityBridge::Shared(window_->title());
    // Without a shared bridge the window is simply not published.
    if (!accessibilityBridge_) {
        return;
    }
    platform::Window* target = window_.get();
    accessibility_ =
        accessibilityBridge_->AddWindow([target](const platform::AccessibleRequest& request) {
            target->Post(kAccessibilityRequestMessage,
                         std::make_unique<AccessibilityRequest>(request));
        });
}

// After every change of the scene or of the window's place; the bridge passes on only what
// differs from what it has.
void ShellRuntime::PublishAccessibility() {
    if (!accessibility_) {
        return;
    }
    // The window's current state, compared below with what was last published.
    AccessibleWindowState now{.position = window_->ScreenPosition(),
                              .size = window_->Size(),
                              .scale = window_->Scale(),
                              .visible = window_->IsVisible(),
                              .minimized = window_->IsMinimized(),
                              .focused = windowFocused_,
                              .title = window_->title()};
    if (!accessibilityBridge_->connected()) {
        // While the bridge is disconnected nothing is sent; the stale flag forces a full snapshot
        // once it connects again.
        accessibilityStale_ = true;
        return;
    }
    // Nothing to send: no forced refresh, no scene change, no animation and the same window state.
    // RenderIfNeeded calls this before ClearDirty, so a changed scene is still seen as dirty here.
    if (!accessibilityStale_ && !scene_.dirty() && !animating_ && now == accessibleWindow_) {
        return;
    }
    accessibilityStale_ = false;
    const AccessibleWindow window{.title = now.title,
                                  .clientArea = ClientArea(),
                                  .minimized = now.minimized,
                                  .hidden = !now.visible};
    accessibility_->Publish(AccessibleSnapshot(
        scene_, window,
        {.scale = now.scale, .screenPosition = now.position, .focused = now.focused}));
    accessibleWindow_ = std::move(now);
}

void ShellRuntime::OnAccessibilityRequest(const platform::UserMessage& message) {
    // Messages with the accessibility id but another payload are ignored.
    const auto* asked = dynamic_cast<const AccessibilityRequest*>(message.payload.get());
    if (asked == nullptr) {
        return;
    }
    if (asked->request.kind == platform::AccessibleRequestKind::Describe) {
        // A Describe request only forces the next PublishAccessibility to send a snapshot; every
        // other request acts on the scene directly.
        accessibilityStale_ = true;
    } else {
        ApplyAccessibleRequest(scene_, asked->request);
    }
}

ShellRuntime::ShellRuntime(std::unique_ptr<platform::Window> window,
                           std::unique_ptr<SceneRenderer> renderer)
    : window_(std::move(window)), renderer_(std::move(renderer)) {
    // The root Surface and its child Panel, content_, both cover the whole client area and carry
    // the shell role; PlaceShell keeps both in step with the window's size.
    SceneStyle shell;
    shell.role = kShellNodeRole;
    root_ = scene_.AddNode(NodeKind::Surface, ClientArea());
    scene_.SetStyle(root_, shell);
    content_ = scene_.AddNode(NodeKind::Panel, ClientArea(), "", root_);
    scene_.SetStyle(content_, shell);
    // The hit test captures `this`, which is why the destructor clears it.
    window_->SetHitTest([this](float x, float y) { return HitZoneAt(x, y); });
}

ShellRuntime::~ShellRuntime() {
    // The window may call the hit test while it goes away; the scene is gone by then.
    window_->SetHitTest({});
}

void ShellRuntime::SetTheme(const ScenePalette& palette) {
    palette_ = palette;
    // Invalidate makes the next RenderIfNeeded redraw with the new palette.
    scene_.Invalidate();
}

void ShellRuntime::ReloadTheme() {
    SetTheme(platform::DesktopColorScheme() == platform::ColorScheme::Dark ? kDarkPalette
                                                                           : kLightPalette);
}

void ShellRuntime::SetInputHandler(NodeId inputSurface, InputSurfaceHandler handler) {
    scene_.At(inputSurface);
    // A handler with neither a key nor a motion function removes the surface's entry.
    if (!handler.key && !handler.motion) {
        inputHandlers_.erase(inputSurface);
    } else {
        inputHandlers_[inputSurface] = std::move(handler);
    }
    // Adding or removing a motion handler may change whether the focused surface wants relative
    // movement.
    SyncRelativeMouse();
}

// An InputSurface that takes pointer motion gets raw, relative movement while it has the
// focus (a game needs movement, not a position that stops at the screen's edge); the pointer
// is the user's again as soon as the focus or the window goes elsewhere.
void ShellRuntime::SyncRelativeMouse() {
    // Relative mouse is wanted only when the window has focus and the focused node is an active,
    // reachable InputSurface with a motion handler; the window is told only when that answer
    // changes.
    const NodeId focus = scene_.focus();
    const auto handler = inputHandlers_.find(focus);
    const bool wanted = windowFocused_ && handler != inputHandlers_.end() &&
                        static_cast<bool>(handler->second.motion) &&
                        scene_.At(focus).kind == NodeKind::InputSurface &&
                        scene_.IsActive(focus, true) && scene_.IsReachable(focus);
    if (wanted != relativeMouse_) {
        relativeMouse_ = wanted;
        window_->SetRelativeMouse(wanted);
    }
}

// Device pixels to device-independent pixels: at scale 1.5, (300, 150) becomes (200, 100).
ScenePoint ShellRuntime::ToScene(float x, float y) const {
    const float scale = window_->Scale();
    return {x / scale, y / scale};
}

// A 1920 x 1080 window at scale 1.5 gives a 1280 x 720 area.
SceneRect ShellRuntime::ClientArea() const {
    const platform::PixelSize size = window_->Size();
    const float scale = window_->Scale();
    return {0, 0, static_cast<float>(size.width) / scale, static_cast<float>(size.height) / scale};
}

void ShellRuntime::PlaceShell() {
    const SceneRect area = ClientArea();
    scene_.SetBounds(root_, area);
    scene_.SetBounds(content_, area);
    if (scene_.callbacks().clientAreaChanged) {
        // The application's callback runs after both shell nodes have their new bounds.
        scene_.callbacks().clientAreaChanged(area);
    }
}

// The surface whose caption is under the point: the nearest Surface above a node that does
// not take pointer input itself (a caption button stays a button).
NodeId ShellRuntime::CaptionSurfaceAt(ScenePoint point) const {
    // A full-screen window has no caption to drag.
    if (window_->IsFullScreen()) {
        return kNoNode;
    }
    NodeId node = scene_.HitTest(point);
    // Panels and Texts are passed through on the way up to the Surface; any other kind, such as a
    // button, means the point belongs to that node and not to a caption.
    for (; node != kNoNode; node = scene_.At(node).parent) {
        const NodeKind kind = scene_.At(node).kind;
        if (kind == NodeKind::Surface) {
            break;
        }
        if (kind != NodeKind::Panel && kind != NodeKind::Text) {
            return kNoNode;
        }
    }
    if (node == kNoNode) {
        return kNoNode;
    }
    // The caption is the top kSurfaceCaptionHeight of the surface's drawn rectangle; a surface
    // missing from the draw list has none.
    for (const DrawItem& item : scene_.DrawList()) {
        if (item.id == node) {
            return point.y - item.rect.y < kSurfaceCaptionHeight ? node : kNoNode;
        }
    }
    return kNoNode;
}

// Takes device pixels, unlike CaptionSurfaceAt, which takes scene coordinates.
platform::HitZone ShellRuntime::HitZoneAt(float x, float y) const {
    using platform::HitZone;
    if (window_->IsFullScreen()) {
        return HitZone::Client;
    }
    if (!window_->IsMaximized()) {
        const platform::PixelSize size = window_->Size();
        // The border is kResizeBorder device-independent pixels, so at scale 2 it covers twice as
        // many device pixels.
        const float border = kResizeBorder * window_->Scale();
        const bool left = x < border;
        const bool right = x >= static_cast<float>(size.width) - border;
        const bool top = y < border;
        const bool bottom = y >= static_cast<float>(size.height) - border;
        // Top and bottom are tested first, so a point both near the top and near the left is the
        // top-left corner.
        if (top) {
            return left ? HitZone::ResizeTopLeft
                        : (right ? HitZone::ResizeTopRight : HitZone::ResizeTop);
        }
        if (bottom) {
            return left ? HitZone::ResizeBottomLeft
                        : (right ? HitZone::ResizeBottomRight : HitZone::ResizeBottom);
        }
        if (left) {
            return HitZone::ResizeLeft;
        }
        if (right) {
            return HitZone::ResizeRight;
        }
    }
    // A maximised window has no resize border and only tells caption from client.
    return CaptionSurfaceAt(ToScene(x, y)) != kNoNode ? HitZone::Caption : HitZone::Client;
}

void ShellRuntime::ProcessEvent(platform::WindowEvent event) {
    // A hook that returns true consumes the event entirely, including the text input and relative
    // mouse sync at the end.
    if (messageHook_ && messageHook_(event)) {
        return;
    }
    std::visit(Overloaded{
                   [this](const platform::PointerMoved& e) { OnPointerMoved(e); },
                   [this](const platform::PointerLeft&) {
                       // While a press is held the hovered state is kept, so a drag that leaves
                       // the window does not drop it.
                       if (!captured_) {
                           scene_.SetHovered(kNoNode);
                       }
                   },
                   [this](const platform::ButtonEvent& e) { OnButton(e); },
                   [this](const platform::WheelEvent& e) { OnWheel(e); },
                   [this](const platform::RelativeMotion& e) { OnRelativeMotion(e); },
                   [this](const platform::KeyEvent& e) { OnKey(e); },
                   [this](const platform::TextEvent& e) { OnText(e); },
                   [this](const platform::CompositionEvent& e) { OnComposition(e); },
                   [this](const platform::Resized&) { PlaceShell(); },
                   [this](const platform::Exposed&) { scene_.Invalidate(); },
                   [this](const platform::FocusChanged& e) { OnFocusChanged(e.focused); },
                   [this](const platform::DisplayChanged&) { PlaceShell(); },
                   [](const platform::Minimized&) {},
                   [this](const platform::CloseRequested&) {
                       if (closeHandler_) {
                           closeHandler_();
                       } else {
                           // Without a close handler the window only hides; the runtime keeps
                           // running.
                           window_->Hide();
                       }
                   },
                   [this](platform::UserMessage& e) {
                       if (e.id == kThemeChangedMessage) {
                           const auto* change = dynamic_cast<const ThemeChange*>(e.payload.get());
                           if (change != nullptr) {
                               SetTheme(change->scheme == platform::ColorScheme::Dark
                                            ? kDarkPalette
                                            : kLightPalette);
                           }
                       } else if (e.id == kAccessibilityRequestMessage) {
                           OnAccessibilityRequest(e);
                       } else if (messageHandler_) {
                           messageHandler_(e);
                       }
                   },
               },
               event);
    // Any handler may have moved focus, the caret or the input, so both are brought in step after
    // every event.
    SyncTextInput();
    SyncRelativeMouse();
}

bool ShellRuntime::WaitAndDispatch(std::chrono::milliseconds timeout) {
    // While something is to be drawn, the wait is cut to one frame interval so RenderIfNeeded runs
    // about 60 times a second.
    if (animating_ || scene_.dirty()) {
        timeout = std::min(timeout, kFrameInterval);
    }
    auto event = window_->WaitEvent(timeout);
    if (!event) {
        // False means the timeout passed with no event.
        return false;
    }
    ProcessEvent(std::move(*event));
    return true;
}

RenderOptions ShellRuntime::CurrentRenderOptions() const {
    return RenderOptions{
        .scale = window_->Scale(), .palette = palette_, .composition = composition_};
}

bool ShellRuntime::RenderIfNeeded() {
    // Tick reports whether animations still run; that keeps frames coming even when nothing else
    // dirties the scene.
    animating_ = scene_.Tick(SteadyNowNanoseconds());
    // The application may have moved the caret or the input since the last event.
    SyncTextInput();
    PublishAccessibility();
    if (!scene_.dirty() && !animating_) {
        return false;
    }
    // A hidden window keeps its dirty flag and draws when it is shown again.
    if (!window_->IsVisible() || window_->IsMinimized()) {
        return false;
    }
    const platform::PixelSize size = window_->Size();
    if (size.width <= 0 || size.height <= 0) {
        return false;
    }
    // Four bytes per BGRA pixel, rows packed with no padding; frame_ is reused and only resized.
    const int stride = size.width * 4;
    frame_.resize(static_cast<std::size_t>(stride) * static_cast<std::size_t>(size.height));
    renderer_->Render(scene_, frame_, size.width, size.height, stride, CurrentRenderOptions());
    window_->Present(frame_, size.width, size.height, stride);
    // Cleared only after a frame was presented, so an early return above leaves the scene to be
    // drawn later.
    scene_.ClearDirty();
    ++framesPresented_;
    return true;
}

void ShellRuntime::OnPointerMoved(const platform::PointerMoved& move) {
    const ScenePoint point = ToScene(move.x, move.y);
    const NodeId pressed = scene_.pressed();
    const SceneNode* node = scene_.Find(pressed);
    // While a press is held, the pressed node's kind decides what the pointer does: a slider
    // follows x, a focused text input extends its selection, a selectable text extends its
    // selection.
    if (captured_ && node != nullptr && node->kind == NodeKind::Slider) {
        DragSliderTo(pressed, point.x);
    } else if (captured_ && node != nullptr && node->kind == NodeKind::TextInput &&
               scene_.focus() == pressed) {
        PlaceCaret(pressed, point.x, true);
    } else if (captured_ && node != nullptr && node->kind == NodeKind::Text && node->selectable) {
        SelectTextTo(pressed, point, true);
    }
    const NodeId hit = scene_.HitTest(point);
    // While a button is held only the pressed node lights up under the pointer.
    scene_.SetHovered(captured_ && hit != pressed ? kNoNode : hit);
}

void ShellRuntime::OnButton(const platform::ButtonEvent& button) {
    const ScenePoint point = ToScene(button.x, button.y);
    if (button.button == platform::MouseButton::Right) {
        // The context menu opens on release, at the pointer's point in scene coordinates.
        if (!button.down && scene_.callbacks().contextMenuRequested) {
            scene_.callbacks().contextMenuRequested(point);
        }
        return;
    }
    if (button.button != platform::MouseButton::Left) {
        return;
    }
    if (button.down) {
        // A double click on a caption goes to the application and starts no press.
        if (button.clicks >= 2 && HitZoneAt(button.x, button.y) == platform::HitZone::Caption) {
            const NodeId surface = CaptionSurfaceAt(point);
            if (scene_.callbacks().captionDoubleClicked) {
                scene_.callbacks().captionDoubleClicked(surface);
            }
            return;
        }
        captured_ = true;
        const NodeId hit = scene_.HitTest(point);
        scene_.SetPressed(hit);
        // Pressing anywhere but the text holding a selection collapses that selection to its
        // caret.
        if (const SceneNode* held = scene_.Find(selectedText_);
            held != nullptr && hit != selectedText_) {
            if (held->selectable) {
                scene_.SetSelection(selectedText_, held->caret, held->caret);
            }
            selectedText_ = kNoNode;
        }
        if (hit == kNoNode) {
            return;
        }
        // Text returns before the focus step below, so pressing a text never moves focus.
        if (scene_.At(hit).kind == NodeKind::Text) {
            // A double click selects the whole text; a single click places its caret, or extends
            // with Shift, taken from either the last key event or the button event.
            if (button.clicks >= 2) {
                scene_.SetSelection(hit, 0, TextCharacterCount(scene_.At(hit).text));
                selectedText_ = hit;
            } else {
                SelectTextTo(hit, point, Has(modifiers_ | button.modifiers, modifier::kShift));
            }
            return;
        }
        if (scene_.At(hit).focusable) {
            scene_.SetFocus(hit);
            // A composition typed into the input that had focus does not move along.
            SyncTextInput();
        }
        if (scene_.At(hit).kind == NodeKind::Slider) {
            DragSliderTo(hit, point.x);
        } else if (scene_.At(hit).kind == NodeKind::TextInput && scene_.focus() == hit) {
            PlaceCaret(hit, point.x, Has(modifiers_ | button.modifiers, modifier::kShift));
        }
        return;
    }
    // A release without a press of our own, such as one after a cancelled press, does nothing.
    if (!captured_) {
        return;
    }
    captured_ = false;
    const NodeId pressed = scene_.pressed();
    scene_.SetPressed(kNoNode);
    const NodeId hit = scene_.HitTest(point);
    if (const SceneNode* node = scene_.Find(pressed); node != nullptr) {
        if (node->kind == NodeKind::Slider) {
            scene_.EndSliderDrag(pressed);
        } else if (hit == pressed) {
            scene_.Activate(pressed);
        }
    }
    scene_.SetHovered(scene_.Find(hit) != nullptr ? hit : kNoNode);
}

void ShellRuntime::OnWheel(const platform::WheelEvent& wheel) {
    const ScenePoint point = ToScene(wheel.x, wheel.y);
    // The innermost view under the pointer that can still move takes the wheel.
    for (NodeId node = scene_.HitTest(point); node != kNoNode; node = scene_.At(node).parent) {
        // ScrollBy is false when the view cannot move further, so the wheel passes on to the next
        // ScrollView up the parents; dy is negated before scaling by kWheelStep.
        if (scene_.At(node).kind == NodeKind::ScrollView &&
            scene_.ScrollBy(node, wheel.dx * kWheelStep, -wheel.dy * kWheelStep)) {
            return;
        }
    }
}

void ShellRuntime::OnRelativeMotion(const platform::RelativeMotion& motion) {
    const NodeId focus = scene_.focus();
    auto it = inputHandlers_.find(focus);
    // The same test as SyncRelativeMouse except window focus, so stray motion after focus leaves
    // still reaches nothing it should not.
    if (it != inputHandlers_.end() && it->second.motion &&
        scene_.At(focus).kind == NodeKind::InputSurface && scene_.IsActive(focus, true) &&
        scene_.IsReachable(focus)) {
        it->second.motion(motion.dx, motion.dy);
    }
}

void ShellRuntime::OnFocusChanged(bool focused) {
    windowFocused_ = focused;
    if (!focused) {
        // Keys released in another window send nothing here.
        modifiers_ = 0;
        CancelPress();
    }
}

// The window lost the pointer in the middle of a press: nothing the press started happens.
void ShellRuntime::CancelPress() {
    // Unlike a release in OnButton, nothing is activated; a slider being dragged is handed to
    // CancelDrags.
    const NodeId pressed = scene_.pressed();
    if (const SceneNode* node = scene_.Find(pressed);
        node != nullptr && node->kind == NodeKind::Slider && node->dragging) {
        scene_.CancelDrags();
    }
    scene_.SetPressed(kNoNode);
    captured_ = false;
}

void ShellRuntime::OnKey(const platform::KeyEvent& key) {
    // Kept for OnButton, which combines it with the button's own modifiers.
    modifiers_ = key.modifiers;
    if (key.down && (key.key == Key::Escape || key.key == Key::F11)) {
        // keyHandler_ sees only Escape and F11 presses; an Escape it does not take falls through,
        // for example to cancel a slider drag.
        if (keyHandler_ && keyHandler_(key)) {
            return;
        }
        if (key.key == Key::F11) {
            if (!key.repeat) {
                window_->SetFullScreen(!window_->IsFullScreen());
                scene_.Invalidate();
            }
            return;
        }
    }
    // A focused InputSurface takes every key, presses and releases alike, before Tab or any
    // shortcut; slider keys come next.
    if (ForwardToInputSurface(key) || HandleSliderKey(key)) {
        return;
    }
    if (!key.down) {
        return;
    }
    const bool shift = Has(key.modifiers, modifier::kShift);
    if (key.key == Key::Tab) {
        // Tab moves focus forward, Shift+Tab backward.
        scene_.NextFocus(!shift);
        return;
    }
    if (key.key == Key::Menu || (key.key == Key::F10 && shift)) {
        if (scene_.callbacks().contextMenuRequested) {
            // No point is given, since the menu was asked for from the keyboard.
            scene_.callbacks().contextMenuRequested(std::nullopt);
        }
        return;
    }
    const NodeId focus = scene_.focus();
    const SceneNode* node = scene_.Find(focus);
    const bool inputFocused = node != nullptr && node->kind == NodeKind::TextInput &&
                              scene_.IsActive(focus, true) && scene_.IsReachable(focus);
    // Ctrl+A and Ctrl+C go to a selected text only when no text input has focus, so the input
    // keeps its own shortcuts.
    if (!inputFocused && HandleSelectedTextKey(key)) {
        return;
    }
    if (node == nullptr || !scene_.IsActive(focus, true) || !scene_.IsReachable(focus)) {
        return;
    }
    if (node->kind == NodeKind::Button && (key.key == Key::Enter || key.key == Key::Space) &&
        !key.repeat) {
        scene_.Activate(focus);
    } else if (node->kind == NodeKind::TextInput) {
        HandleTextKey(key);
    }
}

bool ShellRuntime::ForwardToInputSurface(const platform::KeyEvent& key) {
    const NodeId focus = scene_.focus();
    const SceneNode* node = scene_.Find(focus);
    if (node == nullptr || node->kind != NodeKind::InputSurface || !scene_.IsActive(focus, true) ||
        !scene_.IsReachable(focus)) {
        // True even without a key handler, so keys meant for the surface never reach Tab or other
        // shortcuts.
        return false;
    }
    if (auto it = inputHandlers_.find(focus); it != inputHandlers_.end() && it->second.key) {
        it->second.key(key);
    }
    return true;
}

bool ShellRuntime::HandleSliderKey(const platform::KeyEvent& key) {
    const NodeId focus = scene_.focus();
    const SceneNode* node = scene_.Find(focus);
    if (node == nullptr || node->kind != NodeKind::Slider || !IsSliderKey(key.key)) {
        return false;
    }
    // Releasing a slider key ends the drag the key started.
    if (!key.down) {
        scene_.EndSliderDrag(focus);
        return true;
    }
    // Worked in 64 bits and clamped below, so one step past the 32-bit range cannot overflow.
    const std::int64_t value = node->sliderValue;
    std::int64_t target = value;
    switch (key.key) {
        case Key::Left:
        case Key::Down:
            target = value - 1;
            break;
        case Key::Right:
        case Key::Up:
            target = value + 1;
            break;
        case Key::Home:
            target = node->sliderMinimum;
            break;
        case Key::End:
            target = node->sliderMaximum;
            break;
        default:
            // Only Escape reaches here, as IsSliderKey admits no other key; it cancels the drag.
            scene_.CancelDrags();
            return true;
    }
    target = std::clamp<std::int64_t>(target, std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int32_t>::max());
    scene_.DragSlider(focus, static_cast<std::int32_t>(target));
    return true;
}

bool ShellRuntime::HandleTextKey(const platform::KeyEvent& key) {
    const NodeId input = scene_.focus();
    const SceneNode& node = scene_.At(input);
    // Lengths, selection and caret are all counted in characters, not bytes.
    const std::size_t length = TextCharacterCount(node.text);
    const std::size_t from = std::min(node.selectionAnchor, node.caret);
    const std::size_t to = std::max(node.selectionAnchor, node.caret);
    const bool shift = Has(key.modifiers, modifier::kShift);
    if (Has(key.modifiers, modifier::kCtrl)) {
        switch (key.key) {
            case Key::A:
                scene_.SetSelection(input, 0, length);
                return true;
            case Key::C:
            case Key::X:
                // Ctrl+X deletes only when something was copied, so an empty selection deletes
                // nothing.
                if (CopySelection(node) && key.key == Key::X) {
                    scene_.DeleteSelection(input);
                }
                return true;
            case Key::V:
                Paste(input);
                return true;
            default:
                return false;
        }
    }
    // With Shift the anchor stays and the selection grows; without it the selection collapses to
    // the new caret.
    auto moveTo = [&](std::size_t caret) {
        scene_.SetSelection(input, shift ? node.selectionAnchor : caret, caret);
    };
    switch (key.key) {
        case Key::Backspace:
            // With no selection, Backspace first selects the character before the caret; at
            // position 0 it deletes an empty selection, which changes nothing.
            if (from == to && from > 0) {
                scene_.SetSelection(input, from - 1, from);
            }
            scene_.DeleteSelection(input);
            return true;
        case Key::Delete:
            if (from == to && to < length) {
                scene_.SetSelection(input, to, to + 1);
            }
            scene_.DeleteSelection(input);
            return true;
        case Key::Left:
            // With "hello", anchor 1 and caret 4, Left without Shift collapses to 1; with Shift it
            // gives anchor 1, caret 3.
            moveTo(from != to && !shift ? from : (node.caret > 0 ? node.caret - 1 : 0));
            return true;
        case Key::Right:
            // Right stops at the text's length.
            moveTo(from != to && !shift ? to : std::min(length, node.caret + 1));
            return true;
        case Key::Home:
            moveTo(0);
            return true;
        case Key::End:
            moveTo(length);
            return true;
        default:
            return false;
    }
}

void ShellRuntime::Paste(NodeId input) {
    std::optional<std::string> text = window_->ClipboardText();
    if (!text) {
        return;
    }
    // Line breaks become blanks; other control characters are not filtered as typed text is.
    const std::string line = OneLine(*text);
    std::string_view pasted = line;
    if (scene_.At(input).style.role != kUnlimitedPasteRole) {
        // Cut to kPasteLimit characters unless the input has the unlimited paste role.
        pasted = FirstCharacters(pasted, kPasteLimit);
    }
    scene_.InsertText(input, pasted);
}

void ShellRuntime::SelectTextTo(NodeId text, ScenePoint point, bool extend) {
    MoveSelectionEnd(text, renderer_->TextIndexAt(scene_, text, point, CurrentRenderOptions()),
                     extend && selectedText_ == text);
    selectedText_ = text;
}

// The anchor stays where it was when the press extends the selection.
void ShellRuntime::MoveSelectionEnd(NodeId node, std::optional<std::size_t> at, bool extend) {
    // A press the renderer cannot map changes nothing.
    if (!at) {
        return;
    }
    const SceneNode& found = scene_.At(node);
    // The selection is set only when it would change: with anchor 2 and caret 5, a press at 7
    // gives (2, 7) when extending and (7, 7) otherwise.
    if (found.caret != *at || (!extend && found.selectionAnchor != *at)) {
        scene_.SetSelection(node, extend ? found.selectionAnchor : *at, *at);
    }
}

// The selected characters of a text input or a selectable text to the clipboard; false when
// nothing is selected.
bool ShellRuntime::CopySelection(const SceneNode& node) {
    const std::size_t from = std::min(node.selectionAnchor, node.caret);
    const std::size_t to = std::max(node.selectionAnchor, node.caret);
    if (from == to) {
        return false;
    }
    // Character indices become byte offsets: in "héllo", characters 1 to 3 are bytes 1 to 4,
    // giving "él".
    const std::size_t first = TextByteOffset(node.text, from);
    window_->SetClipboardText(
        std::string_view(node.text).substr(first, TextByteOffset(node.text, to) - first));
    return true;
}

bool ShellRuntime::HandleSelectedTextKey(const platform::KeyEvent& key) {
    const SceneNode* node = scene_.Find(selectedText_);
    // Needs a selectable text that still exists, Ctrl held and the text active; otherwise the key
    // goes on to other handling.
    if (node == nullptr || !node->selectable || !Has(key.modifiers, modifier::kCtrl) ||
        !scene_.IsActive(selectedText_, false)) {
        return false;
    }
    if (key.key == Key::A) {
        scene_.SetSelection(selectedText_, 0, TextCharacterCount(node->text));
        return true;
    }
    // Ctrl+C with nothing selected returns false, letting the key pass on.
    return key.key == Key::C && CopySelection(*node);
}

void ShellRuntime::PlaceCaret(NodeId input, float x, bool extend) {
    // Only x matters, since a text input is drawn on one line.
    MoveSelectionEnd(input, renderer_->TextInputIndexAt(scene_, input, x, CurrentRenderOptions()),
                     extend);
}

void ShellRuntime::OnText(const platform::TextEvent& text) {
    const NodeId focus = scene_.focus();
    const SceneNode* node = scene_.Find(focus);
    // Committed text ends the composition, even when no text input has focus to take it.
    composition_.clear();
    if (node == nullptr || node->kind != NodeKind::TextInput || !scene_.IsActive(focus, true) ||
        !scene_.IsReachable(focus)) {
        return;
    }
    const std::string typed = Printable(text.text);
    if (!typed.empty()) {
        scene_.InsertText(focus, typed);
    }
}

void ShellRuntime::OnComposition(const platform::CompositionEvent& composition) {
    if (composition_ != composition.text) {
        composition_ = composition.text;
        // The renderer draws the composition at the caret, so a change needs a new frame, and
        // SyncTextInput then sees the scene dirty and moves the candidate window.
        scene_.Invalidate();
    }
}

void ShellRuntime::DragSliderTo(NodeId slider, float x) {
    const SceneNode& node = scene_.At(slider);
    // An inverted range is ignored.
    if (node.sliderMinimum > node.sliderMaximum) {
        return;
    }
    for (const DrawItem& item : scene_.DrawList()) {
        if (item.id != slider) {
            continue;
        }
        // The fraction of x across the drawn slider: with range 0 to 10 and a rect at x 100, 200
        // wide, x 150 gives 0.25, so 2.5, which lround makes 3. A zero-width slider goes to its
        // minimum.
        const float fraction = item.rect.width > 0
                                   ? std::clamp((x - item.rect.x) / item.rect.width, 0.0f, 1.0f)
                                   : 0.0f;
        // The span is in double, so maximum minus minimum cannot overflow 32 bits.
        const double span = static_cast<double>(node.sliderMaximum) - node.sliderMinimum;
        scene_.DragSlider(slider, static_cast<std::int32_t>(std::lround(
                                      node.sliderMinimum + span * static_cast<double>(fraction))));
        return;
    }
}

// Text input (and the input method with it) is on exactly while a text input has focus; the
// candidate window opens at its caret and follows it.
void ShellRuntime::SyncTextInput() {
    const NodeId focus = scene_.focus();
    const SceneNode* node = scene_.Find(focus);
    // The input needs focus and to be active, but not to be reachable, to keep text input on.
    const NodeId wanted =
        node != nullptr && node->kind == NodeKind::TextInput && scene_.IsActive(focus, true)
            ? focus
            : kNoNode;
    if (wanted != textInputNode_) {
        // A new target drops the old composition and forces the rectangle to be sent again.
        textInputNode_ = wanted;
        composition_.clear();
        textInputRect_.reset();
        if (wanted == kNoNode) {
            window_->StopTextInput();
            return;
        }
    } else if (wanted == kNoNode || (textInputRect_ && !scene_.dirty())) {
        // Whatever moves the caret (typing, a click, new bounds, a composition) dirties the
        // scene; measuring on every pointer move would lay the text out for nothing.
        return;
    }
    // When no caret is drawn, an empty rectangle at the origin is sent.
    platform::PixelRect rect{};
    if (const std::optional<SceneRect> caret =
            renderer_->TextInputCaret(scene_, wanted, CurrentRenderOptions())) {
        // Whole device pixels covering the caret.
        const double scale = window_->Scale();
        const auto pixel = [](double value) {
            return static_cast<std::int32_t>(std::clamp(value, -1e9, 1e9));
        };
        const std::int32_t left = pixel(std::floor(caret->x * scale));
        const std::int32_t top = pixel(std::floor(caret->y * scale));
        // Left and top round down, right and bottom round up: caret x 10.2, y 4, width 1, height
        // 18 at scale 1.5 gives left 15, top 6, width 17 − 15 = 2, height 33 − 6 = 27. The clamp
        // keeps huge values within 32 bits.
        rect = {left, top, pixel(std::ceil((caret->x + caret->width) * scale)) - left,
                pixel(std::ceil((caret->y + caret->height) * scale)) - top};
    }
    // The window is told only when the rectangle moved.
    if (!SameRect(textInputRect_, rect)) {
        textInputRect_ = rect;
        window_->StartTextInput(rect);
    }
}

void ShellRuntime::WriteRenderTrace() const {
    const char* path = std::getenv(kRenderTraceVariable);
    // No trace unless the variable names a non-empty path shorter than the limit.
    if (path == nullptr || *path == '\0' || std::strlen(path) >= kTracePathLimit) {
        return;
    }
    // Opened for appending, so every window created adds its own line to the same file; a file
    // that cannot be opened is skipped silently.
    std::FILE* file = std::fopen(path, "a");
    if (file == nullptr) {
        return;
    }
    // One record per window: process id, the window's handle and native id in hex, then its class
    // name and title quoted.
    std::fprintf(file, "%lu,0x%llX,0x%llX,\"%s\",\"%s\"\n", platform::CurrentProcessId(),
                 static_cast<unsigned long long>(window_->HandleValue()),
                 static_cast<unsigned long long>(window_->NativeId()),
                 TraceText(window_->className()).c_str(), TraceText(window_->title()).c_str());
    std::fclose(file);
}

}  // namespace oru::desktop
