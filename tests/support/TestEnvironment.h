#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace oru::test {

// A fresh directory under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Sets an environment variable for the life of the object and restores the old value.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// Points HOME and every XDG folder the Host uses at folders of a private temporary
// directory, so a test never touches the real user's files.
class UserFolders {
  public:
    UserFolders();
    ~UserFolders();
    UserFolders(const UserFolders&) = delete;
    UserFolders& operator=(const UserFolders&) = delete;

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path home() const { return root() / "home"; }
    std::filesystem::path config() const { return root() / "config"; }
    std::filesystem::path data() const { return root() / "data"; }
    std::filesystem::path runtime() const { return root() / "runtime"; }

  private:
    TempDir dir_;
    std::map<std::string, std::optional<std::string>> saved_;
};

inline constexpr const char* kNoFailure = "(no failure)";

// The text of the exception that `call` throws, or kNoFailure.
template <typename Call>
std::string FailureOf(Call call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return kNoFailure;
}

// Reads a whole file; std::nullopt when it cannot be opened.
std::optional<std::string> ReadFileText(const std::filesystem::path& file);

// Polls for a condition another thread or process brings about; bounded, so a fault fails a
// test instead of hanging it. True once the condition holds.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// The ids of the processes that this process started and that have not been collected (or,
// on Windows, whose handles are still open), in no particular order.
std::vector<unsigned long> ChildProcessIds();

// Ends process `id` at once, as a kill signal would.
void KillProcess(unsigned long id);

// Why this process does not run in a private network namespace of its own (as
// tests/integration/in-private-network.sh makes one), or std::nullopt when it does. Tests of
// the fixed ports and of broadcasts skip with this reason.
std::optional<std::string> OutsidePrivateNetwork();
void WriteFileText(const std::filesystem::path& file, std::string_view text);

}  // namespace oru::test
