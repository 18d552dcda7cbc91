/*
 * platform::ReadFileLimited must return a file's bytes only when its size is at most the limit,
 * and "" for a larger file, a missing path or a folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/ReadFileLimited.h"
#include "tests/support/TestEnvironment.h"

namespace oru {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(ReadFileLimitedTest, ReturnsWholeFilesWithinTheLimit) {
    test::TempDir dir;
    // The s suffix keeps the embedded NUL; with CR LF and 0xFF it shows the file is read byte for
    // byte, with no newline translation or stop at NUL.
    const std::string bytes = "ab\0\xFF\r\ncd"s;
    test::WriteFileText(dir.path() / "file", bytes);
    fs::create_directory(dir.path() / "folder");
    struct Case {
        const char* name;
        fs::path file;
        std::uintmax_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {"below the limit", dir.path() / "file", bytes.size() + 1, bytes},
        {"exactly the limit", dir.path() / "file", bytes.size(), bytes},
        {"one byte over", dir.path() / "file", bytes.size() - 1, ""},
        {"missing file", dir.path() / "missing", 100, ""},
        {"a folder", dir.path() / "folder", 100, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::ReadFileLimited(c.file, c.limit), c.expected);
    }
}

}  // namespace
}  // namespace oru
