#include "net/DeviceAuthorization.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "base/Hex.h"
#include "net/TlsIdentity.h"
#include "platform/File.h"
#include "platform/System.h"

namespace oru {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIdentityChangedMessage =
    "Receiver TLS identity changed; connection rejected";
constexpr std::string_view kDeviceKeyPrefix = "device:";
constexpr std::string_view kFingerprintKeyPrefix = "key:";
constexpr std::string_view kRecordExtension = ".sha256";
constexpr std::size_t kFingerprintLength = 64;
constexpr std::size_t kSha256Length = 32;
constexpr std::size_t kEpochRandomBytes = 16;
constexpr int kRecordLines = 2;
constexpr int kEpochLines = 1;
// Whom the user trusts is nobody else's business: the folder and its files are private.
constexpr fs::perms kPrivateFolder = fs::perms::owner_all;
constexpr fs::perms kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;

// The files and the refusals share one lock, so that a check and the write that follows it
// within one operation see the same store.
struct AuthorizationState {
    std::mutex mutex;
    // Fingerprint -> the epoch under which the user cancelled its review. Never saved.
    std::map<std::string, std::string, std::less<>> deniedIdentities;
};

AuthorizationState& State() {
    static AuthorizationState state;
    return state;
}

bool IsFingerprint(std::string_view text) {
    return text.size() == kFingerprintLength &&
           text.find_first_not_of(kLowerHexDigits) == std::string_view::npos;
}

std::string DeviceKey(std::string_view deviceId) {
    return std::string(kDeviceKeyPrefix) + std::string(deviceId);
}

std::string FingerprintKey(std::string_view fingerprint) {
    return std::string(kFingerprintKeyPrefix) + std::string(fingerprint);
}

std::string RecordContent(std::string_view epoch, std::string_view value) {
    std::string content(epoch);
    content += '\n';
    content += value;
    return content;
}

// The next line as a reader in text mode sees it: a carriage return right before the line
// feed belongs to the line break, one anywhere else stays. Moves `text` past the line.
std::string_view TakeLine(std::string_view& text) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
        text = {};
        return line;
    }
    text.remove_prefix(end + 1);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

// The file's bytes up to and including its `lines`-th line feed; "" when it cannot be read
// (missing, a folder, no permission). Nothing after those lines is read.
std::string ReadLeadingLines(const fs::path& file, int lines) {
    std::ifstream in(file, std::ios::binary);
    std::string text;
    std::string line;
    for (int i = 0; i < lines && std::getline(in, line); ++i) {
        text += line;
        if (!in.eof()) {
            text += '\n';
        }
    }
    return text;
}

std::string ReadEpochLocked(const fs::path& dataDirectory) {
    const fs::path file = dataDirectory / kDeviceAccessFolder / kEpochFileName;
    std::string epoch = EpochFromText(ReadLeadingLines(file, kEpochLines));
    if (!epoch.empty()) {
        return epoch;
    }
    std::error_code error;
    const bool exists = fs::exists(file, error);
    if (error) {
        throw fs::filesystem_error("exists", file, error);
    }
    if (exists) {
        // Something stands where the epoch belongs but names none: trusting "initial" here
        // would bring back every record a revocation had invalidated.
        throw std::runtime_error("Invalid device authorization state");
    }
    return kInitialEpoch;
}

std::string ReadRecordLocked(const fs::path& dataDirectory, std::string_view epoch,
                             std::string_view key) {
    return RecordValue(ReadLeadingLines(RecordPath(dataDirectory, key), kRecordLines), epoch);
}

void EnsurePrivateFolder(const fs::path& folder) {
    std::error_code error;
    const bool created = fs::create_directories(folder, error);
    if (error) {
        throw fs::filesystem_error("create_directories", folder, error);
    }
    if (created) {
        fs::permissions(folder, kPrivateFolder, fs::perm_options::replace, error);
        if (error) {
            throw fs::filesystem_error("permissions", folder, error);
        }
    }
}

void WriteRecordFile(const fs::path& file, std::string_view content) {
    EnsurePrivateFolder(file.parent_path());
    switch (platform::ReplaceFileAtomically(file, content, kPrivateFile)) {
        case platform::FileReplaceResult::Replaced:
            return;
        case platform::FileReplaceResult::WriteFailed:
            throw std::runtime_error("Cannot save receiver identity");
        case platform::FileReplaceResult::ReplaceFailed:
            throw std::runtime_error("Cannot commit receiver identity");
    }
}

void WriteRecordLocked(const fs::path& dataDirectory, std::string_view key,
                       std::string_view content) {
    WriteRecordFile(RecordPath(dataDirectory, key), content);
}

// false when the folder does not exist. A link is refused: following it would let whoever
// planted it choose what a revocation deletes.
bool FolderExistsUnlinked(const fs::path& folder) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(folder, error);
    if (status.type() == fs::file_type::not_found) {
        return false;
    }
    if (error) {
        throw fs::filesystem_error("symlink_status", folder, error);
    }
    if (fs::is_symlink(status)) {
        throw std::runtime_error("Refusing linked device access directory");
    }
    return true;
}

std::vector<fs::path> RecordFilesIn(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator entry(folder, error);
    if (error) {
        throw fs::filesystem_error("directory_iterator::directory_iterator", folder, error);
    }
    std::vector<fs::path> records;
    for (; entry != fs::directory_iterator(); entry.increment(error)) {
        if (entry->path().extension() != kRecordExtension) {
            continue;
        }
        std::error_code statusError;
        const fs::file_status status = entry->status(statusError);
        // An entry gone since it was listed (or a dangling link) is no folder; removing it
        // below is then harmless.
        if (statusError && status.type() != fs::file_type::not_found) {
            throw fs::filesystem_error("directory_entry::status", entry->path(), statusError);
        }
        if (!fs::is_directory(status)) {
            records.push_back(entry->path());
        }
    }
    if (error) {
        throw fs::filesystem_error("directory_iterator::operator++", folder, error);
    }
    return records;
}

void DeleteRecordFiles(const fs::path& folder) {
    if (!FolderExistsUnlinked(folder)) {
        return;
    }
    for (const fs::path& record : RecordFilesIn(folder)) {
        std::error_code error;
        fs::remove(record, error);
        if (error) {
            throw fs::filesystem_error("remove", record, error);
        }
    }
}

}  // namespace

ReceiverIdentityChange::ReceiverIdentityChange() : ReceiverIdentityChange({}, {}, {}, {}, {}) {}

ReceiverIdentityChange::ReceiverIdentityChange(std::string peerAddress, std::string pinned,
                                               std::string presented, std::string peerDeviceId,
                                               std::string checkedEpoch)
    : std::runtime_error(kIdentityChangedMessage),
      address(std::move(peerAddress)),
      previousFingerprint(std::move(pinned)),
      fingerprint(std::move(presented)),
      deviceId(std::move(peerDeviceId)),
      epoch(std::move(checkedEpoch)) {}

std::string ReadEpoch(const fs::path& dataDirectory) {
    std::lock_guard lock(State().mutex);
    return ReadEpochLocked(dataDirectory);
}

std::string PinnedFingerprint(const fs::path& dataDirectory, std::string_view deviceId) {
    std::lock_guard lock(State().mutex);
    const std::string epoch = ReadEpochLocked(dataDirectory);
    return ReadRecordLocked(dataDirectory, epoch, DeviceKey(deviceId));
}

void VerifyReceiverIdentity(const fs::path& dataDirectory, std::string_view address,
                            std::string_view fingerprint, std::string_view deviceId) {
    std::lock_guard lock(State().mutex);
    const std::string epoch = ReadEpochLocked(dataDirectory);
    const std::string pinned = deviceId.empty()
                                   ? std::string()
                                   : ReadRecordLocked(dataDirectory, epoch, DeviceKey(deviceId));
    // An empty fingerprint would equal the value of any missing record; it is never approved.
    const bool changed =
        (!pinned.empty() && pinned != fingerprint) || fingerprint.empty() ||
        ReadRecordLocked(dataDirectory, epoch, FingerprintKey(fingerprint)) != fingerprint;
    if (changed) {
        throw ReceiverIdentityChange(std::string(address), pinned, std::string(fingerprint),
                                     std::string(deviceId), epoch);
    }
    if (!deviceId.empty() && pinned.empty()) {
        // A new device id presenting an approved key is the same receiver reinstalled or
        // renamed: pin it without asking the user again.
        WriteRecordLocked(dataDirectory, DeviceKey(deviceId), RecordContent(epoch, fingerprint));
    }
}

void AcceptReceiverIdentity(const fs::path& dataDirectory, const ReceiverIdentityChange& change) {
    if (!IsFingerprint(change.fingerprint) ||
        (!change.previousFingerprint.empty() && !IsFingerprint(change.previousFingerprint))) {
        throw std::runtime_error("Invalid device identity");
    }
    AuthorizationState& state = State();
    std::lock_guard lock(state.mutex);
    const std::string epoch = ReadEpochLocked(dataDirectory);
    // The user reviewed the store as it was at the check; approving against a store that has
    // moved on (a revocation, another review of this device) would approve something unseen.
    if (epoch != change.epoch ||
        (!change.deviceId.empty() &&
         ReadRecordLocked(dataDirectory, epoch, DeviceKey(change.deviceId)) !=
             change.previousFingerprint)) {
        throw std::runtime_error("Device access changed; reconnect and review the identity again");
    }
    if (!change.previousFingerprint.empty() && change.previousFingerprint != change.fingerprint) {
        WriteRecordLocked(dataDirectory, FingerprintKey(change.previousFingerprint), "");
    }
    if (!change.deviceId.empty()) {
        WriteRecordLocked(dataDirectory, DeviceKey(change.deviceId),
                          RecordContent(epoch, change.fingerprint));
    }
    WriteRecordLocked(dataDirectory, FingerprintKey(change.fingerprint),
                      RecordContent(epoch, change.fingerprint));
    if (auto denied = state.deniedIdentities.find(change.fingerprint);
        denied != state.deniedIdentities.end()) {
        state.deniedIdentities.erase(denied);
    }
}

void RecordDenial(std::string_view fingerprint, std::string_view epoch) {
    AuthorizationState& state = State();
    std::lock_guard lock(state.mutex);
    state.deniedIdentities.insert_or_assign(std::string(fingerprint), std::string(epoch));
}

bool IsIdentityDenied(const fs::path& dataDirectory, std::string_view fingerprint) {
    AuthorizationState& state = State();
    std::lock_guard lock(state.mutex);
    const std::string epoch = ReadEpochLocked(dataDirectory);
    const auto denied = state.deniedIdentities.find(fingerprint);
    return denied != state.deniedIdentities.end() && denied->second == epoch;
}

void ClearDenial(std::string_view fingerprint) {
    AuthorizationState& state = State();
    std::lock_guard lock(state.mutex);
    if (auto denied = state.deniedIdentities.find(fingerprint);
        denied != state.deniedIdentities.end()) {
        state.deniedIdentities.erase(denied);
    }
}

void RequireDeviceApproval(const TlsConnection& connection, const fs::path& dataDirectory) {
    const std::string fingerprint = PeerFingerprint(connection);
    if (!fingerprint.empty()) {
        std::lock_guard lock(State().mutex);
        const std::string epoch = ReadEpochLocked(dataDirectory);
        if (ReadRecordLocked(dataDirectory, epoch, FingerprintKey(fingerprint)) == fingerprint) {
            return;
        }
    }
    throw std::runtime_error("Device approval required");
}

void RevokeAllDeviceAccess(const fs::path& dataDirectory) {
    std::lock_guard lock(State().mutex);
    std::array<std::uint8_t, kEpochRandomBytes> random{};
    if (!platform::RandomBytes(random)) {
        throw std::runtime_error("Cannot revoke device access");
    }
    const fs::path deviceAccess = dataDirectory / kDeviceAccessFolder;
    if (!FolderExistsUnlinked(deviceAccess)) {
        EnsurePrivateFolder(deviceAccess);
    }
    // The new epoch alone already invalidates every record; deleting the files only tidies.
    WriteRecordFile(deviceAccess / kEpochFileName, LowerHex(random));
    DeleteRecordFiles(deviceAccess);
    DeleteRecordFiles(dataDirectory / kPeerPinsFolder);
}

fs::path RecordPath(const fs::path& dataDirectory, std::string_view key) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(key.data(), key.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != kSha256Length) {
        throw std::runtime_error("Cannot identify receiver");
    }
    std::string name = LowerHex(std::span(digest.data(), length));
    name += kRecordExtension;
    return dataDirectory / kDeviceAccessFolder / name;
}

// A record file as written, epoch line then value, no line break at the end:
//   "initial\n" "5f0c6a1de2b39e8c4d7a06b1f2e3c4d5a6b7c8d9e0f1a2b3c4d5e6f708192a3b"
// After a revocation the epoch line is 32 hex digits such as
// "9c1e4b7a20d35f68e1a0b2c3d4e5f607".
std::string RecordValue(std::string_view content, std::string_view epoch) {
    if (TakeLine(content) != epoch) {
        return {};
    }
    return std::string(TakeLine(content));
}

// An epoch file as a revocation writes it: "9c1e4b7a20d35f68e1a0b2c3d4e5f607" (no line break).
std::string EpochFromText(std::string_view content) {
    return std::string(TakeLine(content));
}

std::vector<std::string> ApprovedFingerprints(const fs::path& dataDirectory) {
    std::lock_guard lock(State().mutex);
    const std::string epoch = ReadEpochLocked(dataDirectory);
    std::vector<std::string> approved;
    std::error_code error;
    fs::directory_iterator entries(dataDirectory / kDeviceAccessFolder, error);
    if (error) {
        // No folder: nothing was ever approved.
        return approved;
    }
    for (const fs::directory_entry& entry : entries) {
        if (entry.path().extension() != kRecordExtension) {
            continue;
        }
        // A record names its key only by digest: a value is an approval when the record of
        // "key:" + value is this very file.
        const std::string value = RecordValue(ReadLeadingLines(entry.path(), kRecordLines), epoch);
        if (IsFingerprint(value) && RecordPath(dataDirectory, FingerprintKey(value)).filename() ==
                                        entry.path().filename()) {
            approved.push_back(value);
        }
    }
    std::sort(approved.begin(), approved.end());
    return approved;
}

}  // namespace oru
