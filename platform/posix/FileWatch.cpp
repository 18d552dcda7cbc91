#include "platform/FileWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "platform/posix/UniqueFd.h"

namespace oru::platform {
namespace {

namespace fs = std::filesystem;

// One mask for every watch: the kernel keeps one watch per folder, and the folder of one
// file may be the ancestor another file waits on.
constexpr std::uint32_t kWatchEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                       IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                       IN_MOVE_SELF | IN_ONLYDIR;
// A watched folder went away or moved: the watches no longer look where they should.
constexpr std::uint32_t kStaleEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// What a watched folder is watched for: a child name, which is either a watched file in its
// own folder or the next step towards a missing folder.
struct Awaited {
    std::string child;
    std::optional<std::size_t> file;
};

}  // namespace

struct FileWatch::State {
    std::vector<fs::path> files;
    UniqueFd inotify;
    std::map<int, std::vector<Awaited>> watches;
    bool armed = false;

    // Makes every watch afresh; false when the kernel gives none.
    bool Arm() {
        watches.clear();
        inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!inotify) {
            return false;
        }
        for (std::size_t index = 0; index < files.size(); ++index) {
            fs::path folder = files[index].parent_path();
            Awaited awaited{.child = files[index].filename().string(), .file = index};
            for (;;) {
                const int watch = ::inotify_add_watch(inotify.get(), folder.c_str(), kWatchEvents);
                if (watch >= 0) {
                    watches[watch].push_back(std::move(awaited));
                    break;
                }
                if ((errno != ENOENT && errno != ENOTDIR) || !folder.has_relative_path()) {
                    inotify.reset();
                    return false;
                }
                awaited = {.child = folder.filename().string(), .file = std::nullopt};
                folder = folder.parent_path();
            }
        }
        return true;
    }

    // Takes what the kernel queued; false when the watches must be made afresh (a folder
    // on the way arrived, a watched one went, or events were lost).
    bool Drain(std::vector<bool>& changed) {
        alignas(inotify_event) std::array<char, 4096> buffer{};
        bool current = true;
        for (;;) {
            const ssize_t got = ::read(inotify.get(), buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return current && got < 0 && errno == EAGAIN;
            }
            for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
                inotify_event event{};
                std::memcpy(&event, buffer.data() + at, sizeof(event));
                const char* name = buffer.data() + at + sizeof(inotify_event);
                at += sizeof(inotify_event) + event.len;
                if ((event.mask & (kStaleEvents | IN_Q_OVERFLOW)) != 0) {
                    current = false;
                    continue;
                }
                const auto found = watches.find(event.wd);
                if (found == watches.end() || event.len == 0) {
                    continue;
                }
                const std::string_view child(name, ::strnlen(name, event.len));
                for (const Awaited& awaited : found->second) {
                    if (awaited.child != child) {
                        continue;
                    }
                    if (awaited.file) {
                        changed[*awaited.file] = true;
                    } else {
                        current = false;
                    }
                }
            }
        }
    }
};

FileWatch::FileWatch(std::vector<std::filesystem::path> files) : state_(std::make_unique<State>()) {
    for (auto& file : files) {
        // A relative path that cannot be made absolute (no current folder) is watched as
        // given; the kernel resolves it the same way.
        std::error_code error;
        auto absolute = std::filesystem::absolute(file, error);
        state_->files.push_back((error ? file : absolute).lexically_normal());
    }
}

FileWatch::~FileWatch() = default;

std::vector<bool> FileWatch::TakeChanges() {
    std::vector<bool> changed(state_->files.size(), false);
    if (state_->armed && state_->Drain(changed)) {
        return changed;
    }
    // First look, or the watches went stale: whatever happened meanwhile is unknown. A
    // descriptor that cannot be had is tried again at the next look.
    state_->armed = state_->Arm();
    return std::vector<bool>(state_->files.size(), true);
}

}  // namespace oru::platform
