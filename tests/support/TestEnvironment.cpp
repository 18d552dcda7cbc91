/*
 * Provides test helpers that keep a test away from the real user's state: self-removing temporary
 * directories, environment variables set for a scope, and HOME and XDG variables pointed into a
 * private tree. GetEnv and SetEnv underlie ScopedEnv and UserFolders; each object saves the old
 * values when it is built and writes them back in its destructor. Also here are whole-file read
 * and write helpers, a bounded polling wait, and the listing and killing of this process's
 * children, with separate Windows and POSIX versions.
 */
#include "tests/support/TestEnvironment.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <random>
#else
#include <signal.h>
#include <unistd.h>

#include <sstream>
#endif

namespace oru::test {
namespace {

// Keeps "unset" (std::nullopt) apart from "set to empty", so a restore can unset a variable that
// was absent before.
std::optional<std::string> GetEnv(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

// std::nullopt unsets the variable. On Windows, a value of "" has the same effect as std::nullopt.
void SetEnv(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    // An empty value removes the variable.
    ::_putenv_s(name.c_str(), value ? value->c_str() : "");
#else
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
#endif
}

}  // namespace

TempDir::TempDir() {
#ifdef _WIN32
    // No mkdtemp: a random name, taken only when create_directory made it.
    std::random_device random;
    // Tries up to 100 random names. create_directory returns false when the name already exists,
    // so a clash moves on to the next attempt instead of sharing a folder.
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        auto candidate =
            std::filesystem::temp_directory_path() / ("oru-test-" + std::to_string(random()));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
        }
    }
    if (path_.empty()) {
        throw std::runtime_error("no temporary folder");
    }
#else
    // mkdtemp fills in the six trailing X characters in place, so after the call the buffer holds
    // the created directory's name.
    std::string pattern = (std::filesystem::temp_directory_path() / "oru-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
#endif
}

// Every error goes into `ignored`, so the destructor never throws. A tree that cannot be removed
// is left where it is.
TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them writable again first.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // is_directory follows links, so a link to a directory outside the tree would also report
        // true. The symlink check keeps those permissions unchanged.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::remove_all(path_, ignored);
}

// name_ is declared before old_, so it is already set when GetEnv reads the old value. This
// happens before SetEnv overwrites it.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(GetEnv(name_)) {
    SetEnv(name_, value);
}

ScopedEnv::~ScopedEnv() {
    SetEnv(name_, old_);
}

// XDG_CACHE_HOME gets a folder but has no accessor. Each variable's earlier value is saved just
// before it is overwritten.
UserFolders::UserFolders() {
    const std::map<std::string, std::filesystem::path> folders = {
        {"HOME", home()},
        {"XDG_CONFIG_HOME", config()},
        {"XDG_DATA_HOME", data()},
        {"XDG_RUNTIME_DIR", runtime()},
        {"XDG_CACHE_HOME", root() / "cache"},
    };
    for (const auto& [name, folder] : folders) {
        std::filesystem::create_directories(folder);
        saved_[name] = GetEnv(name);
        SetEnv(name, folder.string());
    }
    // Owner-only access (0700), as the XDG base directory rules require of XDG_RUNTIME_DIR.
    std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
#ifdef _WIN32
    // The settings live in the user's registry, not under these folders. Where the registry is
    // a private one (a Wine prefix of the build says so), a test starts from an empty Host
    // key, as it starts from an empty hive file on Linux; a real user's is never touched.
    if (GetEnv("ORU_TEST_PRIVATE_REGISTRY") == "1") {
        ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\ORU Stream Host");
        ::RegDeleteKeyValueW(HKEY_CURRENT_USER,
                             L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                             L"ORU Stream Host");
    }
#endif
}

UserFolders::~UserFolders() {
    for (const auto& [name, value] : saved_) {
        SetEnv(name, value);
    }
}

// Binary mode returns the bytes unchanged, with no CR LF translation on Windows.
std::optional<std::string> ReadFileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileText(const std::filesystem::path& file, std::string_view text) {
    // Missing parent folders are created first, and trunc replaces any earlier content. A failed
    // open also leaves the stream failed, so it throws too.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

// The condition is tested before the deadline, so it gets at least one try even when the limit is
// zero. The default 10 s at 10 ms steps allows about 1000 tries.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

#ifdef _WIN32
std::vector<unsigned long> ChildProcessIds() {
    std::vector<unsigned long> children;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    // If the snapshot cannot be taken, the list comes back empty rather than raising an error.
    if (snapshot == INVALID_HANDLE_VALUE) {
        return children;
    }
    const DWORD self = ::GetCurrentProcessId();
    PROCESSENTRY32W entry{};
    // Process32FirstW requires dwSize to be set first.
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
         more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == self) {
            children.push_back(entry.th32ProcessID);
        }
    }
    ::CloseHandle(snapshot);
    return children;
}

void KillProcess(unsigned long id) {
    // Exit code 9. A process that cannot be opened, because it is gone or access is denied, is
    // left alone.
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, id);
    if (process != nullptr) {
        ::TerminateProcess(process, 9);
        ::CloseHandle(process);
    }
}
#else
std::vector<unsigned long> ChildProcessIds() {
    const std::string self = std::to_string(::getpid());
    std::vector<unsigned long> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Skips non-numeric entries such as "self".
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A process that ends during the scan has no readable stat file and is skipped.
        const std::optional<std::string> stat = ReadFileText(entry.path() / "stat");
        // The command name in parentheses may itself contain ')' or blanks, so the last ')' marks
        // where the fixed fields start.
        const std::size_t end = stat ? stat->rfind(')') : std::string::npos;
        if (end == std::string::npos) {
            continue;
        }
        // ") S 1234 ..." : the state, then the parent's id.
        std::istringstream fields(stat->substr(end + 1));
        std::string state;
        std::string parent;
        fields >> state >> parent;
        // Compares the parent id as text, so no number parsing is needed.
        if (parent == self) {
            children.push_back(std::stoul(name));
        }
    }
    return children;
}

void KillProcess(unsigned long id) {
    ::kill(static_cast<pid_t>(id), SIGKILL);
}
#endif

std::optional<std::string> OutsidePrivateNetwork() {
    // Set by in-private-network.sh: "inside" there, otherwise why no namespace could be had.
    const char* state = std::getenv("ORU_PRIVATE_NETWORK");
    if (state == nullptr) {
        return "not started through in-private-network.sh";
    }
    // Any other value is itself the reason and is returned as it stands.
    if (std::string_view(state) != "inside") {
        return std::string(state);
    }
    return std::nullopt;
}

}  // namespace oru::test
