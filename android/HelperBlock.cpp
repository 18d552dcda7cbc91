/*
 * Reads and writes the shared block of one helper request at fixed offsets. The Host's side goes
 * through SharedMemory's ReadAt and WriteAt, while the requester's side touches the mapping
 * directly through Load, Store and memcpy. The Host reads the command, polls the cancel flag and
 * answers with WriteAnswer, which writes the done flag last. The requester sets the command and
 * cancel flag, then checks IsDone before reading AnswerStatus and AnswerText.
 */
#include "android/HelperBlock.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>

#include "android/PadlinkRecord.h"

namespace oru::android {
namespace {

constexpr std::string_view kBlockPrefix = "/ORU-PL-Helper-";
constexpr std::string_view kDoneSuffix = "-done";
constexpr std::string_view kResponseTooLarge = "Helper response exceeds limit";

// The u32 words follow the command record four bytes apart, and the answer fills the rest: 66,160
// + 1,048,576 = 1,114,736, the block size, as the static_asserts check.
constexpr std::size_t kCancelFlagAt = 66144;
constexpr std::size_t kDoneFlagAt = 66148;
constexpr std::size_t kAnswerLengthAt = 66152;
constexpr std::size_t kAnswerStatusAt = 66156;
constexpr std::size_t kAnswerAt = 66160;
static_assert(kCancelFlagAt == kHelperCommandSize);
static_assert(kAnswerAt + kHelperAnswerLimit == kHelperBlockSize);

}  // namespace

// For requester pid 42 and request 7 this gives "/ORU-PL-Helper-42-7"; HelperDoneName then gives
// "/ORU-PL-Helper-42-7-done".
std::string HelperBlockName(std::uint32_t requesterPid, std::uint64_t requestId) {
    return std::string(kBlockPrefix) + std::to_string(requesterPid) + "-" +
           std::to_string(requestId);
}

std::string HelperDoneName(std::uint32_t requesterPid, std::uint64_t requestId) {
    return HelperBlockName(requesterPid, requestId) + std::string(kDoneSuffix);
}

HelperBlock::HelperBlock(std::unique_ptr<platform::SharedMemory> memory)
    : memory_(std::move(memory)) {}

std::unique_ptr<HelperBlock> HelperBlock::Open(std::uint32_t requesterPid,
                                               std::uint64_t requestId) {
    auto memory =
        platform::SharedMemory::Open(HelperBlockName(requesterPid, requestId), kHelperBlockSize);
    if (!memory) {
        return nullptr;
    }
    return std::make_unique<HelperBlock>(std::move(memory));
}

std::optional<std::string> HelperBlock::CommandBytes() const {
    // A zero-filled buffer of the full record size, filled by a single ReadAt; a failed read
    // yields std::nullopt rather than a partial record.
    std::string record(kHelperCommandSize, '\0');
    if (!memory_->ReadAt(0, std::as_writable_bytes(std::span(record)))) {
        return std::nullopt;
    }
    return record;
}

void HelperBlock::SetCommandBytes(std::string_view record) {
    // Copies at most the record size, so a longer record is cut; bytes past a shorter record keep
    // their old contents.
    std::memcpy(memory_->data(), record.data(), std::min(record.size(), kHelperCommandSize));
}

std::uint32_t HelperBlock::Load(std::size_t offset) const {
    // The mapping is page-aligned and every flag sits at a multiple of 4.
    auto* word = static_cast<std::uint32_t*>(static_cast<void*>(memory_->data() + offset));
    // An acquire load through atomic_ref, so the word is read whole even while the other process
    // writes it.
    return std::atomic_ref<std::uint32_t>(*word).load(std::memory_order_acquire);
}

void HelperBlock::Store(std::size_t offset, std::uint32_t value) {
    auto* word = static_cast<std::uint32_t*>(static_cast<void*>(memory_->data() + offset));
    std::atomic_ref<std::uint32_t>(*word).store(value, std::memory_order_release);
}

bool HelperBlock::IsCancelled() const {
    // The requester only ever sets the flag from 0 to 1, so even a byte-wise read sees one
    // of the two.
    std::uint32_t flag = 0;
    return !memory_->ReadAt(kCancelFlagAt, std::as_writable_bytes(std::span(&flag, 1))) ||
           flag != 0;
}

bool HelperBlock::WriteWord(std::size_t offset, std::uint32_t value) {
    return memory_->WriteAt(offset, std::as_bytes(std::span(&value, 1)));
}

void HelperBlock::SetCancelled(bool cancelled) {
    Store(kCancelFlagAt, cancelled ? 1 : 0);
}

bool HelperBlock::IsDone() const {
    return Load(kDoneFlagAt) != 0;
}

bool HelperBlock::WriteAnswer(HelperAnswerStatus status, std::string_view text) {
    // An answer over the limit is replaced by the failure text rather than cut, so the requester
    // never gets a truncated answer marked Answered.
    if (text.size() > kHelperAnswerLimit) {
        status = HelperAnswerStatus::Failed;
        text = kResponseTooLarge;
    }
    // The answer bytes, the length and the status are written first. Any failed write returns
    // before the done flag, so a partial answer is never flagged done.
    if (!memory_->WriteAt(kAnswerAt, std::as_bytes(std::span(text))) ||
        !WriteWord(kAnswerLengthAt, static_cast<std::uint32_t>(text.size())) ||
        !WriteWord(kAnswerStatusAt, static_cast<std::uint32_t>(status))) {
        return false;
    }
    // Each write is complete before the next one starts; the fence keeps the done flag behind
    // them for a requester reading on another processor. The flag only goes from 0 to 1.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return WriteWord(kDoneFlagAt, 1);
}

HelperAnswerStatus HelperBlock::AnswerStatus() const {
    return static_cast<HelperAnswerStatus>(Load(kAnswerStatusAt));
}

std::string HelperBlock::AnswerText() const {
    // The length is clamped to the limit, so a corrupt length word cannot make the copy run past
    // the block's end.
    const std::size_t length = std::min<std::size_t>(Load(kAnswerLengthAt), kHelperAnswerLimit);
    return std::string(reinterpret_cast<const char*>(memory_->data() + kAnswerAt), length);
}

}  // namespace oru::android
