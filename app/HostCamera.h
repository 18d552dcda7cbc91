#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "android/AdbRunner.h"
#include "camera/CameraControl.h"
#include "camera/CameraOutput.h"
#include "camera/CameraReceiver.h"
#include "camera/CameraSession.h"
#include "net/ControlClient.h"
#include "net/SavedReceivers.h"

namespace oru {

namespace android {
class CompanionSetupService;
}
namespace desktop {
class ShellRuntime;
}
namespace screens {
class CameraUi;
}

inline constexpr std::string_view kCameraDeviceMissing =
    "Perangkat \"ORU Virtual Camera\" belum ada, jadi aplikasi lain belum melihat kamera ini. "
    "Buat dengan modul v4l2loopback: modprobe v4l2loopback exclusive_caps=1 "
    "card_label=\"ORU Virtual Camera\". Sampai saat itu kamera tetap tersedia melalui soket "
    "bingkai.";
inline constexpr std::string_view kCameraNeedsNewerApp =
    "Kontrol perangkat membutuhkan APK ORU Stream terbaru.";

// The camera window's side on the main thread: the phones it offers, the run it drives, the
// preview, the phone's camera and encoding choices. Network and adb work runs on the Host's
// workers; their results come back to the main thread.
class HostCamera {
  public:
    struct Services {
        std::filesystem::path dataDirectory;
        // The adb client; the bundled one when empty.
        std::filesystem::path adbPath;
        std::filesystem::path deviceFolder = "/dev";
        // Runs the work on a worker and the completion it returns on the main thread; false
        // when the Host no longer starts workers.
        std::function<bool(std::function<std::function<void()>()>)> runTask;
        // Any thread: runs the call on the main thread.
        std::function<bool(std::function<void()>)> post;
        std::function<ControlResponse(const ControlRequest&)> send;
        std::function<void(const ReceiverIdentityChange&)> postIdentityChange;
        std::function<std::vector<SavedReceiver>()> receivers;
        // The companion setup service, nullptr when it does not run.
        std::function<android::CompanionSetupService*()> setup;
        // A hidden window for the camera screen, nullptr when none can be had.
        std::function<std::unique_ptr<desktop::ShellRuntime>()> createWindow;
        std::function<void(desktop::ShellRuntime&)> showInFront;
        // Whether "pkexec modprobe" can load the loopback module.
        std::function<bool()> canLoadModule;
    };

    explicit HostCamera(Services services);
    ~HostCamera();
    HostCamera(const HostCamera&) = delete;
    HostCamera& operator=(const HostCamera&) = delete;

    // Opens the window, or brings it to the front.
    void Open();
    // A command of the camera window; false when the id is not one.
    bool HandleCommand(int id);
    // The one-second refresh: consent polls, the link's state, the statistics.
    void Tick();
    // The window's queued events; the window goes once it asked to close.
    void Serve();
    void Render();
    void ApplyTexts();
    // Ends the run and the window.
    void Close();

    screens::CameraUi* ui() { return ui_.get(); }
    desktop::ShellRuntime* runtime() { return runtime_.get(); }
    const camera::CameraSession& session() const { return *session_; }
    const camera::CameraReceiver& receiver() const { return receiver_; }

  private:
    struct Phone {
        std::string label;
        std::string address;  // "" for a USB listing
        std::string verdict;
        std::optional<android::CameraUsbDevice> usb;
    };
    struct PreviewBox;
    struct SetupGate;

    camera::CameraPhoneContext PhoneContext() const;
    bool RunTask(std::function<std::function<void()>()> work);
    void CheckPhones();
    void Choose(int row);
    void Prepare(int row);
    void ChangeFacing(std::uint32_t facing);
    void ChooseSize(int row);
    void ChooseRate(int row);
    void ApplyEncoding();
    void LoadModule();
    void TakePreview();
    camera::PreviewConverter::Options PreviewOptions();
    void ShowState();

    Services services_;
    camera::CameraReceiver receiver_;
    camera::CameraOutputs outputs_;
    std::unique_ptr<camera::CameraSession> session_;
    std::shared_ptr<PreviewBox> previewBox_;
    // The setup service as a preparation task reaches it; closed before the service ends.
    std::shared_ptr<SetupGate> setupGate_;
    std::unique_ptr<desktop::ShellRuntime> runtime_;
    std::unique_ptr<screens::CameraUi> ui_;
    bool windowClosing_ = false;
    std::vector<Phone> phones_;
    std::string chosenAddress_;
    std::uint64_t checks_ = 0;  // the phone checks under way answer only to the latest
    bool gpuDisabled_ = false;
    bool mirror_ = false;
    std::uint32_t profile_ = 1;
    std::string message_;  // what the last window command reports
};

}  // namespace oru
