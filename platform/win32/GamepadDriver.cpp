/*
 * Finds, checks and installs the virtual gamepad bus driver on Windows. QueryGamepadDriver walks
 * every present device for one whose service is kViGEmBusService and turns its device-node status
 * into a state. It then lets the service's pending-deletion flag override that result and, when no
 * device was seen, falls back to a Windows Installer product found by FindGamepadProduct. The
 * package functions only name the files in a folder; GamepadFileTrustOf checks a file's signature
 * through WinVerifyTrust, and RunElevated starts an installer or the uninstall command through the
 * shell's "runas" verb and waits for its exit code.
 */
#include "platform/GamepadDriver.h"

// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include <msi.h>
#include <softpub.h>
#include <wintrust.h>
// clang-format on

#include <array>
#include <string>
#include <system_error>

#include "platform/Folders.h"
#include "platform/System.h"
#include "platform/win32/Wide.h"

namespace oru::platform {
namespace {

namespace fs = std::filesystem;

constexpr wchar_t kViGEmBusService[] = L"ViGEmBus";
constexpr wchar_t kViGEmBusServiceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\ViGEmBus";
// Compared with == against installer data, so product name and publisher must match exactly, case
// included.
constexpr std::wstring_view kViGEmBusProductName = L"ViGEm Bus Driver";
constexpr std::wstring_view kViGEmBusPublisher = L"Nefarius Software Solutions e.U.";
// Looked for under appDirectory/kGamepadFolder; the arguments below are passed as one string.
constexpr std::string_view kViGEmBusInstaller = "ViGEmBus_1.22.0_x64_x86_arm64.exe";
constexpr std::string_view kViGEmBusInstallerArguments = "/exenoui /qn /norestart";
constexpr std::string_view kGamepadFolder = "gamepad";
constexpr std::string_view kOwnSetupStem = "oru-gamepad-setup";
constexpr std::string_view kOwnInf = "OruVirtualGamepad.inf";
constexpr std::string_view kOwnCatalog = "oruvirtualgamepad.cat";
// What the product's name and publisher are read into, in characters.
constexpr DWORD kProductTextSize = 256;

// Gives "" when the path cannot be converted.
std::string Utf8(const fs::path& path) {
    return win32::Narrow(path.native()).value_or(std::string());
}

// The "DriverVersion" of the device's driver key; "" when it cannot be read.
std::string DriverVersion(HDEVINFO devices, SP_DEVINFO_DATA& device) {
    // Failure can come back as either INVALID_HANDLE_VALUE or null, hence both tests.
    HKEY key = ::SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE || key == nullptr) {
        return {};
    }
    std::string version;
    DWORD size = 0;
    // The first call only asks the size in bytes, terminator included.
    if (::RegGetValueW(key, nullptr, L"DriverVersion", RRF_RT_REG_SZ, nullptr, nullptr, &size) ==
            ERROR_SUCCESS &&
        size > 0) {
        std::wstring text(size / sizeof(wchar_t), L'\0');
        if (::RegGetValueW(key, nullptr, L"DriverVersion", RRF_RT_REG_SZ, nullptr, text.data(),
                           &size) == ERROR_SUCCESS) {
            text.resize(::wcsnlen(text.data(), size / sizeof(wchar_t)));
            version = win32::Narrow(text).value_or(std::string());
        }
    }
    ::RegCloseKey(key);
    return version;
}

// Whether the device's service (its SPDRP_SERVICE property) is ViGEmBus, in any case.
bool RunsViGEmBus(HDEVINFO devices, SP_DEVINFO_DATA& device) {
    // One character more than the size handed over stays zero, so the name is always terminated.
    std::array<wchar_t, 256> service{};
    DWORD type = 0;
    if (!::SetupDiGetDeviceRegistryPropertyW(
            devices, &device, SPDRP_SERVICE, &type, reinterpret_cast<PBYTE>(service.data()),
            static_cast<DWORD>((service.size() - 1) * sizeof(wchar_t)), nullptr) ||
        type != REG_SZ) {
        return false;
    }
    // Lengths of -1 mean null-terminated; TRUE ignores case.
    return ::CompareStringOrdinal(service.data(), -1, kViGEmBusService, -1, TRUE) == CSTR_EQUAL;
}

// A nonzero DeleteFlag in the service key is read as a removal that needs a restart to finish.
bool ServiceMarkedForDeletion() {
    DWORD flag = 0;
    DWORD size = sizeof(flag);
    return ::RegGetValueW(HKEY_LOCAL_MACHINE, kViGEmBusServiceKey, L"DeleteFlag", RRF_RT_REG_DWORD,
                          nullptr, &flag, &size) == ERROR_SUCCESS &&
           flag != 0;
}

// Gives "" on any failure, including text longer than kProductTextSize - 1 characters.
std::wstring ProductInfo(const wchar_t* product, const wchar_t* property) {
    std::array<wchar_t, kProductTextSize> text{};
    DWORD length = kProductTextSize;
    if (::MsiGetProductInfoW(product, property, text.data(), &length) != ERROR_SUCCESS) {
        return {};
    }
    return std::wstring(text.data());
}

// COM on this thread while the shell starts a program, as the shell's own verbs may need it.
class ComScope {
  public:
    // CoUninitialize runs only after a successful CoInitializeEx, S_FALSE included, so every
    // successful call is balanced and a thread in another apartment mode is left alone.
    ComScope()
        : initialized_(SUCCEEDED(
              ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
    ~ComScope() {
        if (initialized_) {
            ::CoUninitialize();
        }
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

  private:
    bool initialized_;
};

}  // namespace

GamepadPlaces SystemGamepadPlaces() {
    GamepadPlaces places;
    // Only the application folder is filled in.
    places.appDirectory = ExecutableDirectory();
    return places;
}

GamepadDriverState QueryGamepadDriver(const GamepadPlaces& places) {
    GamepadDriverState status{.name = "ViGEmBus"};
    HDEVINFO devices =
        ::SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    // Without a device list the status returns as constructed, with only its name set.
    if (devices == INVALID_HANDLE_VALUE) {
        return status;
    }
    // Stays NotInstalled unless a device with the matching service is found.
    status.state = kGamepadStateNotInstalled;
    bool found = false;
    DWORD ending = ERROR_NO_MORE_ITEMS;
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        if (!::SetupDiEnumDeviceInfo(devices, index, &device)) {
            ending = ::GetLastError();
            break;
        }
        if (!RunsViGEmBus(devices, device)) {
            continue;
        }
        found = true;
        status.installed = true;
        status.version = DriverVersion(devices, device);
        // Each matching device starts as Unknown and overwrites the one before, and the first
        // Ready device ends the search: a device needing a restart followed by a started one gives
        // Ready.
        status.state = kGamepadStateUnknown;
        ULONG flags = 0;
        ULONG problem = 0;
        if (::CM_Get_DevNode_Status(&flags, &problem, device.DevInst, 0) == CR_SUCCESS) {
            // A pending restart is tested before the started flags.
            if (problem == CM_PROB_NEED_RESTART) {
                status.state = kGamepadStateRestartRequired;
            } else if ((flags & DN_STARTED) != 0 && (flags & DN_HAS_PROBLEM) == 0) {
                status.state = kGamepadStateReady;
                break;
            }
        }
    }
    ::SetupDiDestroyDeviceInfoList(devices);
    // If the walk stopped on an error rather than at the end, the absence of a ready device proves
    // nothing, so the state is Unknown.
    if (status.state != kGamepadStateReady && ending != ERROR_NO_MORE_ITEMS) {
        status.state = kGamepadStateUnknown;
    }
    // A pending deletion outweighs every device state, Ready included.
    if (ServiceMarkedForDeletion()) {
        status.installed = false;
        status.state = kGamepadStateRestartRequired;
    } else if (!found && !FindGamepadProduct(places).empty()) {
        status.installed = true;
        status.state = kGamepadStateUnknown;
    }
    return status;
}

std::string FindGamepadProduct(const GamepadPlaces& /*places*/) {
    // Indexes count up from 0 until MsiEnumProductsW fails, at the end of the list or on any
    // error, which gives "".
    for (DWORD index = 0;; ++index) {
        // Room for a braced product GUID and its terminator.
        std::array<wchar_t, 39> code{};
        if (::MsiEnumProductsW(index, code.data()) != ERROR_SUCCESS) {
            return {};
        }
        if (ProductInfo(code.data(), INSTALLPROPERTY_INSTALLEDPRODUCTNAME) ==
                kViGEmBusProductName &&
            ProductInfo(code.data(), INSTALLPROPERTY_PUBLISHER) == kViGEmBusPublisher) {
            return win32::Narrow(code.data()).value_or(std::string());
        }
    }
}

GamepadFileTrust GamepadFileTrustOf(const fs::path& file) {
    std::error_code error;
    // A missing file or one that is not regular is refused without verification.
    if (!fs::is_regular_file(file, error)) {
        return GamepadFileTrust::Refused;
    }
    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof(fileInfo);
    fileInfo.pcwszFilePath = file.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    // No revocation check and cache-only URL retrieval keep verification off the network.
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // INVALID_HANDLE_VALUE as the window means no user interface.
    const LONG verdict = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // The second call frees the state the first one kept, whatever the verdict.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // Only a verdict of 0 counts as trusted.
    return verdict == 0 ? GamepadFileTrust::Trusted : GamepadFileTrust::Refused;
}

GamepadPackage DriverInstaller(const fs::path& appDirectory) {
    const fs::path installer = appDirectory / kGamepadFolder / kViGEmBusInstaller;
    // The installer is the package's only file and must be signed.
    return GamepadPackage{.installer = installer,
                          .files = {installer},
                          .signedFiles = {installer},
                          .arguments = {std::string(kViGEmBusInstallerArguments)}};
}

GamepadPackage OwnGamepadPackage(const fs::path& folder) {
    const fs::path setup = folder / ExecutableFileName(kOwnSetupStem);
    const fs::path inf = folder / kOwnInf;
    const fs::path catalog = folder / kOwnCatalog;
    // The INF must be present but is not among the signed files; its path is quoted so a folder
    // with spaces stays one argument.
    return GamepadPackage{.installer = setup,
                          .files = {setup, inf, catalog},
                          .signedFiles = {setup, catalog},
                          .arguments = {"install \"" + Utf8(inf) + "\""}};
}

ElevatedRun RunElevated(const GamepadPlaces& /*places*/, const fs::path& program,
                        const std::vector<std::string>& arguments, const fs::path& folder) {
    ElevatedRun run;
    std::string joined;
    for (const std::string& argument : arguments) {
        // Arguments are joined with single spaces and not quoted here; each must carry its own
        // quoting.
        joined += (joined.empty() ? "" : " ") + argument;
    }
    const std::optional<std::wstring> parameters = win32::Widen(joined);
    if (!parameters) {
        run.errorText = win32::SystemErrorText(ERROR_NO_UNICODE_TRANSLATION);
        return run;
    }
    const ComScope com;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    // NOCLOSEPROCESS returns the process handle to wait on; NOASYNC makes the launch complete
    // before the call returns.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.lpVerb = L"runas";
    info.lpFile = program.c_str();
    info.lpParameters = parameters->c_str();
    info.lpDirectory = folder.empty() ? nullptr : folder.c_str();
    info.nShow = SW_HIDE;
    if (!::ShellExecuteExW(&info)) {
        const DWORD error = ::GetLastError();
        // Refusing the elevation prompt is Declined, with no error text.
        if (error == ERROR_CANCELLED) {
            run.outcome = ElevatedRun::Outcome::Declined;
        } else {
            run.errorText = win32::SystemErrorText(error);
        }
        return run;
    }
    // Without a process there is nothing whose end says how the run went.
    if (info.hProcess == nullptr) {
        run.errorText = win32::SystemErrorText(ERROR_INVALID_HANDLE);
        return run;
    }
    // Waits without a time limit for the program to end; the handle closes when `process` goes out
    // of scope.
    const win32::UniqueHandle process(info.hProcess);
    ::WaitForSingleObject(process.get(), INFINITE);
    DWORD exitCode = 0;
    if (!::GetExitCodeProcess(process.get(), &exitCode)) {
        run.errorText = win32::SystemErrorText(::GetLastError());
        return run;
    }
    // Any exit code counts as Exited; callers compare it with InstallerRestartExitCode.
    run.outcome = ElevatedRun::Outcome::Exited;
    run.exitCode = static_cast<int>(exitCode);
    return run;
}

std::optional<ElevatedCommand> GamepadUninstaller(const GamepadPlaces& /*places*/,
                                                  const std::string& product) {
    const std::optional<fs::path> system = win32::SystemFolder();
    if (!system) {
        return std::nullopt;
    }
    // msiexec is named by its full path in the system folder; /x removes the product by its code.
    return ElevatedCommand{.program = *system / L"msiexec.exe",
                           .arguments = {"/x " + product + " /passive /norestart"},
                           .folder = {}};
}

int InstallerRestartExitCode() {
    // Windows Installer's code for success that needs a restart.
    return ERROR_SUCCESS_REBOOT_REQUIRED;
}

}  // namespace oru::platform
