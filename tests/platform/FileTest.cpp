/*
 * Exercises the atomic file replacement and the no-replace rename against a real temporary folder.
 * The tests expect the writer to stage the bytes in a sibling named after the target plus ".tmp",
 * so they plant objects at that name and check afterwards that it is gone. FileReplaceResult
 * separates a failure before the final rename (WriteFailed, target untouched) from a failure at
 * the rename (ReplaceFailed). RenameNoReplace accepts an injected rename call, which lets the
 * tests imitate file systems that refuse the no-replace flag or fail in other ways.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/File.h"
#include "tests/support/TestEnvironment.h"

namespace oru::platform {
namespace {

namespace fs = std::filesystem;

// Sets the process-wide umask for its lifetime and puts the previous mask back on destruction.
// Copying is deleted, so the old mask is restored exactly once.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t old_;
};

fs::path Temporary(const fs::path& target) {
    // Appends to the whole path string, so settings.json becomes settings.json.tmp rather than
    // getting a replaced extension.
    return fs::path(target.string() + ".tmp");
}

class FileTest : public ::testing::Test {
  protected:
    test::TempDir dir_;
    fs::path target_ = dir_.path() / "settings.json";
};

TEST_F(FileTest, ReplacesOrCreatesTheTargetAndLeavesNoTemporary) {
    // The empty string and a 4-byte string with an embedded NUL check that the length, not a
    // terminator, decides what is written. The explicit size keeps the NUL that a plain literal
    // would cut off.
    const std::string versions[] = {"first version", "", std::string("a\0b\n", 4)};
    for (const std::string& bytes : versions) {
        // The traced sizes are 13, 0 and 4.
        SCOPED_TRACE(bytes.size());
        // The first pass creates the target and the next two replace it.
        ASSERT_EQ(ReplaceFileAtomically(target_, bytes), FileReplaceResult::Replaced);
        EXPECT_EQ(test::ReadFileText(target_), bytes);
        EXPECT_FALSE(fs::exists(Temporary(target_)));
    }
}

TEST_F(FileTest, NewFileGetsExactlyTheRequestedMode) {
    struct Case {
        fs::perms mode;
        std::optional<fs::perms> staleTemporary;  // bits of a ".tmp" left by a crash
    };
    // Modes 0600 over a stale 0777 temporary, 0644 over a stale 0600 one, and 0644 with no
    // temporary. The stale file's own bits must never leak into the result.
    const Case cases[] = {
        {fs::perms::owner_read | fs::perms::owner_write, fs::perms::all},
        {fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
             fs::perms::others_read,
         fs::perms::owner_read | fs::perms::owner_write},
        {fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
             fs::perms::others_read,
         std::nullopt},
    };
    // A restrictive umask must not trim the bits asked for.
    ScopedUmask umask(077);
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        test::WriteFileText(target_, "old");
        if (c.staleTemporary) {
            // The stale text is longer than "new", so any leftover tail would show up in the read
            // below.
            test::WriteFileText(Temporary(target_), "a longer stale temporary content");
            fs::permissions(Temporary(target_), *c.staleTemporary);
        }

        ASSERT_EQ(ReplaceFileAtomically(target_, "new", c.mode), FileReplaceResult::Replaced);

        // Compared exactly: under umask 077, a mode applied only at creation would come out 0600
        // instead of 0644.
        EXPECT_EQ(fs::status(target_).permissions(), c.mode);
        EXPECT_EQ(test::ReadFileText(target_), "new");
        EXPECT_FALSE(fs::exists(Temporary(target_)));
    }
}

TEST_F(FileTest, MissingFolderIsAWriteFailure) {
    const fs::path target = dir_.path() / "missing" / "settings.json";
    // The missing parent must be neither created nor written into.
    EXPECT_EQ(ReplaceFileAtomically(target, "new"), FileReplaceResult::WriteFailed);
    EXPECT_FALSE(fs::exists(target.parent_path()));
}

TEST_F(FileTest, TemporaryThatCannotBeOpenedLeavesTargetAlone) {
    // A directory in the way, or a link someone planted to make us write elsewhere.
    struct Plant {
        const char* what;
        void (*make)(const fs::path& temporary, const fs::path& victim);
    };
    const Plant plants[] = {
        {"directory",
         [](const fs::path& temporary, const fs::path&) { fs::create_directory(temporary); }},
        {"symlink", [](const fs::path& temporary,
                       const fs::path& victim) { fs::create_symlink(victim, temporary); }},
    };
    const fs::path victim = dir_.path() / "victim";
    test::WriteFileText(victim, "keep");
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.what);
        test::WriteFileText(target_, "old");
        // A fresh plant is made at the temporary's name on each pass.
        plant.make(Temporary(target_), victim);

        // The failure must happen before any rename, so the old target stays and the link is not
        // followed into the victim.
        EXPECT_EQ(ReplaceFileAtomically(target_, "new"), FileReplaceResult::WriteFailed);

        EXPECT_EQ(test::ReadFileText(target_), "old");
        EXPECT_EQ(test::ReadFileText(victim), "keep");
        // Removes the plant (the link itself, not the victim) so the next case starts clean.
        fs::remove(Temporary(target_));
    }
}

TEST_F(FileTest, TargetThatCannotBeReplacedIsAReplaceFailure) {
    // A non-empty directory at the target's name makes the final rename fail.
    fs::create_directories(target_ / "inside");

    EXPECT_EQ(ReplaceFileAtomically(target_, "new"), FileReplaceResult::ReplaceFailed);

    EXPECT_TRUE(fs::is_directory(target_ / "inside"));
    // The staged temporary is removed after the failed rename.
    EXPECT_FALSE(fs::exists(Temporary(target_)));
}

// File systems that do not know the no-replace flag answer EINVAL, as this one does; any
// other failure is a real one.
int RefusesTheFlag(const char*, const char*) {
    errno = EINVAL;
    return -1;
}
int CrossesDevices(const char*, const char*) {
    // EXDEV is some other errno, which the last case expects to end in failure with nothing moved.
    errno = EXDEV;
    return -1;
}

TEST_F(FileTest, RenameNoReplaceNeverReplacesWithOrWithoutTheFlag) {
    struct Case {
        const char* what;
        NoReplaceRename rename;
        bool targetExists;
        bool renamed;
    };
    // The first two cases inject no rename call. The refused-flag pair must give the same results,
    // and a taken name is never overwritten either way.
    const Case cases[] = {
        {"new name", nullptr, false, true},
        {"taken name", nullptr, true, false},
        {"new name where the flag is refused", RefusesTheFlag, false, true},
        {"taken name where the flag is refused", RefusesTheFlag, true, false},
        {"rename failing for another reason", CrossesDevices, false, false},
    };
    const fs::path from = dir_.path() / "identity.tmp";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case decides for itself whether the target exists.
        fs::remove(target_);
        test::WriteFileText(from, "new key");
        if (c.targetExists) {
            test::WriteFileText(target_, "pinned key");
        }

        EXPECT_EQ(RenameNoReplace(from, target_, c.rename), c.renamed);

        EXPECT_EQ(fs::exists(from), !c.renamed) << "a failed rename keeps the source";
        if (c.targetExists) {
            EXPECT_EQ(test::ReadFileText(target_), "pinned key");
        } else if (c.renamed) {
            EXPECT_EQ(test::ReadFileText(target_), "new key");
            // A link count of 1 shows the target does not still share its inode with another name.
            EXPECT_EQ(fs::hard_link_count(target_), 1u);
        } else {
            EXPECT_FALSE(fs::exists(target_));
        }
        // fs::remove returns false rather than throwing when the rename already moved the source
        // away.
        fs::remove(from);
    }
}

}  // namespace
}  // namespace oru::platform
