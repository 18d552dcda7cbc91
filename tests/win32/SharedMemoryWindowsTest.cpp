/*
 * Checks a named shared memory block. Open fails before Create, a new block is zero-filled, and
 * Create refuses a name that is still live. Open refuses a size larger than the block, and writes
 * through one mapping show through the other. Reads and writes are bounds-checked, and the name is
 * gone once both holders are released.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <system_error>

#include "platform/SharedMemory.h"

namespace oru::platform {
namespace {

TEST(SharedMemoryWindows, ABlockIsSharedUnderItsName) {
    constexpr std::size_t kSize = 4096;
    const std::string name = "/ORU-PL-Helper-12-7";
    EXPECT_EQ(SharedMemory::Open(name, kSize), nullptr) << "no block yet";

    auto created = SharedMemory::Create(name, kSize);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->data()[0], std::byte{0});
    EXPECT_EQ(created->data()[kSize - 1], std::byte{0}) << "a new block is zero-filled";
    EXPECT_THROW(SharedMemory::Create(name, kSize), std::system_error)
        << "a live block is never taken over";

    auto opened = SharedMemory::Open(name, kSize);
    ASSERT_NE(opened, nullptr);
    // The block is 4096 bytes, and asking for 1 MiB fails.
    EXPECT_EQ(SharedMemory::Open(name, 1024 * 1024), nullptr) << "smaller than asked for";

    const std::array<std::byte, 3> written = {std::byte{1}, std::byte{2}, std::byte{3}};
    ASSERT_TRUE(created->WriteAt(kSize - 3, written));
    std::array<std::byte, 3> read{};
    ASSERT_TRUE(opened->ReadAt(kSize - 3, read));
    EXPECT_EQ(read, written);
    EXPECT_EQ(std::memcmp(opened->data() + kSize - 3, written.data(), 3), 0);

    // 4094 + 3 runs one byte past 4096.
    EXPECT_FALSE(created->WriteAt(kSize - 2, written)) << "past the end";
    // An offset past the end is refused even when nothing is to be read.
    EXPECT_FALSE(opened->ReadAt(kSize + 1, std::span<std::byte>(read.data(), 0)));

    opened.reset();
    created.reset();
    // Only after both holders are released does the name stop opening.
    EXPECT_EQ(SharedMemory::Open(name, kSize), nullptr) << "the name goes with the last user";
}

}  // namespace
}  // namespace oru::platform
