/*
 * Answers questions about paths and the running kernel with direct POSIX calls. Each failure
 * becomes a neutral answer (false, an empty string or Unknown) rather than an error.
 */
#include "platform/DeviceAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

namespace oru::platform {

PathPresence PresenceOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        return PathPresence::Present;
    }
    // Only a missing path, or a non-directory on the way to it, means Missing; other errors such
    // as EACCES stay Unknown.
    return errno == ENOENT || errno == ENOTDIR ? PathPresence::Missing : PathPresence::Unknown;
}

bool MayOpenForWriting(const std::filesystem::path& path) {
    // The effective identity is the one an open() is judged by.
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

std::string KernelRelease() {
    struct utsname names {};
    if (::uname(&names) != 0) {
        return {};
    }
    return names.release;
}

bool IsRegularFileClosedToOthers(const std::filesystem::path& path) {
    struct stat info {};
    // lstat does not follow links, so a symbolic link, even one to a regular file, gives false.
    if (::lstat(path.c_str(), &info) != 0) {
        return false;
    }
    return S_ISREG(info.st_mode) && (info.st_mode & S_IWOTH) == 0;
}

}  // namespace oru::platform
