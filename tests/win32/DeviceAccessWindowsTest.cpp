#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <filesystem>
#include <regex>
#include <string>

#include "platform/DeviceAccess.h"
#include "tests/support/TestEnvironment.h"

// What the gamepad support asks of the system about a file, answered from Windows' own
// security descriptors.
namespace oru::platform {
namespace {

namespace fs = std::filesystem;

// Gives `path` exactly the access list `sddl` describes, inherited entries cut off.
bool SetAccessList(const fs::path& path, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                                nullptr)) {
        return false;
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    const bool ok =
        ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) &&
        ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
    ::LocalFree(descriptor);
    return ok;
}

TEST(DeviceAccessWindows, PresenceFollowsWhatIsThere) {
    test::TempDir temp;
    const fs::path file = temp.path() / "node";
    test::WriteFileText(file, "x");
    EXPECT_EQ(PresenceOf(file), PathPresence::Present);
    EXPECT_EQ(PresenceOf(temp.path()), PathPresence::Present);
    EXPECT_EQ(PresenceOf(temp.path() / "missing"), PathPresence::Missing);
    EXPECT_EQ(PresenceOf(temp.path() / "missing" / "node"), PathPresence::Missing);
}

// Wine keeps no access list of its own: it answers one made from the file's mode bits (the
// system and the owner, then everyone for what others may do). So only lists that mode bits
// can say are set here; what they read back as is a list a real Windows gives too.
TEST(DeviceAccessWindows, WritingIsJudgedByTheFilesDescriptorAndAttributes) {
    test::TempDir temp;
    const fs::path file = temp.path() / "rule";
    test::WriteFileText(file, "x");
    EXPECT_TRUE(MayOpenForWriting(file));
    EXPECT_TRUE(MayOpenForWriting(temp.path())) << "a folder one may create files in";

    ASSERT_TRUE(::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(MayOpenForWriting(file)) << "a read-only file";
    ASSERT_TRUE(::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_FALSE(MayOpenForWriting(temp.path() / "missing"));
}

TEST(DeviceAccessWindows, OnlyOwnerAndSystemMayChangeATrustedFile) {
    test::TempDir temp;
    const fs::path file = temp.path() / "installer";
    test::WriteFileText(file, "x");
    struct Case {
        const wchar_t* sddl;
        bool closed;
    };
    const Case cases[] = {
        {L"D:P(A;;FA;;;OW)(A;;FA;;;SY)", true},
        {L"D:P(A;;FA;;;OW)(A;;FRFX;;;WD)", true},
        {L"D:P(A;;FA;;;OW)(A;;FA;;;WD)", false},
        {L"D:P(A;;FA;;;WD)", false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(SetAccessList(file, c.sddl));
        EXPECT_EQ(IsRegularFileClosedToOthers(file), c.closed) << fs::path(c.sddl).string();
    }
    EXPECT_FALSE(IsRegularFileClosedToOthers(temp.path())) << "a folder";
    EXPECT_FALSE(IsRegularFileClosedToOthers(temp.path() / "missing"));
}

TEST(DeviceAccessWindows, KernelReleaseIsTheVersionNumber) {
    EXPECT_TRUE(std::regex_match(KernelRelease(), std::regex(R"(\d+\.\d+\.\d+)")))
        << KernelRelease();
}

}  // namespace
}  // namespace oru::platform
