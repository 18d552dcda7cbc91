#include "platform/File.h"

#include <windows.h>

#include <cerrno>
#include <string>

#include "platform/win32/Wide.h"

// Windows keeps no permission bits; a new file takes the access rules of its folder, which in
// the user's profile admit only the user. The `mode` arguments are therefore unused here.
namespace oru::platform {
namespace {

bool WriteAndFlush(const std::filesystem::path& file, std::string_view bytes) {
    win32::UniqueHandle handle(::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) {
        return false;
    }
    while (!bytes.empty()) {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(handle.get(), bytes.data(), chunk, &written, nullptr) || written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return ::FlushFileBuffers(handle.get()) != 0;
}

}  // namespace

FileReplaceResult ReplaceFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                                        std::filesystem::perms mode) noexcept {
    try {
        auto temporary = target;
        temporary += ".tmp";
        return ReplaceFileVia(target, temporary, bytes, mode);
    } catch (...) {
        return FileReplaceResult::WriteFailed;
    }
}

FileReplaceResult ReplaceFileVia(const std::filesystem::path& target,
                                 const std::filesystem::path& temporary, std::string_view bytes,
                                 std::filesystem::perms mode) noexcept {
    if (!WriteFileDurably(temporary, bytes, mode)) {
        return FileReplaceResult::WriteFailed;
    }
    // Write-through returns only once the new name is on disk, as the folder flush does on
    // Linux.
    if (!::MoveFileExW(temporary.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ::DeleteFileW(temporary.c_str());
        return FileReplaceResult::ReplaceFailed;
    }
    return FileReplaceResult::Replaced;
}

bool WriteFileDurably(const std::filesystem::path& file, std::string_view bytes,
                      std::filesystem::perms /*mode*/) noexcept {
    try {
        if (WriteAndFlush(file, bytes)) {
            return true;
        }
        ::DeleteFileW(file.c_str());
    } catch (...) {
    }
    return false;
}

bool RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to,
                     NoReplaceRename rename) noexcept {
    try {
        if (rename != nullptr) {
            if (rename(from.string().c_str(), to.string().c_str()) == 0) {
                return true;
            }
            if (errno != EINVAL) {
                return false;
            }
        }
        // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists.
        return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
    } catch (...) {
        return false;
    }
}

// CopyFileW itself: the C++ library's copy cannot tell two files of one drive apart here and
// refuses every replacement as a copy onto itself.
std::error_code CopyFileReplacing(const std::filesystem::path& from,
                                  const std::filesystem::path& to) noexcept {
    if (!::CopyFileW(from.c_str(), to.c_str(), FALSE)) {
        return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
    }
    return {};
}

}  // namespace oru::platform
