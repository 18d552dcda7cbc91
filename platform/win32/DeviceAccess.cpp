#include "platform/DeviceAccess.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <array>
#include <cstdio>
#include <memory>
#include <vector>

namespace oru::platform {
namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

struct LocalFreer {
    void operator()(void* memory) const noexcept { ::LocalFree(memory); }
};

// What a file's access rights mean for files, so that generic rights in a descriptor compare
// with the specific ones.
GENERIC_MAPPING FileMapping() {
    return {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
}

// Rights that let their holder change what the file holds or who may change it.
constexpr ACCESS_MASK kChangingRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                        FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER;

// The identities Windows itself runs as, which stand where root stands on Linux.
bool IsSystemIdentity(PSID sid) {
    static constexpr std::array<WELL_KNOWN_SID_TYPE, 2> kSystem = {WinLocalSystemSid,
                                                                   WinBuiltinAdministratorsSid};
    for (const WELL_KNOWN_SID_TYPE type : kSystem) {
        if (::IsWellKnownSid(sid, type)) {
            return true;
        }
    }
    // The installer service owns the system's own files.
    PSID installer = nullptr;
    if (!::ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                                  &installer)) {
        return false;
    }
    std::unique_ptr<void, LocalFreer> owned(installer);
    return ::EqualSid(sid, installer) != FALSE;
}

bool VolumeIsReadOnly(const std::filesystem::path& path) {
    std::array<wchar_t, MAX_PATH + 1> volume{};
    if (!::GetVolumePathNameW(path.c_str(), volume.data(), static_cast<DWORD>(volume.size()))) {
        return false;
    }
    DWORD flags = 0;
    if (!::GetVolumeInformationW(volume.data(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) {
        return false;
    }
    return (flags & FILE_READ_ONLY_VOLUME) != 0;
}

}  // namespace

PathPresence PresenceOf(const std::filesystem::path& path) {
    // Opening for no access at all follows a symbolic link to what it names, as stat does.
    HANDLE handle =
        ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
        return PathPresence::Present;
    }
    switch (::GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DIRECTORY:
            return PathPresence::Missing;
        case ERROR_SHARING_VIOLATION:
            return PathPresence::Present;
        default:
            return PathPresence::Unknown;
    }
}

bool MayOpenForWriting(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
         (attributes & FILE_ATTRIBUTE_READONLY) != 0) ||
        VolumeIsReadOnly(path)) {
        return false;
    }
    // The system's own check of the file's descriptor against this process's token: groups,
    // deny entries and privileges all count, as they do when the file is opened.
    constexpr SECURITY_INFORMATION kParts =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD size = 0;
    ::GetFileSecurityW(path.c_str(), kParts, nullptr, 0, &size);
    if (size == 0) {
        return false;
    }
    std::vector<BYTE> descriptor(size);
    if (!::GetFileSecurityW(path.c_str(), kParts, descriptor.data(), size, &size)) {
        return false;
    }
    HANDLE processToken = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &processToken)) {
        return false;
    }
    OwnedHandle process(processToken);
    HANDLE checkToken = nullptr;
    if (!::DuplicateToken(processToken, SecurityImpersonation, &checkToken)) {
        return false;
    }
    OwnedHandle check(checkToken);
    GENERIC_MAPPING mapping = FileMapping();
    DWORD desired = FILE_GENERIC_WRITE;
    ::MapGenericMask(&desired, &mapping);
    PRIVILEGE_SET privileges{};
    DWORD privilegesSize = sizeof(privileges);
    DWORD granted = 0;
    BOOL allowed = FALSE;
    if (!::AccessCheck(descriptor.data(), checkToken, desired, &mapping, &privileges,
                       &privilegesSize, &granted, &allowed)) {
        return false;
    }
    return allowed != FALSE;
}

std::string KernelRelease() {
    // GetVersionEx answers what the program's manifest declares; the kernel's own call tells
    // the truth.
    using RtlGetVersionCall = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) {
        return {};
    }
    const auto call = reinterpret_cast<RtlGetVersionCall>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    if (call == nullptr || call(&version) != 0) {
        return {};
    }
    std::array<char, 48> text{};
    std::snprintf(text.data(), text.size(), "%lu.%lu.%lu", version.dwMajorVersion,
                  version.dwMinorVersion, version.dwBuildNumber);
    return text.data();
}

bool IsRegularFileClosedToOthers(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return false;
    }
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    std::unique_ptr<void, LocalFreer> ownedDescriptor(descriptor);
    // No list at all lets everyone do everything.
    if (dacl == nullptr) {
        return false;
    }
    GENERIC_MAPPING mapping = FileMapping();
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
        void* entry = nullptr;
        if (!::GetAce(dacl, index, &entry)) {
            return false;
        }
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) {
            continue;
        }
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        DWORD rights = allowed->Mask;
        ::MapGenericMask(&rights, &mapping);
        if ((rights & kChangingRights) == 0) {
            continue;
        }
        // A file's group on Windows is seldom one its owner chose ("Users", "None"), so
        // only the owner and the system count as its keepers.
        auto* sid = reinterpret_cast<PSID>(&allowed->SidStart);
        if (!(owner != nullptr && ::EqualSid(sid, owner)) && !IsSystemIdentity(sid)) {
            return false;
        }
    }
    return true;
}

}  // namespace oru::platform
