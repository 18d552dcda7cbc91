#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

// A block of memory shared by processes of the same user under a name ("/ORU-PL-Helper-12-7"):
// the form a named Windows file mapping takes here.
namespace oru::platform {

class SharedMemory {
  public:
    // Creates a zero-filled block of `size` bytes readable and writable by the user only,
    // replacing one a dead process left under the name. The creator removes the name again
    // when the object is destroyed. Throws std::system_error when it cannot be created.
    static std::unique_ptr<SharedMemory> Create(const std::string& name, std::size_t size);
    // Maps an existing block of at least `size` bytes that belongs to this user; nullptr when
    // there is none, it is smaller, or it belongs to someone else.
    static std::unique_ptr<SharedMemory> Open(const std::string& name, std::size_t size);

    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    std::byte* data() const { return data_; }
    std::size_t size() const { return size_; }

    // Copies bytes at `offset` through the object's descriptor instead of the mapping. Any
    // process of the user may shrink the object at any time, and touching a mapped page past
    // its new end raises SIGBUS; these give false instead when the object no longer holds the
    // whole block or the transfer fails. A block shrunk during a write grows again to hold
    // it; the mapping is never touched.
    bool ReadAt(std::size_t offset, std::span<std::byte> into) const;
    bool WriteAt(std::size_t offset, std::span<const std::byte> from);

  private:
    SharedMemory(std::string name, int fd, std::byte* data, std::size_t size, bool owner);
    bool HoldsWholeBlock() const;

    std::string name_;
    int fd_;
    std::byte* data_;
    std::size_t size_;
    bool owner_;
};

}  // namespace oru::platform
