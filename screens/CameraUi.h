#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/ShellRuntime.h"
#include "screens/Dialogs.h"
#include "screens/HostUi.h"
#include "screens/ScreenParts.h"
#include "screens/WindowCaption.h"

// The camera window's content: the phones that may serve as a camera, the run's controls, the
// live preview, what the phone sends and how it encodes. The application owns the run and
// tells the screen what to show; the buttons report (id, 0) like the main window's.
namespace oru::screens {

namespace command {
inline constexpr int kCameraStart = 2701;
inline constexpr int kCameraStop = 2702;
inline constexpr int kCameraGpu = 2703;
inline constexpr int kCameraMirror = 2704;
inline constexpr int kCameraRefresh = 2705;
inline constexpr int kCameraFront = 2706;
inline constexpr int kCameraBack = 2707;
inline constexpr int kCameraApplyEncoding = 2708;
inline constexpr int kCameraLoadModule = 2709;
// Rows of the lists: a phone (choose), its preparation, a picture size, a rate, a profile.
inline constexpr int kCameraPhone = 2800;
inline constexpr int kCameraPrepare = 2850;
inline constexpr int kCameraSize = 2900;
inline constexpr int kCameraRate = 2930;
inline constexpr int kCameraProfile = 2960;
inline constexpr int kCameraFirst = 2701;
inline constexpr int kCameraLast = 2999;
}  // namespace command

inline constexpr int kCameraPhoneRows = 12;
inline constexpr int kCameraSizeRows = 8;
inline constexpr int kCameraRateRows = 6;
inline constexpr int kCameraProfileRows = 3;

inline constexpr std::string_view kGpuAutomatic = "GPU: Otomatis";
inline constexpr std::string_view kGpuDisabled = "GPU: Nonaktif (CPU)";

// The window the application opens for command 1027.
desktop::SceneWindowOptions CameraWindowOptions();

struct CameraPhoneRow {
    std::string label;    // the phone's name and address, or the USB listing's label
    std::string verdict;  // why it cannot serve, "" when it can or is not checked yet
    bool usb = false;     // offers "Siapkan" (install or update the app, then open it)
    bool selected = false;
};

// Everything the screen shows, filled in by the application.
struct CameraView {
    std::vector<CameraPhoneRow> phones;
    bool canStart = true;
    bool canStop = false;
    bool gpuDisabled = false;
    bool mirror = false;
    std::string status;      // progress or the last error
    std::string output;      // the output label, "" while stopped
    std::string statistics;  // size, rate, decoder and bit rate while streaming
    // The phone's advertised choices for its current facing; empty while it sent none.
    std::vector<std::string> sizes;
    int selectedSize = -1;
    std::vector<std::string> rates;
    int selectedRate = -1;
    int facing = -1;  // 0 front, 1 back, -1 unknown
    bool cameraControls = false;
    int profile = 1;
    // How to get the virtual camera device, "" when it exists.
    std::string notice;
    bool canLoadModule = false;
};

class CameraUi {
  public:
    CameraUi(desktop::ShellRuntime& runtime, CommandSink commands);
    ~CameraUi();
    CameraUi(const CameraUi&) = delete;
    CameraUi& operator=(const CameraUi&) = delete;

    void Show(const CameraView& view);
    // A new preview picture (BGRA); nullptr clears the preview.
    void SetPreview(std::shared_ptr<const desktop::SceneImage> picture);
    void ApplyTexts();
    std::optional<std::int64_t> PreviewEvent(const platform::WindowEvent& event);

    // The typed bit rate in Mbps.
    std::string BitrateText() const;
    void SetBitrateText(std::string_view text);
    // The preview's size on screen, in pixels, for the preview conversion.
    SceneRect previewArea() const;

    NodeId NodeOf(int id) const;
    NodeId preview() const { return preview_; }
    NodeId status() const { return status_; }
    NodeId output() const { return output_; }
    NodeId statistics() const { return statistics_; }
    NodeId notice() const { return notice_; }
    NodeId bitrate() const { return bitrate_; }
    Dialogs& dialogs() { return *dialogs_; }

  private:
    void Build();
    bool OnActivated(NodeId node);
    void Place(SceneRect area);
    NodeId Button(int id, std::int32_t look, std::string_view text = {});
    void Show(NodeId node, bool visible, bool enabled);

    desktop::ShellRuntime& runtime_;
    desktop::Scene& scene_;
    CommandSink commands_;
    NodeId title_ = desktop::kNoNode;
    NodeId body_ = desktop::kNoNode;
    NodeId bodyEnd_ = desktop::kNoNode;
    NodeId phonesHeading_ = desktop::kNoNode;
    NodeId preview_ = desktop::kNoNode;
    NodeId status_ = desktop::kNoNode;
    NodeId output_ = desktop::kNoNode;
    NodeId statistics_ = desktop::kNoNode;
    NodeId cameraHeading_ = desktop::kNoNode;
    NodeId encodingHeading_ = desktop::kNoNode;
    NodeId bitrate_ = desktop::kNoNode;
    NodeId mbps_ = desktop::kNoNode;
    NodeId notice_ = desktop::kNoNode;
    std::map<int, NodeId> buttons_;
    CameraView view_;
    std::unique_ptr<WindowCaption> caption_;
    std::unique_ptr<Dialogs> dialogs_;
    std::optional<ChainedSlot<NodeId>> activated_;
    std::optional<ChainedSlot<SceneRect>> clientAreaChanged_;
};

}  // namespace oru::screens
