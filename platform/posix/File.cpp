/*
 * Writes file contents so they survive a crash. Data goes to a temporary file that is truncated,
 * chmod-ed, written in full and fsync-ed, then renamed over the target, and the parent folder is
 * fsync-ed so the rename itself persists. RenameNoReplace commits a new name without overwriting
 * an existing one, falling back to link plus unlink where the file system rejects
 * RENAME_NOREPLACE. Every public function reports failure by its return value and is noexcept.
 */
#include "platform/File.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix/UniqueFd.h"

namespace oru::platform {
namespace {

// Loops because write may accept only part of the buffer; EINTR retries, and any other error gives
// false.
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

// Errors are ignored because this only makes an already done rename durable. An empty path, the
// parent of a bare file name, means the current folder.
void SyncDirectory(const std::filesystem::path& directory) {
    UniqueFd fd(
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) {
        ::fsync(fd.get());
    }
}

// With RENAME_NOREPLACE, renameat2 fails with EEXIST instead of replacing an existing target.
int SystemRenameNoReplace(const char* from, const char* to) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

}  // namespace

bool WriteFileDurably(const std::filesystem::path& file, std::string_view bytes,
                      std::filesystem::perms mode) noexcept {
    // O_NOFOLLOW makes open fail on a symbolic link at the path, so the write never goes through
    // one.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                       static_cast<mode_t>(mode)));
    if (!fd) {
        return false;
    }
    // An existing file keeps its old bits through O_CREAT; the new content must not.
    bool written = ::fchmod(fd.get(), static_cast<mode_t>(mode)) == 0 &&
                   WriteAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
    if (!written) {
        // The descriptor is closed before the unlink, so no partial file stays under the name; a
        // file that existed before the call is removed too.
        fd.reset();
        ::unlink(file.c_str());
    }
    return written;
}

bool RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to,
                     NoReplaceRename rename) noexcept {
    if ((rename != nullptr ? rename : SystemRenameNoReplace)(from.c_str(), to.c_str()) != 0) {
        // Any error other than EINVAL, such as EEXIST when the target exists, is a plain failure.
        if (errno != EINVAL) {
            return false;
        }
        // The file system does not know the flag. link() never replaces an existing name
        // either; once it has succeeded the new name is committed, and the old one is only a
        // second name of the same file.
        if (::link(from.c_str(), to.c_str()) != 0) {
            return false;
        }
        ::unlink(from.c_str());
    }
    // Reached after renameat2 or after the link fallback; syncing the destination folder makes the
    // new name durable.
    SyncDirectory(to.parent_path());
    return true;
}

FileReplaceResult ReplaceFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                                        std::filesystem::perms mode) noexcept {
    std::filesystem::path temporary = target;
    // For target "a/b.json" the temporary is "a/b.json.tmp", in the same folder, so the rename
    // stays within one file system.
    temporary += ".tmp";
    return ReplaceFileVia(target, temporary, bytes, mode);
}

FileReplaceResult ReplaceFileVia(const std::filesystem::path& target,
                                 const std::filesystem::path& temporary, std::string_view bytes,
                                 std::filesystem::perms mode) noexcept {
    if (!WriteFileDurably(temporary, bytes, mode)) {
        return FileReplaceResult::WriteFailed;
    }
    // Unlike RenameNoReplace, rename replaces an existing target in one step, so readers see
    // either the old contents or the new.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return FileReplaceResult::ReplaceFailed;
    }
    SyncDirectory(target.parent_path());
    return FileReplaceResult::Replaced;
}

std::error_code CopyFileReplacing(const std::filesystem::path& from,
                                  const std::filesystem::path& to) noexcept {
    std::error_code error;
    // Unlike the functions above, there is no temporary file or fsync here; errors come back in
    // the code instead of being thrown.
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    return error;
}

}  // namespace oru::platform
