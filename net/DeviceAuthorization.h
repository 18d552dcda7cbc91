#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Which receiver identities the user trusts. Records pin, per device identifier, the
// approved fingerprint, and mark fingerprints as approved; every record is bound to an
// epoch, and revoking all access starts a new epoch. Files live in "device-access" under the
// engine data directory; one process-wide lock guards every operation.
namespace oru {

class TlsConnection;

inline constexpr const char* kDeviceAccessFolder = "device-access";
inline constexpr const char* kPeerPinsFolder = "peer-pins";
inline constexpr const char* kEpochFileName = "epoch";
inline constexpr const char* kInitialEpoch = "initial";

// Raised when a peer's key is unknown or differs from the one pinned for its device.
class ReceiverIdentityChange : public std::runtime_error {
  public:
    ReceiverIdentityChange();
    ReceiverIdentityChange(std::string address, std::string previousFingerprint,
                           std::string fingerprint, std::string deviceId, std::string epoch);

    std::string address;
    std::string previousFingerprint;
    std::string fingerprint;
    std::string deviceId;
    std::string epoch;
};

std::string ReadEpoch(const std::filesystem::path& dataDirectory);

// The fingerprint pinned for `deviceId` under the current epoch, read under the store's
// lock; "" when none is (a missing, unreadable or stale record). Throws what ReadEpoch throws.
std::string PinnedFingerprint(const std::filesystem::path& dataDirectory,
                              std::string_view deviceId);

void VerifyReceiverIdentity(const std::filesystem::path& dataDirectory, std::string_view address,
                            std::string_view fingerprint, std::string_view deviceId);

void AcceptReceiverIdentity(const std::filesystem::path& dataDirectory,
                            const ReceiverIdentityChange& change);

void RecordDenial(std::string_view fingerprint, std::string_view epoch);

bool IsIdentityDenied(const std::filesystem::path& dataDirectory, std::string_view fingerprint);

// Forgets a refusal, so that a renewed review starts undecided.
void ClearDenial(std::string_view fingerprint);

// "Device approval required" unless the peer presented an approved certificate.
void RequireDeviceApproval(const TlsConnection& connection,
                           const std::filesystem::path& dataDirectory);

void RevokeAllDeviceAccess(const std::filesystem::path& dataDirectory);

// Every fingerprint approved under the current epoch, sorted: the "key:" records whose value
// is the fingerprint they are named for. Records hold no device identifiers; ask
// PinnedFingerprint for the identifiers the caller knows. Throws what ReadEpoch throws.
std::vector<std::string> ApprovedFingerprints(const std::filesystem::path& dataDirectory);

// The record file of a key ("device:" + id or "key:" + fingerprint).
std::filesystem::path RecordPath(const std::filesystem::path& dataDirectory, std::string_view key);

// The value of a record's text when its first line equals `epoch`, else "".
std::string RecordValue(std::string_view content, std::string_view epoch);

// The epoch named by an epoch file's text: its first line.
std::string EpochFromText(std::string_view content);

}  // namespace oru
