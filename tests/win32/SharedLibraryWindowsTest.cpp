/*
 * Tests SharedLibrary on Windows with two test DLLs, where the dependent one imports from the
 * other. The tests cover export lookup, moving a library, where imports may be found, the error
 * text when a load fails, the run-time library path, and Unicode thread names. ScopedCurrentFolder
 * and test::ScopedEnv change state for the whole process, the working folder and PATH, and restore
 * it when they go out of scope.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/Folders.h"
#include "platform/SharedLibrary.h"
#include "platform/ThreadName.h"
#include "tests/support/TestEnvironment.h"

namespace oru::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDependency = "oru_test_dependency.dll";
constexpr const char* kDependent = "oru_test_dependent.dll";

// The test DLLs are built into a folder of their own, so that nothing beside the test program
// (which the loader always searches) supplies them.
fs::path BuiltLibrary(const char* name) {
    return ExecutableDirectory() / "libraries" / name;
}

// Puts the working folder somewhere else for the life of the object.
class ScopedCurrentFolder {
  public:
    // old_ is read before the folder changes, so the destructor can go back to it. If the change
    // throws, nothing was altered and no destructor runs.
    explicit ScopedCurrentFolder(const fs::path& folder) : old_(fs::current_path()) {
        fs::current_path(folder);
    }
    ~ScopedCurrentFolder() { fs::current_path(old_); }
    // Copying is deleted so the old folder is restored exactly once.
    ScopedCurrentFolder(const ScopedCurrentFolder&) = delete;
    ScopedCurrentFolder& operator=(const ScopedCurrentFolder&) = delete;

  private:
    fs::path old_;
};

TEST(SharedLibraryWindows, ResolvesExportsByName) {
    std::string error;
    std::optional<SharedLibrary> library = SharedLibrary::Open(BuiltLibrary(kDependency), &error);
    ASSERT_TRUE(library) << error;
    using Function = int (*)();
    // Symbol gives a raw address, which is cast to the export's type. An unknown name gives
    // nullptr.
    auto* value = reinterpret_cast<Function>(library->Symbol("OruDependencyValue"));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value(), 42);
    EXPECT_EQ(library->Symbol("OruNoSuchExport"), nullptr);

    // The optional still holds the library it was moved from, so library-> is valid, but it no
    // longer resolves anything.
    SharedLibrary moved = std::move(*library);
    EXPECT_EQ(library->Symbol("OruDependencyValue"), nullptr);
    EXPECT_NE(moved.Symbol("OruDependencyValue"), nullptr);
}

TEST(SharedLibraryWindows, ImportsComeOnlyFromTheLibrarysOwnFolder) {
    test::TempDir own;
    test::TempDir elsewhere;
    // Only the dependent DLL is in its own folder; the dependency is only elsewhere.
    fs::copy_file(BuiltLibrary(kDependent), own.path() / kDependent);
    fs::copy_file(BuiltLibrary(kDependency), elsewhere.path() / kDependency);

    {
        // The working folder and PATH hold the dependency; neither may supply it.
        ScopedCurrentFolder working(elsewhere.path());
        const char* path = std::getenv("PATH");
        // elsewhere goes first on PATH. With no PATH set, it holds elsewhere followed by a bare
        // ";".
        test::ScopedEnv searchPath("PATH",
                                   elsewhere.path().string() + ";" + (path != nullptr ? path : ""));
        std::string error;
        EXPECT_FALSE(SharedLibrary::Open(own.path() / kDependent, &error));
        // The error is the library path, then ": ", then a reason that is not empty.
        EXPECT_TRUE(error.starts_with((own.path() / kDependent).string() + ": ")) << error;
        EXPECT_GT(error.size(), (own.path() / kDependent).string().size() + 2) << error;
    }

    // Once the dependency sits beside the dependent DLL, the same load succeeds.
    fs::copy_file(BuiltLibrary(kDependency), own.path() / kDependency);
    std::string error;
    std::optional<SharedLibrary> library = SharedLibrary::Open(own.path() / kDependent, &error);
    ASSERT_TRUE(library) << error;
    using Function = int (*)();
    auto* value = reinterpret_cast<Function>(library->Symbol("OruDependentValue"));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value(), 43);
}

TEST(SharedLibraryWindows, MissingFileGivesTheLoadersReason) {
    test::TempDir temp;
    const fs::path missing = temp.path() / "absent.dll";
    std::string error;
    EXPECT_FALSE(SharedLibrary::Open(missing, &error));
    EXPECT_TRUE(error.starts_with(missing.string() + ": ")) << error;
    EXPECT_GT(error.size(), missing.string().size() + 2) << error;
    // The error argument can be left out.
    EXPECT_FALSE(SharedLibrary::Open(missing));
}

TEST(SharedLibraryWindows, RunTimeLibrariesLieBesideTheProgram) {
    // The name is placed beside the program, and the result is always an absolute path.
    EXPECT_EQ(RunTimeLibraryPath("swscale-6.dll"), ExecutableDirectory() / "swscale-6.dll");
    EXPECT_TRUE(RunTimeLibraryPath("swscale-6.dll").is_absolute());
}

TEST(ThreadNameWindows, KeepsTheWholeNameInUnicode) {
    // Longer than Linux keeps, and not ASCII.
    const std::string name = "ORU Camera preview conversion \xC3\xBC";
    std::string seen;
    std::string unnamed = "(not read)";
    // A thread that was never named reads back "".
    std::thread([&] { unnamed = CurrentThreadName(); }).join();
    std::thread([&] {
        SetCurrentThreadName(name);
        seen = CurrentThreadName();
    }).join();
    EXPECT_EQ(seen, name);
    EXPECT_EQ(unnamed, "");
}

}  // namespace
}  // namespace oru::platform
