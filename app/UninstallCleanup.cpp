/*
 * Removes the Host's data at uninstall while keeping the engine identity entries, then clears its
 * settings. RunUninstallCleanup first asks a running instance to close, then cleans the local
 * folder and removes the roaming folder. It touches the registry only when both of those
 * succeeded. Folder cleanup refuses a linked local folder and checks link status before going into
 * the engine folder.
 */
#include "app/UninstallCleanup.h"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <thread>

#include "app/SettingsStore.h"
#include "base/HostFolders.h"
#include "platform/Autostart.h"
#include "platform/SingleInstance.h"
#include "platform/System.h"

namespace oru {
namespace {

constexpr auto kCloseCheckInterval = std::chrono::milliseconds(100);
// 50 checks at 100 ms give the 5 s limit on the wait.
constexpr int kCloseChecks = 50;

void AskRunningHostToClose() {
    // When the request is not delivered, the wait is skipped entirely.
    if (!platform::SendInstanceRequest(platform::InstanceRequest::Close)) {
        return;
    }
    // With "MinimizeToTray" on the Host only hides, and the wait simply runs out.
    for (int check = 0; check < kCloseChecks && platform::IsInstanceRunning(); ++check) {
        std::this_thread::sleep_for(kCloseCheckInterval);
    }
}

bool IsKeptEngineEntry(const std::filesystem::path& name) {
    return std::ranges::any_of(kKeptEngineEntries,
                               [&](std::string_view kept) { return name == kept; });
}

bool IsRealDirectory(const std::filesystem::path& path) {
    // Uses symlink_status, so a link named like the engine folder counts as no directory and is
    // left as it is.
    return std::filesystem::symlink_status(path).type() == std::filesystem::file_type::directory;
}

void RemoveEntriesExcept(const std::filesystem::path& folder,
                         bool (*keep)(const std::filesystem::path&)) {
    // Collect first: removing while iterating a directory is not reliable.
    std::vector<std::filesystem::path> doomed;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (!keep(entry.path().filename())) {
            doomed.push_back(entry.path());
        }
    }
    for (const auto& path : doomed) {
        // For an entry that is a link, remove_all deletes the link itself, not what it points to.
        std::filesystem::remove_all(path);
    }
}

}  // namespace

void CleanLocalHostFolder(const std::filesystem::path& folder) {
    const auto status = std::filesystem::symlink_status(folder);
    // A folder that does not exist counts as already clean.
    if (status.type() == std::filesystem::file_type::not_found) {
        return;
    }
    if (status.type() == std::filesystem::file_type::symlink) {
        throw std::filesystem::filesystem_error(
            "Refusing linked Host data directory", folder,
            std::make_error_code(std::errc::operation_not_permitted));
    }
    RemoveEntriesExcept(
        folder, [](const std::filesystem::path& name) { return name == kEngineFolderName; });
    const auto engine = folder / kEngineFolderName;
    if (IsRealDirectory(engine)) {
        RemoveEntriesExcept(engine, IsKeptEngineEntry);
    }
}

int RunUninstallCleanup(SettingsStore& settings) {
    AskRunningHostToClose();
    try {
        auto local = HostLocalFolder();
        auto roaming = HostRoamingFolder();
        // If either folder is unknown, the run stops before anything is deleted, so the settings
        // also stay.
        if (!local || !roaming) {
            throw std::filesystem::filesystem_error(
                "Host data folders are unknown",
                std::make_error_code(std::errc::no_such_file_or_directory));
        }
        CleanLocalHostFolder(*local);
        std::filesystem::remove_all(*roaming);
    } catch (const std::exception& error) {
        platform::DebugOutput(std::string("Uninstall cleanup failed: ") + error.what());
        return 1;
    }
    // Registry failures are passed over step by step: the folders are already gone.
    const std::string clientId = settings.ReadString("HostClientId", "");
    settings.registry().DeleteKeyTree(kSettingsKey);
    if (!clientId.empty()) {
        settings.WriteString("HostClientId", clientId);
    }
    platform::RemoveAutostartEntry();
    return 0;
}

}  // namespace oru
