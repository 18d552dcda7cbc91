/*
 * Create makes a block of the given size under a fresh name and refuses a name some other process
 * already holds; Open attaches to an existing block and refuses one whose view is smaller than the
 * size asked for. Each view's mapping handle is kept in g_mappings, keyed by the view's address,
 * until the destructor unmaps the view and drops the handle. Neither kind of object has a file
 * descriptor, so fd_ is always -1. ReadAt and WriteAt copy within [0, size_) only.
 */
#include "platform/SharedMemory.h"

#include <windows.h>

#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/win32/Wide.h"

// A named file mapping backed by the paging file, in the session's namespace. Windows removes
// the name with the last handle and view, so nothing a dead process left needs replacing, and
// a mapping never shrinks: the copies check only the block's bounds.
namespace oru::platform {
namespace {

// "/ORU-PL-Helper-12-7" -> "Local\ORU-PL-Helper-12-7"
std::optional<std::wstring> MappingName(std::string_view name) {
    // A leading slash, as in POSIX shared memory names, is accepted and dropped.
    if (name.starts_with('/')) {
        name.remove_prefix(1);
    }
    // An empty name is refused, and so is a backslash, which would take the name outside the Local
    // namespace.
    if (name.empty() || name.find('\\') != std::string_view::npos) {
        return std::nullopt;
    }
    auto wide = win32::Widen(name);
    if (!wide) {
        return std::nullopt;
    }
    return L"Local\\" + *wide;
}

// The mapping handle of each block, by its view.
std::mutex g_mappingsMutex;
// Keyed by the view's address so that the destructor can find the handle from data_ alone.
std::map<const std::byte*, win32::UniqueHandle> g_mappings;

// A length of 0 maps the whole mapping, so the view is as large as the block.
std::byte* MapView(HANDLE mapping) {
    return static_cast<std::byte*>(
        ::MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
}

}  // namespace

SharedMemory::SharedMemory(std::string name, int fd, std::byte* data, std::size_t size, bool owner)
    : name_(std::move(name)), fd_(fd), data_(data), size_(size), owner_(owner) {}

std::unique_ptr<SharedMemory> SharedMemory::Create(const std::string& name, std::size_t size) {
    auto wide = MappingName(name);
    if (!wide || size == 0) {
        throw std::system_error(ERROR_INVALID_PARAMETER, std::system_category(), name);
    }
    // The size is passed as its high and low 32 bits: 4 GiB + 16 bytes gives high 1 and low 16.
    const auto wideSize = static_cast<std::uint64_t>(size);
    win32::UniqueHandle mapping(::CreateFileMappingW(
        INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(wideSize >> 32),
        static_cast<DWORD>(wideSize & 0xFFFFFFFF), wide->c_str()));
    // Read at once, since it also carries ERROR_ALREADY_EXISTS when the call succeeds with a
    // handle to an existing mapping.
    const DWORD error = ::GetLastError();
    if (!mapping) {
        throw std::system_error(static_cast<int>(error), std::system_category(), name);
    }
    // The handle to the existing mapping closes as the exception leaves, so that block is left as
    // it was.
    if (error == ERROR_ALREADY_EXISTS) {
        // Someone alive holds the name: a block with older contents is not a new block.
        throw std::system_error(ERROR_ALREADY_EXISTS, std::system_category(), name);
    }
    std::byte* data = MapView(mapping.get());
    if (data == nullptr) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), name);
    }
    std::lock_guard lock(g_mappingsMutex);
    g_mappings[data] = std::move(mapping);
    // The creator is the owner; neither block kind has a descriptor, hence -1.
    return std::unique_ptr<SharedMemory>(new SharedMemory(name, -1, data, size, true));
}

std::unique_ptr<SharedMemory> SharedMemory::Open(const std::string& name, std::size_t size) {
    auto wide = MappingName(name);
    if (!wide) {
        return nullptr;
    }
    win32::UniqueHandle mapping(
        ::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, wide->c_str()));
    if (!mapping) {
        return nullptr;
    }
    std::byte* data = MapView(mapping.get());
    if (data == nullptr) {
        return nullptr;
    }
    // RegionSize measures the mapped view from its start; a block smaller than the size asked for
    // is refused, and its view is unmapped first.
    MEMORY_BASIC_INFORMATION region{};
    if (::VirtualQuery(data, &region, sizeof(region)) == 0 || region.RegionSize < size) {
        ::UnmapViewOfFile(data);
        return nullptr;
    }
    std::lock_guard lock(g_mappingsMutex);
    g_mappings[data] = std::move(mapping);
    return std::unique_ptr<SharedMemory>(new SharedMemory(name, -1, data, size, false));
}

SharedMemory::~SharedMemory() {
    ::UnmapViewOfFile(data_);
    std::lock_guard lock(g_mappingsMutex);
    g_mappings.erase(data_);
}

// True whenever a view is mapped; both constructors refuse to produce an object without one.
bool SharedMemory::HoldsWholeBlock() const {
    return data_ != nullptr;
}

bool SharedMemory::ReadAt(std::size_t offset, std::span<std::byte> into) const {
    // offset is checked first so that size_ - offset cannot wrap: with size_ 100 and offset 90, a
    // 20-byte read is refused because 20 > 10.
    if (!HoldsWholeBlock() || offset > size_ || into.size() > size_ - offset) {
        return false;
    }
    std::memcpy(into.data(), data_ + offset, into.size());
    return true;
}

bool SharedMemory::WriteAt(std::size_t offset, std::span<const std::byte> from) {
    if (!HoldsWholeBlock() || offset > size_ || from.size() > size_ - offset) {
        return false;
    }
    std::memcpy(data_ + offset, from.data(), from.size());
    return true;
}

}  // namespace oru::platform
