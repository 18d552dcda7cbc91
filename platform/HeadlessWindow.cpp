/*
 * Stands in for a window with no display: state calls set flags and append an action name to a log
 * under the mutex, Minimize and Post also queue events, and WaitEvent hands queued events out in
 * arrival order, woken by Push.
 */
#include "platform/HeadlessWindow.h"

#include <cstdint>

namespace oru::platform {

// With an overlay set, its rectangle's width and height give the size; any show command but Hidden
// starts the window visible.
HeadlessWindow::HeadlessWindow(const WindowOptions& options)
    : className_(options.className),
      title_(options.title),
      size_{options.overlay ? options.overlay->width : options.width,
            options.overlay ? options.overlay->height : options.height},
      overlay_(options.overlay),
      visible_(options.show != ShowCommand::Hidden) {}

// Queued payloads belong to the window until read; a plain deque destroys them here.
HeadlessWindow::~HeadlessWindow() = default;

void HeadlessWindow::Show() {
    visible_ = true;
    Record("show");
}

void HeadlessWindow::Hide() {
    visible_ = false;
    Record("hide");
}

void HeadlessWindow::Raise() {
    Record("raise");
}

void HeadlessWindow::Minimize() {
    minimized_ = true;
    Record("minimize");
    // Minimize also queues a Minimized event, so the loop reacts as it would to a real window.
    Push(Minimized{});
}

void HeadlessWindow::Restore() {
    minimized_ = false;
    maximized_ = false;
    Record("restore");
}

void HeadlessWindow::Present(std::span<const std::uint8_t>, std::int32_t, std::int32_t,
                             std::int32_t) {
    // The pixels are dropped; only the atomic counter rises.
    ++frames_;
}

bool HeadlessWindow::SetClipboardText(std::string_view text) {
    clipboard_ = std::string(text);
    return true;
}

bool HeadlessWindow::Post(std::uint32_t id, std::unique_ptr<MessagePayload> payload) {
    Push(UserMessage{id, std::move(payload)});
    return true;
}

void HeadlessWindow::Push(WindowEvent event) {
    // Notified under the lock: an event can end the loop and with it the window, which must
    // not happen while the notification is still on its way.
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(event));
    arrived_.notify_one();
}

std::optional<WindowEvent> HeadlessWindow::WaitEvent(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate absorbs spurious wake-ups; the queue still empty at the time-out gives
    // std::nullopt.
    if (!arrived_.wait_for(lock, timeout, [this] { return !queue_.empty(); })) {
        return std::nullopt;
    }
    WindowEvent next = std::move(queue_.front());
    queue_.pop_front();
    return next;
}

std::uint64_t HeadlessWindow::HandleValue() const {
    // The handle is the object's own address, distinct for each live window.
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this));
}

std::vector<std::string> HeadlessWindow::Actions() const {
    std::lock_guard lock(mutex_);
    // A copy taken under the lock, consistent even while another thread records.
    return actions_;
}

void HeadlessWindow::Record(std::string action) {
    std::lock_guard lock(mutex_);
    actions_.push_back(std::move(action));
}

}  // namespace oru::platform
