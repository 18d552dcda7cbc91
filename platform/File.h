#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace oru::platform {

enum class FileReplaceResult {
    Replaced,
    WriteFailed,    // "<target>.tmp" could not be created, written or flushed
    ReplaceFailed,  // the rename over the target failed
};

// Writes "<target>.tmp" (truncating), flushes it to disk, renames it over `target` and
// flushes the directory: a crash leaves the old file or the new one, never a mix. `mode`
// is the new file's permission bits. A failed write removes the ".tmp" file.
FileReplaceResult ReplaceFileAtomically(
    const std::filesystem::path& target, std::string_view bytes,
    std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                  std::filesystem::perms::owner_write |
                                  std::filesystem::perms::group_read |
                                  std::filesystem::perms::others_read) noexcept;

// ReplaceFileAtomically through a temporary file the caller names, for files whose
// temporary name is fixed by their format. `temporary` must lie in the target's directory.
FileReplaceResult ReplaceFileVia(const std::filesystem::path& target,
                                 const std::filesystem::path& temporary, std::string_view bytes,
                                 std::filesystem::perms mode) noexcept;

// Writes `file` (truncating) and flushes it to disk; on failure the file is removed.
bool WriteFileDurably(const std::filesystem::path& file, std::string_view bytes,
                      std::filesystem::perms mode) noexcept;

// Copies the file `from` to `to`, replacing a file already there; the system's reason when it
// cannot (a folder or a file in use in the way, a missing source).
std::error_code CopyFileReplacing(const std::filesystem::path& from,
                                  const std::filesystem::path& to) noexcept;

// A rename that never replaces its target, answering as renameat2(2) with RENAME_NOREPLACE
// does: 0, or -1 with errno set.
using NoReplaceRename = int (*)(const char* from, const char* to);

// Renames `from` to `to` only when `to` does not exist yet, and flushes the directory. A file
// system that refuses the no-replace flag (EINVAL: NFS, some FUSE-backed and encrypted
// homes) gets a hard link under the new name and the old name removed instead; the link
// fails as well when `to` exists, so nothing is ever replaced either way. `rename` stands
// in for the system's call (tests play such a file system with it); null: renameat2.
bool RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to,
                     NoReplaceRename rename = nullptr) noexcept;

}  // namespace oru::platform
