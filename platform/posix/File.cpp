#include "platform/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix/UniqueFd.h"

namespace oru::platform {
namespace {

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void SyncDirectory(const std::filesystem::path& directory) {
    UniqueFd fd(
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) {
        ::fsync(fd.get());
    }
}

}  // namespace

FileReplaceResult ReplaceFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                                        std::filesystem::perms mode) noexcept {
    std::filesystem::path temporary = target;
    temporary += ".tmp";
    {
        UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                           static_cast<mode_t>(mode)));
        if (!fd) {
            return FileReplaceResult::WriteFailed;
        }
        // An existing ".tmp" keeps its old bits through O_CREAT; the new file must not.
        bool written = ::fchmod(fd.get(), static_cast<mode_t>(mode)) == 0 &&
                       WriteAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
        if (!written) {
            fd.reset();
            ::unlink(temporary.c_str());
            return FileReplaceResult::WriteFailed;
        }
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return FileReplaceResult::ReplaceFailed;
    }
    SyncDirectory(target.parent_path());
    return FileReplaceResult::Replaced;
}

}  // namespace oru::platform
