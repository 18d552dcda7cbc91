// The camera window on the main thread: what it offers, what its commands do, and how the
// run's results, the preview pictures and the once-a-second refresh reach it.
#include "app/HostCamera.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <set>
#include <stdexcept>
#include <utility>

#include "android/CompanionSetup.h"
#include "app/HostApplication.h"
#include "app/SecondaryWindows.h"
#include "camera/CameraControl.h"
#include "camera/CameraRun.h"
#include "camera/WebcamOutput.h"
#include "desktop/ShellRuntime.h"
#include "platform/Process.h"
#include "platform/System.h"
#include "screens/CameraUi.h"

namespace oru {
namespace {

using camera::CameraMode;

// Status texts for the camera window; ShowState picks one per refresh, and session progress and
// session errors outrank message_.
constexpr std::string_view kAwaitingConsent = "Menunggu persetujuan di Android.";
constexpr std::string_view kStreaming = "Streaming";
constexpr std::string_view kChecking = "Memeriksa…";
constexpr std::string_view kPreparing = "Menyiapkan perangkat…";
constexpr std::string_view kPrepared = "Perangkat siap. Pilih ponsel di daftar lalu tekan Mulai.";
constexpr std::string_view kLoadingModule = "Memuat modul…";
constexpr std::string_view kModuleLoaded = "Modul dimuat.";
constexpr std::string_view kModuleFailed = "Modul tidak dapat dimuat.";
constexpr std::string_view kModeRefused = "Mode kamera ini tidak didukung.";
// Upper bound on the pkexec modprobe run in LoadModule, including any time pkexec spends waiting
// for authorisation.
constexpr auto kModuleLimit = std::chrono::seconds(120);

// Uses the multiplication sign, e.g. "1280×720"; both the size rows and the statistics line use
// it, so they read alike.
std::string SizeText(std::uint32_t width, std::uint32_t height) {
    return std::to_string(width) + "×" + std::to_string(height);
}

// Empty unless the link is streaming with a known width. Otherwise, e.g. 1280×720, bitrate
// 4500000, decodeFps 29.7 and decoder "" give "1280×720 · 30 fps · - · 4.5 Mbps".
std::string Statistics(const camera::CameraStatus& status) {
    if (status.status != camera::kCameraStreaming || status.width == 0) {
        return {};
    }
    // snprintf truncates to the 32-byte buffer rather than writing past it.
    char bitrate[32];
    std::snprintf(bitrate, sizeof bitrate, "%.1f Mbps", status.bitrate / 1e6);
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.0f fps", status.decodeFps);
    return SizeText(status.width, status.height) + " · " + rate + " · " +
           (status.decoder.empty() ? std::string("-") : status.decoder) + " · " + bitrate;
}

// Keeps the modes of one facing (HandleCommand passes 0 for front and 1 for back) in the phone's
// order; Sizes and Rates work on this subset.
std::vector<CameraMode> ModesOf(const camera::CameraInfo& info, std::uint32_t facing) {
    std::vector<CameraMode> modes;
    for (const CameraMode& mode : info.modes) {
        if (mode.facing == facing) {
            modes.push_back(mode);
        }
    }
    return modes;
}

// The distinct sizes of `modes`, in the phone's order.
std::vector<std::pair<std::uint32_t, std::uint32_t>> Sizes(const std::vector<CameraMode>& modes) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    for (const CameraMode& mode : modes) {
        const std::pair size{mode.width, mode.height};
        // The linear search keeps first-seen order, so row numbers here match the rows ShowState
        // lists from the same Info.
        if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) {
            sizes.push_back(size);
        }
    }
    return sizes;
}

// Frame rates offered at exactly width×height, without duplicates and in order; e.g. modes
// 1280×720@30, 1280×720@60 and 1920×1080@30 with 1280×720 give {30, 60}.
std::vector<std::uint32_t> Rates(const std::vector<CameraMode>& modes, std::uint32_t width,
                                 std::uint32_t height) {
    std::vector<std::uint32_t> rates;
    for (const CameraMode& mode : modes) {
        if (mode.width == width && mode.height == height &&
            std::find(rates.begin(), rates.end(), mode.fps) == rates.end()) {
            rates.push_back(mode.fps);
        }
    }
    return rates;
}

}  // namespace

// The newest preview picture, handed from the conversion thread to the main thread; one call
// to the main thread is under way at a time, and it takes whatever is newest then.
struct HostCamera::PreviewBox {
    // Guards both fields: onPicture takes it on the conversion thread, and TakePreview takes it on
    // the main thread.
    std::mutex mutex;
    std::optional<camera::PreviewPicture> picture;
    // True while a TakePreview call is posted and has not run, so a burst of pictures posts once
    // and only the last picture is shown.
    bool posted = false;
};

// A preparation runs for up to three minutes on a worker, and the Host may end meanwhile:
// the task reaches the service only through this gate, which Close shuts first.
struct HostCamera::SetupGate {
    std::mutex mutex;
    // Null after Close, or when Prepare found no setup service; Prepare's callbacks read it under
    // the mutex, so the worker stops reaching the service once Close clears it.
    android::CompanionSetupService* service = nullptr;
};

// previewBox_ and setupGate_ are shared pointers so that callbacks running on other threads can
// hold them.
HostCamera::HostCamera(Services services)
    : services_(std::move(services)),
      previewBox_(std::make_shared<PreviewBox>()),
      setupGate_(std::make_shared<SetupGate>()) {
    // The device folder is set before the session is built from outputs_ below.
    outputs_.deviceFolder = services_.deviceFolder;
    camera::CameraPhone phone;
    // Each phone callback captures its own PhoneContext, built from services_ at construction.
    phone.supportsControl = [context = PhoneContext()](const std::string& address) {
        return camera::SupportsCameraControl(context, address);
    };
    phone.request = [context = PhoneContext()](std::string_view action, const std::string& device,
                                               std::string_view token) {
        return camera::CameraRequest(context, action, device, token);
    };
    // The session gets the receiver and outputs, a callback that builds preview options at its
    // call time (with mirror_ as it is then), the phone callbacks, RunTask as its task runner and
    // a millisecond clock.
    session_ = std::make_unique<camera::CameraSession>(
        camera::CameraPartsOf(receiver_, outputs_, services_.dataDirectory,
                              [this] { return PreviewOptions(); }),
        std::move(phone), [this](auto work) { RunTask(std::move(work)); },
        [] {
            // steady_clock milliseconds since its epoch: monotonic, and meaningful only as
            // differences.
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        });
}

// Teardown order: the UI before the runtime it draws into, then the camera outputs, then the
// receiver.
HostCamera::~HostCamera() {
    ui_.reset();
    runtime_.reset();
    StopCameraOutput(outputs_);
    receiver_.Stop();
}

camera::CameraPhoneContext HostCamera::PhoneContext() const {
    camera::CameraPhoneContext context;
    context.dataDirectory = services_.dataDirectory;
    context.send = services_.send;
    context.adbPath = services_.adbPath;
    context.postIdentityChange = services_.postIdentityChange;
    return context;
}

// Wraps work so that ShowState always follows its main-thread continuation, even when work
// returned an empty function; returns whether services_.runTask accepted it.
bool HostCamera::RunTask(std::function<std::function<void()>()> work) {
    return services_.runTask([this, work = std::move(work)]() -> std::function<void()> {
        std::function<void()> done = work();
        return [this, done = std::move(done)] {
            if (done) {
                done();
            }
            // Refreshing after every finished task makes verdicts, messages and session changes
            // appear without further input.
            ShowState();
        };
    });
}

camera::PreviewConverter::Options HostCamera::PreviewOptions() {
    camera::PreviewConverter::Options options;
    options.mirror = mirror_;
    // Runs on the conversion thread. It replaces any picture not yet shown and posts TakePreview
    // only if none is pending; if post fails, posted stays false and the next picture tries again.
    options.onPicture = [box = previewBox_, post = services_.post,
                         this](camera::PreviewPicture picture) {
        std::lock_guard lock(box->mutex);
        box->picture = std::move(picture);
        if (!box->posted) {
            box->posted = post([this] { TakePreview(); });
        }
    };
    // Conversion errors are dropped here.
    options.onError = [](const std::string&) {};
    return options;
}

// Taking the picture and clearing posted under one lock means a picture that arrives afterwards
// posts a fresh call.
void HostCamera::TakePreview() {
    std::optional<camera::PreviewPicture> picture;
    {
        std::lock_guard lock(previewBox_->mutex);
        picture.swap(previewBox_->picture);
        previewBox_->posted = false;
    }
    // Pictures that arrive after Stop, or while no window is open, are discarded.
    if (!picture || !ui_ || !session_->running()) {
        return;
    }
    ui_->SetPreview(desktop::SceneImage::FromBgra(static_cast<std::int32_t>(picture->width),
                                                  static_cast<std::int32_t>(picture->height),
                                                  std::move(picture->bgra)));
    Render();
}

// The window is created once; if createWindow yields nothing, nothing is shown. Later calls only
// refresh it and bring it to the front.
void HostCamera::Open() {
    if (!runtime_) {
        runtime_ = services_.createWindow();
        if (!runtime_) {
            return;
        }
        ui_ = std::make_unique<screens::CameraUi>(*runtime_,
                                                  [this](int id, int) { HandleCommand(id); });
        runtime_->SetMessageHook(
            [this](const platform::WindowEvent& event) { return ui_->PreviewEvent(event); });
        // Closing only sets a flag; Serve calls Close after dispatch has returned.
        runtime_->SetCloseHandler([this] { windowClosing_ = true; });
        // Phones are checked on the first opening only; reopening keeps the last list until
        // Refresh.
        CheckPhones();
    }
    ShowState();
    services_.showInFront(*runtime_);
}

void HostCamera::CheckPhones() {
    // Each check gets a new generation number; results from an older check are dropped when they
    // arrive.
    const std::uint64_t check = ++checks_;
    phones_.clear();
    // Saved receivers are listed first, each marked as checking; the last task appends USB devices
    // later.
    for (const SavedReceiver& receiver : services_.receivers()) {
        Phone phone;
        phone.label =
            (receiver.name.empty() ? receiver.address : receiver.name) + " · " + receiver.address;
        phone.address = receiver.address;
        phone.verdict = std::string(kChecking);
        phones_.push_back(std::move(phone));
    }
    const camera::CameraPhoneContext context = PhoneContext();
    for (const Phone& phone : phones_) {
        // One worker task per address; its continuation updates every row with that address.
        RunTask([this, check, context, address = phone.address]() -> std::function<void()> {
            std::string verdict = camera::CheckCameraSupport(context, address);
            return [this, check, address, verdict = std::move(verdict)] {
                if (check != checks_) {
                    return;
                }
                for (Phone& phone : phones_) {
                    if (phone.address == address) {
                        phone.verdict = verdict;
                    }
                }
            };
        });
    }
    // USB listing runs as its own task; with an empty adb path, the no-argument
    // ListUsbCameraDevices overload is used.
    RunTask([this, check, adb = services_.adbPath]() -> std::function<void()> {
        std::vector<android::CameraUsbDevice> devices;
        try {
            devices =
                adb.empty() ? android::ListUsbCameraDevices() : android::ListUsbCameraDevices(adb);
        } catch (const std::exception&) {
            // No adb or no server: no USB phones to offer.
        }
        return [this, check, devices = std::move(devices)] {
            if (check != checks_) {
                return;
            }
            for (const android::CameraUsbDevice& device : devices) {
                Phone phone;
                phone.label = device.label;
                phone.usb = device;
                phones_.push_back(std::move(phone));
            }
        };
    });
}

// Returns false for ids outside the camera range. Every handled id clears message_ first and ends
// with ShowState.
bool HostCamera::HandleCommand(int id) {
    namespace command = screens::command;
    if (id < command::kCameraFirst || id > command::kCameraLast) {
        return false;
    }
    message_.clear();
    if (id == command::kCameraStart) {
        // The GPU flag is stored inverted: Start receives true when the GPU is allowed.
        session_->Start(chosenAddress_, !gpuDisabled_);
    } else if (id == command::kCameraStop) {
        session_->Stop();
        if (ui_) {
            ui_->SetPreview(nullptr);
        }
    } else if (id == command::kCameraGpu) {
        gpuDisabled_ = !gpuDisabled_;
    } else if (id == command::kCameraMirror) {
        mirror_ = !mirror_;
        if (outputs_.preview) {
            outputs_.preview->SetMirror(mirror_);
        }
    } else if (id == command::kCameraRefresh) {
        CheckPhones();
    } else if (id == command::kCameraFront || id == command::kCameraBack) {
        ChangeFacing(id == command::kCameraFront ? 0 : 1);
    } else if (id == command::kCameraApplyEncoding) {
        ApplyEncoding();
    } else if (id == command::kCameraLoadModule) {
        LoadModule();
    } else if (id >= command::kCameraProfile) {
        profile_ = static_cast<std::uint32_t>(id - command::kCameraProfile);
    } else if (id >= command::kCameraRate) {
        ChooseRate(id - command::kCameraRate);
    } else if (id >= command::kCameraSize) {
        ChooseSize(id - command::kCameraSize);
    } else if (id >= command::kCameraPrepare) {
        Prepare(id - command::kCameraPrepare);
    } else if (id >= command::kCameraPhone) {
        Choose(id - command::kCameraPhone);
    }
    ShowState();
    return true;
}

// Only network rows can be chosen; USB rows are prepared instead, and out-of-range rows are
// ignored.
void HostCamera::Choose(int row) {
    if (row < 0 || row >= static_cast<int>(phones_.size()) || phones_[row].usb) {
        return;
    }
    chosenAddress_ = phones_[row].address;
}

void HostCamera::Prepare(int row) {
    if (row < 0 || row >= static_cast<int>(phones_.size()) || !phones_[row].usb) {
        return;
    }
    {
        std::lock_guard lock(setupGate_->mutex);
        // The gate is refilled at each preparation; with no setup service it stays null.
        setupGate_->service = services_.setup ? services_.setup() : nullptr;
    }
    camera::CameraSetupService setup;
    // Both callbacks hold the gate's lock across the call, so Close waits for a running submit or
    // snapshot to return before clearing the service.
    setup.submit = [gate = setupGate_](const android::SetupRequest& request) {
        std::lock_guard lock(gate->mutex);
        return gate->service != nullptr && gate->service->SubmitSetup(request);
    };
    // A shut gate reads as another device: the preparation ends at once.
    setup.snapshot = [gate = setupGate_] {
        std::lock_guard lock(gate->mutex);
        return gate->service != nullptr ? gate->service->SetupSnapshot() : android::SetupStatus{};
    };
    message_ = kPreparing;
    RunTask([this, context = PhoneContext(), setup,
             device = *phones_[row].usb]() -> std::function<void()> {
        std::string outcome = camera::PrepareUsbDevice(context, setup, device);
        return [this, outcome = std::move(outcome)] {
            // An empty outcome means success.
            message_ = outcome.empty() ? std::string(kPrepared) : outcome;
        };
    });
}

// ChooseFacingMode is given the current facing, size and rate. If no mode is found, or
// RequestConfiguration throws invalid_argument, the refusal text is set.
void HostCamera::ChangeFacing(std::uint32_t facing) {
    const camera::CameraInfo info = receiver_.Info();
    const camera::CameraStatus status = receiver_.Status();
    const auto mode = camera::ChooseFacingMode(
        info.modes, facing, {info.facing, status.width, status.height, status.fps});
    if (!mode) {
        message_ = kModeRefused;
        return;
    }
    try {
        receiver_.RequestConfiguration(mode->facing, mode->width, mode->height, mode->fps,
                                       info.rotation);
    } catch (const std::invalid_argument&) {
        message_ = kModeRefused;
    }
}

// The row indexes Sizes for the current facing, rebuilt from fresh Info; it matches ShowState's
// rows as long as the modes have not changed since.
void HostCamera::ChooseSize(int row) {
    const camera::CameraInfo info = receiver_.Info();
    const camera::CameraStatus status = receiver_.Status();
    const auto sizes = Sizes(ModesOf(info, info.facing));
    if (row < 0 || row >= static_cast<int>(sizes.size())) {
        return;
    }
    // The current frame rate is kept when asking for the new size; failing to find or request a
    // mode ends in kModeRefused.
    const auto mode = camera::ChooseSizeMode(info.modes, info.facing, sizes[row].first,
                                             sizes[row].second, status.fps);
    if (mode) {
        try {
            receiver_.RequestConfiguration(mode->facing, mode->width, mode->height, mode->fps,
                                           info.rotation);
            return;
        } catch (const std::invalid_argument&) {
        }
    }
    message_ = kModeRefused;
}

// The rates are those at the link's current size, the same list ShowState shows.
void HostCamera::ChooseRate(int row) {
    const camera::CameraInfo info = receiver_.Info();
    const camera::CameraStatus status = receiver_.Status();
    const auto rates = Rates(ModesOf(info, info.facing), status.width, status.height);
    if (row < 0 || row >= static_cast<int>(rates.size())) {
        return;
    }
    const auto mode =
        camera::ChooseSizeMode(info.modes, info.facing, status.width, status.height, rates[row]);
    if (mode) {
        try {
            receiver_.RequestConfiguration(mode->facing, mode->width, mode->height, mode->fps,
                                           info.rotation);
            return;
        } catch (const std::invalid_argument&) {
        }
    }
    message_ = kModeRefused;
}

// An unparseable bitrate field, or a request the receiver rejects, shows the encoding refusal;
// profile_ is the last profile command chosen.
void HostCamera::ApplyEncoding() {
    const auto bitrate = camera::ParseEncodingBitrate(ui_ ? ui_->BitrateText() : std::string());
    if (!bitrate) {
        message_ = camera::kEncodingRefusal;
        return;
    }
    try {
        receiver_.RequestEncoding(*bitrate, profile_);
    } catch (const std::invalid_argument&) {
        message_ = camera::kEncodingRefusal;
    }
}

void HostCamera::LoadModule() {
    message_ = kLoadingModule;
    RunTask([this]() -> std::function<void()> {
        // Runs on a worker because it waits up to kModuleLimit; exclusive_caps=1 and card_label
        // are v4l2loopback module options.
        const auto run =
            platform::RunAndCapture({"pkexec", "modprobe", "v4l2loopback", "exclusive_caps=1",
                                     "card_label=" + std::string(camera::kVirtualCameraCard)},
                                    kModuleLimit);
        // An empty result or a nonzero exit code counts as a failed load.
        const bool loaded = run && run->exitCode == 0;
        return [this, loaded] { message_ = loaded ? kModuleLoaded : kModuleFailed; };
    });
}

// Does nothing while the session is not running.
void HostCamera::Tick() {
    if (!session_->running()) {
        return;
    }
    session_->Refresh();
    ShowState();
}

// Status precedence: start progress, then the session error, then message_, then awaiting consent,
// then streaming; otherwise the status is empty.
void HostCamera::ShowState() {
    if (!ui_) {
        return;
    }
    const camera::CameraWorkerState& state = session_->state();
    const camera::CameraStatus link = receiver_.Status();
    const bool streaming = link.status == camera::kCameraStreaming;
    screens::CameraView view;
    for (const Phone& phone : phones_) {
        view.phones.push_back({phone.label, phone.verdict, phone.usb.has_value(),
                               !phone.usb && phone.address == chosenAddress_});
    }
    view.canStart = !session_->running();
    view.canStop = session_->running();
    view.gpuDisabled = gpuDisabled_;
    view.mirror = mirror_;
    if (session_->starting()) {
        view.status = session_->progress();
    } else if (!state.error.empty()) {
        view.status = state.error;
    } else if (!message_.empty()) {
        view.status = message_;
    } else if (state.awaitingApproval) {
        view.status = kAwaitingConsent;
    } else if (streaming) {
        view.status = kStreaming;
    }
    view.output = state.outputLabel;
    view.statistics = Statistics(link);
    if (streaming) {
        const camera::CameraInfo info = receiver_.Info();
        // A streaming link whose Info lists no modes gets the notice and no camera controls.
        if (info.modes.empty()) {
            view.statistics += view.statistics.empty() ? "" : "\n";
            view.statistics += kCameraNeedsNewerApp;
        } else {
            view.cameraControls = true;
            view.facing = static_cast<int>(info.facing);
            const auto modes = ModesOf(info, info.facing);
            const auto sizes = Sizes(modes);
            for (std::size_t i = 0; i < sizes.size(); ++i) {
                view.sizes.push_back(SizeText(sizes[i].first, sizes[i].second));
                // selectedSize and selectedRate keep the view's default when the link's size or
                // rate is not among the listed modes.
                if (sizes[i] == std::pair{link.width, link.height}) {
                    view.selectedSize = static_cast<int>(i);
                }
            }
            const auto rates = Rates(modes, link.width, link.height);
            for (std::size_t i = 0; i < rates.size(); ++i) {
                view.rates.push_back(std::to_string(rates[i]) + " fps");
                if (rates[i] == link.fps) {
                    view.selectedRate = static_cast<int>(i);
                }
            }
        }
    }
    view.profile = static_cast<int>(profile_);
    // When no webcam device is available in the folder, the notice is shown, and loading the
    // module is offered only if canLoadModule says so.
    if (!camera::WebcamOutput::IsAvailable(outputs_.deviceFolder)) {
        view.notice = kCameraDeviceMissing;
        view.canLoadModule = services_.canLoadModule && services_.canLoadModule();
    }
    ui_->Show(view);
    Render();
}

void HostCamera::Serve() {
    if (!runtime_) {
        return;
    }
    // Drains pending events without waiting, and stops early once a close is requested or dispatch
    // returns false.
    while (!windowClosing_ && runtime_->WaitAndDispatch(std::chrono::milliseconds(0))) {
    }
    if (windowClosing_) {
        Close();
    }
}

void HostCamera::Render() {
    if (runtime_) {
        runtime_->RenderIfNeeded();
    }
}

void HostCamera::ApplyTexts() {
    if (ui_) {
        ui_->ApplyTexts();
    }
}

// The gate is shut first so a preparation on a worker stops reaching the service; then the session
// stops and the UI goes before the runtime. Resetting the flag lets a later Open start fresh.
void HostCamera::Close() {
    {
        std::lock_guard lock(setupGate_->mutex);
        setupGate_->service = nullptr;
    }
    session_->Stop();
    windowClosing_ = false;
    ui_.reset();
    runtime_.reset();
}

}  // namespace oru

// ---- The application's part --------------------------------------------------------------

namespace oru {

// The services are built only on the first opening; later calls reuse camera_.
void HostApplication::OpenCamera() {
    if (!camera_) {
        HostCamera::Services services;
        services.dataDirectory = environment_.engineDataDirectory;
        services.adbPath = environment_.executableDirectory / "scrcpy" / "adb";
        services.runTask = [this](std::function<std::function<void()>()> work) {
            // The work runs on a kTaskCamera worker; its continuation travels back in result.then,
            // and the result is always marked succeeded.
            return StartWorker(kTaskCamera, [work = std::move(work)](HostTaskResult& result) {
                result.then = work();
                result.succeeded = true;
            });
        };
        // post sends a result that carries only the call, so the call runs on the main thread by
        // the same path as task results; PreviewOptions stores Post's return as posted.
        services.post = [this](std::function<void()> call) {
            auto result = std::make_unique<HostTaskResult>();
            result->kind = kTaskCamera;
            result->then = std::move(call);
            return Post(kTaskResultMessage, std::move(result));
        };
        services.send = [this](const ControlRequest& request) {
            return SendControlRequest(
                ControlClientContext(settings_, environment_.engineDataDirectory), request);
        };
        services.postIdentityChange = [this](const ReceiverIdentityChange& change) {
            PostIdentityChange(change, std::nullopt);
        };
        services.receivers = [this] { return receivers_.receivers(); };
        // The setup service is fetched at each Prepare and may be null.
        services.setup = [this] { return companionSetup_.get(); };
        services.createWindow = [this] {
            return CreateHiddenRuntime(environment_, screens::CameraWindowOptions());
        };
        services.showInFront = [](desktop::ShellRuntime& runtime) { ShowInFront(runtime); };
        // Module loading is offered only when both pkexec and modprobe are installed.
        services.canLoadModule = [] {
            return platform::IsProgramInstalled("pkexec") &&
                   platform::IsProgramInstalled("modprobe");
        };
        camera_ = std::make_unique<HostCamera>(std::move(services));
    }
    camera_->Open();
}

}  // namespace oru
