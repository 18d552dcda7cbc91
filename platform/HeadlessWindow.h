#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Window.h"

namespace oru::platform {

// A window without a display: events come from a queue that any thread may feed, frames are
// counted and dropped. The application's loop runs on it unchanged, so tests drive the whole
// application logic without a window system.
class HeadlessWindow final : public Window {
  public:
    explicit HeadlessWindow(const WindowOptions& options);
    ~HeadlessWindow() override;

    void Show() override;
    void Hide() override;
    void Raise() override;
    void Minimize() override;
    void Maximize() override { maximized_ = true; }
    void Restore() override;
    bool IsVisible() const override { return visible_; }
    bool IsMinimized() const override { return minimized_; }
    bool IsMaximized() const override { return maximized_; }

    void SetFullScreen(bool fullScreen) override { fullScreen_ = fullScreen; }
    bool IsFullScreen() const override { return fullScreen_; }

    void SetTitle(std::string_view title) override { title_ = title; }
    const std::string& className() const override { return className_; }
    const std::string& title() const override { return title_; }

    void SetHitTest(std::function<HitZone(float x, float y)>) override {}

    float Scale() const override { return 1.0f; }
    PixelSize Size() const override { return size_; }
    PixelPoint ScreenPosition() const override { return {}; }

    void Present(std::span<const std::uint8_t> pixels, std::int32_t width, std::int32_t height,
                 std::int32_t stride) override;

    void StartTextInput(PixelRect) override {}
    void StopTextInput() override {}
    void SetRelativeMouse(bool) override {}

    std::optional<std::string> ClipboardText() const override { return clipboard_; }
    bool SetClipboardText(std::string_view text) override;

    bool Post(std::uint32_t id, std::unique_ptr<MessagePayload> payload) override;
    std::optional<WindowEvent> WaitEvent(std::chrono::milliseconds timeout) override;

    std::uint64_t HandleValue() const override;
    std::uint64_t NativeId() const override { return 0; }

    // Any thread: queues an event as if the window system had sent it.
    void Push(WindowEvent event);
    // Any thread: what the application did to the window, in order ("show", "hide", "raise",
    // "minimize", "restore"), for tests to read after the loop has ended.
    std::vector<std::string> Actions() const;
    std::uint64_t framesPresented() const { return frames_; }
    // The screen rectangle an overlay window was made for.
    const std::optional<PixelRect>& overlay() const { return overlay_; }

  private:
    void Record(std::string action);

    std::string className_;
    std::string title_;
    PixelSize size_;
    std::optional<PixelRect> overlay_;
    std::atomic<bool> visible_;
    std::atomic<bool> minimized_{false};
    bool maximized_ = false;
    bool fullScreen_ = false;
    std::optional<std::string> clipboard_;
    std::atomic<std::uint64_t> frames_{0};

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<WindowEvent> queue_;
    std::vector<std::string> actions_;
};

}  // namespace oru::platform
