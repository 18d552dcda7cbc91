#pragma once

#include <chrono>
#include <string>
#include <string_view>

// A counting semaphore shared by every process of the user under a name ("/ORU.Stream.Engine.
// Stop.1234"): the form a named Windows event takes here, where one process waits for another
// to signal it.
namespace oru::platform {

class NamedSemaphore {
  public:
    // Creates the semaphore with count 0, replacing one a dead process left under the name.
    // Throws std::system_error when it cannot be created. The creator removes the name again
    // when the object is destroyed.
    explicit NamedSemaphore(std::string name);
    ~NamedSemaphore();
    NamedSemaphore(const NamedSemaphore&) = delete;
    NamedSemaphore& operator=(const NamedSemaphore&) = delete;

    // Waits up to `timeout` for a post; true when one came.
    bool WaitFor(std::chrono::milliseconds timeout);

  private:
    std::string name_;
    void* semaphore_ = nullptr;
};

// Posts the semaphore of that name once; false when no such semaphore exists.
bool PostNamedSemaphore(std::string_view name) noexcept;

// Whether a semaphore of that name exists and this user may post it.
bool NamedSemaphoreExists(std::string_view name) noexcept;

// Removes the name of a semaphore whose creator was killed and could not remove it itself.
void RemoveNamedSemaphore(std::string_view name) noexcept;

}  // namespace oru::platform
