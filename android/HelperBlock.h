#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/SharedMemory.h"

// The shared block of one helper request, created by ORU Padlink under
// "/ORU-PL-Helper-<pid>-<request id>" and answered by the Host, which then sets the done flag
// and posts the semaphore named like the block with "-done" appended:
//
//   0       66,144 bytes  helper command record
//   66,144  u32           cancel flag, set by ORU Padlink
//   66,148  u32           done flag, set to 1 by the Host
//   66,152  u32           answer length in bytes
//   66,156  u32           status: 0 answered, 1 failed (the answer is the error text)
//   66,160  1,048,576     answer bytes (UTF-8)
//
// The flags are read and written atomically; the done flag is stored before the semaphore is
// posted, so a requester that wakes always sees the complete answer.
//
// The requester may shrink its block at any time. The Host's side (the command, the cancel
// flag, the answer) therefore goes through the object's descriptor and never through the
// mapping, where a page past the new end would raise SIGBUS in the Host.
namespace oru::android {

inline constexpr std::size_t kHelperBlockSize = 1114736;
inline constexpr std::size_t kHelperAnswerLimit = 1048576;

enum class HelperAnswerStatus : std::uint32_t { Answered = 0, Failed = 1 };

std::string HelperBlockName(std::uint32_t requesterPid, std::uint64_t requestId);
std::string HelperDoneName(std::uint32_t requesterPid, std::uint64_t requestId);

// A view of a mapped block; the mapping is owned by the view.
class HelperBlock {
  public:
    explicit HelperBlock(std::unique_ptr<platform::SharedMemory> memory);

    // The block of an existing request; nullptr when it is missing, too small or not ours.
    static std::unique_ptr<HelperBlock> Open(std::uint32_t requesterPid, std::uint64_t requestId);

    // The Host's side.
    // A copy of the helper command record; std::nullopt when the block no longer holds it.
    std::optional<std::string> CommandBytes() const;
    // Whether the requester withdrew the request; a block that can no longer be read counts
    // as withdrawn.
    bool IsCancelled() const;
    // Stores the answer and its status, then the done flag. An answer over the limit is
    // replaced by the failure "Helper response exceeds limit". False, with the done flag left
    // clear, when the block no longer holds the answer.
    bool WriteAnswer(HelperAnswerStatus status, std::string_view text);

    // The requester's side, through its own mapping.
    void SetCommandBytes(std::string_view record);
    void SetCancelled(bool cancelled);
    bool IsDone() const;
    // The stored answer.
    HelperAnswerStatus AnswerStatus() const;
    std::string AnswerText() const;

  private:
    std::uint32_t Load(std::size_t offset) const;
    void Store(std::size_t offset, std::uint32_t value);
    bool WriteWord(std::size_t offset, std::uint32_t value);

    std::unique_ptr<platform::SharedMemory> memory_;
};

}  // namespace oru::android
