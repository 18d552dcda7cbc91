#include "android/HelperBlock.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "android/PadlinkRecord.h"

namespace oru::android {
namespace {

constexpr std::string_view kBlockPrefix = "/ORU-PL-Helper-";
constexpr std::string_view kDoneSuffix = "-done";
constexpr std::string_view kResponseTooLarge = "Helper response exceeds limit";

constexpr std::size_t kCancelFlagAt = 66144;
constexpr std::size_t kDoneFlagAt = 66148;
constexpr std::size_t kAnswerLengthAt = 66152;
constexpr std::size_t kAnswerStatusAt = 66156;
constexpr std::size_t kAnswerAt = 66160;
static_assert(kCancelFlagAt == kHelperCommandSize);
static_assert(kAnswerAt + kHelperAnswerLimit == kHelperBlockSize);

}  // namespace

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

std::string HelperBlock::CommandBytes() const {
    return std::string(reinterpret_cast<const char*>(memory_->data()), kHelperCommandSize);
}

void HelperBlock::SetCommandBytes(std::string_view record) {
    std::memcpy(memory_->data(), record.data(), std::min(record.size(), kHelperCommandSize));
}

std::uint32_t HelperBlock::Load(std::size_t offset) const {
    // The mapping is page-aligned and every flag sits at a multiple of 4.
    auto* word = static_cast<std::uint32_t*>(static_cast<void*>(memory_->data() + offset));
    return std::atomic_ref<std::uint32_t>(*word).load(std::memory_order_acquire);
}

void HelperBlock::Store(std::size_t offset, std::uint32_t value) {
    auto* word = static_cast<std::uint32_t*>(static_cast<void*>(memory_->data() + offset));
    std::atomic_ref<std::uint32_t>(*word).store(value, std::memory_order_release);
}

bool HelperBlock::IsCancelled() const {
    return Load(kCancelFlagAt) != 0;
}

void HelperBlock::SetCancelled(bool cancelled) {
    Store(kCancelFlagAt, cancelled ? 1 : 0);
}

bool HelperBlock::IsDone() const {
    return Load(kDoneFlagAt) != 0;
}

void HelperBlock::WriteAnswer(HelperAnswerStatus status, std::string_view text) {
    if (text.size() > kHelperAnswerLimit) {
        status = HelperAnswerStatus::Failed;
        text = kResponseTooLarge;
    }
    std::memcpy(memory_->data() + kAnswerAt, text.data(), text.size());
    Store(kAnswerLengthAt, static_cast<std::uint32_t>(text.size()));
    Store(kAnswerStatusAt, static_cast<std::uint32_t>(status));
    Store(kDoneFlagAt, 1);
}

HelperAnswerStatus HelperBlock::AnswerStatus() const {
    return static_cast<HelperAnswerStatus>(Load(kAnswerStatusAt));
}

std::string HelperBlock::AnswerText() const {
    const std::size_t length = std::min<std::size_t>(Load(kAnswerLengthAt), kHelperAnswerLimit);
    return std::string(reinterpret_cast<const char*>(memory_->data() + kAnswerAt), length);
}

}  // namespace oru::android
