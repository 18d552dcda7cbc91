#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oru::platform {

// Result numbers are the Windows ones, because callers hand them on unchanged.
inline constexpr long kRegSuccess = 0;
inline constexpr long kRegNotFound = 2;        // ERROR_FILE_NOT_FOUND
inline constexpr long kRegAccessDenied = 5;    // ERROR_ACCESS_DENIED
inline constexpr long kRegInvalidData = 13;    // ERROR_INVALID_DATA
inline constexpr long kRegBusy = 170;          // ERROR_BUSY
inline constexpr long kRegBadDatabase = 1009;  // ERROR_BADDB

inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegDword = 4;

struct RegValue {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

// The current user's registry hive. Key paths use '\' ("Software\ORU Stream Host"); key
// and value names compare without regard to ASCII case; "" names a key's default value.
// Each call is one read or one committed write, so every thread and process of the user
// sees the latest committed value at its next read. Failures never throw.
class Registry {
  public:
    // `busyTimeout` bounds the wait for another process's write to finish.
    explicit Registry(std::filesystem::path databaseFile,
                      std::chrono::milliseconds busyTimeout = std::chrono::milliseconds(5000));
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // $XDG_CONFIG_HOME/oru-registry/HKCU.sqlite3 (relative to ~/.config without it).
    static std::filesystem::path DefaultDatabasePath();

    const std::filesystem::path& databaseFile() const { return file_; }

    long QueryValue(std::string_view key, std::string_view name, RegValue& out);
    // Creates the key and its parents when needed.
    long SetValue(std::string_view key, std::string_view name, std::uint32_t type,
                  std::span<const std::uint8_t> data);
    long CreateKey(std::string_view key);
    long DeleteValue(std::string_view key, std::string_view name);
    // Removes the key, every sub-key and all their values.
    long DeleteKeyTree(std::string_view key);
    bool KeyExists(std::string_view key);
    // The names of the key's values, in no particular order; empty on failure.
    std::vector<std::string> ValueNames(std::string_view key);

  private:
    struct Database;
    // Opens the file, sets the journal mode and creates the tables of a new hive; an SQLite
    // result code.
    int OpenAndPrepare(Database& db) const;
    long WithDatabase(bool create, const std::function<long(Database&)>& work);

    std::filesystem::path file_;
    std::chrono::milliseconds busyTimeout_;
    std::mutex mutex_;
    std::unique_ptr<Database> db_;
};

}  // namespace oru::platform
