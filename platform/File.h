#pragma once

#include <filesystem>
#include <string_view>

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

// Renames `from` to `to` only when `to` does not exist yet, and flushes the directory.
bool RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;

}  // namespace oru::platform
