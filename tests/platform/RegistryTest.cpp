/*
 * Tests Registry, which keeps named, typed byte values under backslash-separated key paths in an
 * SQLite file, against a fresh file in a TempDir for each test. The tests drive SetValue,
 * CreateKey, QueryValue, DeleteValue, DeleteKeyTree, KeyExists and ValueNames, and check the kReg*
 * status each one returns. They require key and value names to match regardless of ASCII case,
 * ancestors of any written key to exist, and the file to appear only on a write. Separate sqlite3
 * connections opened with OpenDirect play the part of other processes. They hold locks, or plant
 * files the Registry must refuse and leave unchanged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Registry.h"
#include "tests/support/TestEnvironment.h"

namespace oru::platform {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Short enough that a test of a locked database does not wait long.
constexpr auto kBusyTimeout = std::chrono::milliseconds(200);

// Later tests respell this path in other letter cases to check case-insensitive matching.
constexpr std::string_view kHostKey = "Software\\ORU Stream Host";

// Gives a braced byte list the vector type that RegValue::data is compared with.
std::vector<std::uint8_t> Bytes(std::initializer_list<std::uint8_t> bytes) {
    return bytes;
}

// "Hi" as REG_SZ data: UTF-16LE with its terminating NUL.
const std::vector<std::uint8_t> kHiSz = {'H', 0, 'i', 0, 0, 0};
// Four-byte payload stored under kRegDword; the tests only compare it byte for byte.
const std::vector<std::uint8_t> kDword = {0x78, 0x56, 0x34, 0x12};

// Deleter for SqliteHandle, so each connection opened by the tests is closed with
// sqlite3_close_v2.
struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;

// A connection of our own, standing for another process that uses the same file.
SqliteHandle OpenDirect(const std::filesystem::path& file) {
    // sqlite3_open_v2 can return a handle even when it fails. Wrapping it before checking the code
    // means that handle is still closed.
    sqlite3* db = nullptr;
    const int code =
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    SqliteHandle handle(db);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_EQ(code, SQLITE_OK);
    return handle;
}

// Runs one or more SQL statements without collecting rows and returns the SQLite result code.
int Exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

class RegistryTest : public ::testing::Test {
  protected:
    // Checks the status against expected and names the key and value on a mismatch. The value is
    // returned as QueryValue left it, even when the query failed.
    RegValue Query(std::string_view key, std::string_view name, long expected = kRegSuccess) {
        RegValue value;
        EXPECT_EQ(registry_.QueryValue(key, name, value), expected) << key << " / " << name;
        return value;
    }

    test::TempDir dir_;
    // Its folder does not exist at first, so tests can see whether and when the Registry creates
    // it.
    std::filesystem::path file_ = dir_.path() / "oru-registry" / "HKCU.sqlite3";
    // Declared after file_, because members are initialised in declaration order and the Registry
    // is built from file_.
    Registry registry_{file_, kBusyTimeout};
};

TEST_F(RegistryTest, StringAndDwordRoundTrip) {
    ASSERT_EQ(registry_.SetValue(kHostKey, "Name", kRegSz, kHiSz), kRegSuccess);
    ASSERT_EQ(registry_.SetValue(kHostKey, "Port", kRegDword, kDword), kRegSuccess);
    // The empty name is the key's default value, stored alongside the named ones.
    ASSERT_EQ(registry_.SetValue(kHostKey, "", kRegSz, kHiSz), kRegSuccess);

    RegValue name = Query(kHostKey, "Name");
    EXPECT_EQ(name.type, kRegSz);
    EXPECT_EQ(name.data, kHiSz);
    RegValue port = Query(kHostKey, "Port");
    EXPECT_EQ(port.type, kRegDword);
    EXPECT_EQ(port.data, kDword);
    EXPECT_EQ(Query(kHostKey, "").data, kHiSz);

    // Overwriting replaces type and data together.
    ASSERT_EQ(registry_.SetValue(kHostKey, "Name", kRegDword, kDword), kRegSuccess);
    name = Query(kHostKey, "Name");
    EXPECT_EQ(name.type, kRegDword);
    EXPECT_EQ(name.data, kDword);
}

TEST_F(RegistryTest, DefaultValueNamedByEmptyView) {
    ASSERT_EQ(registry_.SetValue(kHostKey, std::string_view{}, kRegSz, kHiSz), kRegSuccess);
    EXPECT_EQ(Query(kHostKey, "").data, kHiSz);
    EXPECT_EQ(Query(kHostKey, std::string_view{}).data, kHiSz);
    EXPECT_THAT(registry_.ValueNames(kHostKey), UnorderedElementsAre(""));
    EXPECT_EQ(registry_.DeleteValue(kHostKey, std::string_view{}), kRegSuccess);
}

TEST_F(RegistryTest, KeyAndValueNamesIgnoreAsciiCase) {
    ASSERT_EQ(registry_.SetValue(kHostKey, "Language", kRegDword, kDword), kRegSuccess);

    // Both the key path and the value name are spelled in other cases than when written, and the
    // value is still found.
    EXPECT_EQ(Query("SOFTWARE\\oru stream host", "LANGUAGE").data, kDword);
    EXPECT_TRUE(registry_.KeyExists("software\\ORU STREAM HOST"));

    // Another spelling writes the same value, which keeps its first spelling.
    ASSERT_EQ(registry_.SetValue("software\\oru STREAM host", "language", kRegSz, kHiSz),
              kRegSuccess);
    EXPECT_EQ(Query(kHostKey, "Language").data, kHiSz);
    // Only one entry remains, under the first spelling, so the second write updated the value
    // instead of adding one.
    EXPECT_THAT(registry_.ValueNames(kHostKey), UnorderedElementsAre("Language"));

    EXPECT_EQ(registry_.DeleteValue("SOFTWARE\\ORU STREAM HOST", "LANGUAGE"), kRegSuccess);
    EXPECT_THAT(registry_.ValueNames(kHostKey), IsEmpty());
}

TEST_F(RegistryTest, DataOfAnyTypeAndLengthComesBackAsWritten) {
    // A type with no kReg constant here; any type number must be stored and returned as given.
    constexpr std::uint32_t kRegBinary = 3;
    ASSERT_EQ(registry_.SetValue(kHostKey, "Blob", kRegBinary, Bytes({0, 1, 0xFF})), kRegSuccess);
    ASSERT_EQ(registry_.SetValue(kHostKey, "Empty", kRegSz, {}), kRegSuccess);

    RegValue blob = Query(kHostKey, "Blob");
    EXPECT_EQ(blob.type, kRegBinary);
    EXPECT_EQ(blob.data, Bytes({0, 1, 0xFF}));

    RegValue empty;
    // Filled beforehand so the test shows that QueryValue clears the data for an empty value
    // instead of leaving old bytes.
    empty.data = {1, 2, 3};
    ASSERT_EQ(registry_.QueryValue(kHostKey, "Empty", empty), kRegSuccess);
    EXPECT_EQ(empty.type, kRegSz);
    EXPECT_THAT(empty.data, IsEmpty());
}

TEST_F(RegistryTest, DeleteValueRemovesOnlyThatValue) {
    ASSERT_EQ(registry_.SetValue(kHostKey, "A", kRegDword, kDword), kRegSuccess);
    ASSERT_EQ(registry_.SetValue(kHostKey, "B", kRegDword, kDword), kRegSuccess);

    EXPECT_EQ(registry_.DeleteValue(kHostKey, "A"), kRegSuccess);
    Query(kHostKey, "A", kRegNotFound);
    EXPECT_EQ(registry_.DeleteValue(kHostKey, "A"), kRegNotFound);
    // Deleting from a key that does not exist also reports not found.
    EXPECT_EQ(registry_.DeleteValue("Software\\Missing", "A"), kRegNotFound);

    EXPECT_EQ(Query(kHostKey, "B").data, kDword);
    EXPECT_TRUE(registry_.KeyExists(kHostKey));
}

TEST_F(RegistryTest, DeleteKeyTreeRemovesKeySubKeysAndValuesOnly) {
    // Keys that share a prefix with the deleted one, or match it under SQL LIKE wildcards,
    // are siblings and must survive.
    const std::vector<std::string_view> doomed = {
        "Software\\ORU Stream Host",
        "Software\\ORU Stream Host\\Devices",
        "Software\\ORU Stream Host\\Devices\\Phone",
        "Software\\ORU Stream Host\\a_b",
    };
    // These share the deleted key's text prefix, or would match it if _ and % were LIKE wildcards.
    // None lies under the deleted path followed by a backslash.
    const std::vector<std::string_view> kept = {
        "Software\\ORU Stream Host2",     "Software\\ORU Stream Host2\\Devices",
        "Software\\ORU Stream Host Beta", "Software\\ORU Stream_Host",
        "Software\\ORU Stream%",          "Software\\Other",
    };
    for (auto key : doomed) {
        ASSERT_EQ(registry_.SetValue(key, "v", kRegDword, kDword), kRegSuccess);
    }
    for (auto key : kept) {
        ASSERT_EQ(registry_.SetValue(key, "v", kRegDword, kDword), kRegSuccess);
    }

    // Deleted through a differently cased path, which must still match the whole tree.
    EXPECT_EQ(registry_.DeleteKeyTree("SOFTWARE\\oru stream host"), kRegSuccess);

    for (auto key : doomed) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(registry_.KeyExists(key));
        EXPECT_THAT(registry_.ValueNames(key), IsEmpty());
    }
    for (auto key : kept) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(registry_.KeyExists(key));
        EXPECT_EQ(Query(key, "v").data, kDword);
    }
    // The parent is kept: only the named key and what lies beneath it are removed.
    EXPECT_TRUE(registry_.KeyExists("Software"));
    // A second delete finds nothing, so the first one removed the key itself as well.
    EXPECT_EQ(registry_.DeleteKeyTree(kHostKey), kRegNotFound);
}

TEST_F(RegistryTest, DeleteKeyTreeTakesUnderscoreAndPercentLiterally) {
    // If _ acted as a LIKE wildcard, deleting a_b would also take axb and axb\c.
    for (auto key : {"a_b", "axb", "a%b", "a_b\\c", "axb\\c"}) {
        ASSERT_EQ(registry_.SetValue(key, "v", kRegDword, kDword), kRegSuccess);
    }
    EXPECT_EQ(registry_.DeleteKeyTree("a_b"), kRegSuccess);
    EXPECT_FALSE(registry_.KeyExists("a_b"));
    EXPECT_FALSE(registry_.KeyExists("a_b\\c"));
    for (auto key : {"axb", "a%b", "axb\\c"}) {
        EXPECT_TRUE(registry_.KeyExists(key)) << key;
    }

    // "a%" is taken as a key name, not a pattern, so it matches nothing and a%b stays.
    EXPECT_EQ(registry_.DeleteKeyTree("a%"), kRegNotFound);
    EXPECT_TRUE(registry_.KeyExists("a%b"));
}

TEST_F(RegistryTest, ParentKeysExistOnceAChildIsCreated) {
    // Writing into A\B\C and creating X\Y must make every ancestor exist. Siblings, deeper keys
    // and a path with a trailing backslash must not exist.
    ASSERT_EQ(registry_.SetValue("A\\B\\C", "v", kRegDword, kDword), kRegSuccess);
    ASSERT_EQ(registry_.CreateKey("X\\Y"), kRegSuccess);

    for (auto key : {"A", "a\\b", "A\\B\\C", "X", "X\\Y"}) {
        EXPECT_TRUE(registry_.KeyExists(key)) << key;
    }
    for (auto key : {"B", "A\\C", "A\\B\\C\\D", "A\\B\\", "X\\Y\\Z"}) {
        EXPECT_FALSE(registry_.KeyExists(key)) << key;
    }
    // An implied parent has no values of its own, and neither does a key made by CreateKey.
    EXPECT_THAT(registry_.ValueNames("A\\B"), IsEmpty());
    EXPECT_THAT(registry_.ValueNames("X\\Y"), IsEmpty());
}

TEST_F(RegistryTest, ValueNamesListTheKeysOwnValues) {
    for (auto name : {"", "First", "Second"}) {
        ASSERT_EQ(registry_.SetValue(kHostKey, name, kRegDword, kDword), kRegSuccess);
    }
    // A value in a subkey must not be listed under its parent.
    ASSERT_EQ(registry_.SetValue("Software\\ORU Stream Host\\Sub", "Deep", kRegDword, kDword),
              kRegSuccess);

    EXPECT_THAT(registry_.ValueNames(kHostKey), UnorderedElementsAre("", "First", "Second"));
    EXPECT_THAT(registry_.ValueNames("Software\\Missing"), IsEmpty());
}

TEST_F(RegistryTest, MalformedKeyPathsAreRefusedWithoutTouchingTheDisk) {
    // An empty path, a leading or trailing backslash, and an empty component between two
    // backslashes.
    for (std::string_view key : {"", "\\A", "A\\", "A\\\\B"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(registry_.SetValue(key, "v", kRegDword, kDword), kRegInvalidData);
        EXPECT_EQ(registry_.CreateKey(key), kRegInvalidData);
        EXPECT_EQ(registry_.DeleteKeyTree(key), kRegInvalidData);
    }
    // No file appears, so paths are checked before the database is opened or created.
    EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(RegistryTest, MissingDatabaseReadsAsEmptyAndIsNotCreated) {
    RegValue value;
    EXPECT_EQ(registry_.QueryValue(kHostKey, "v", value), kRegNotFound);
    EXPECT_EQ(registry_.DeleteValue(kHostKey, "v"), kRegNotFound);
    EXPECT_EQ(registry_.DeleteKeyTree(kHostKey), kRegNotFound);
    EXPECT_FALSE(registry_.KeyExists(kHostKey));
    EXPECT_THAT(registry_.ValueNames(kHostKey), IsEmpty());
    // Reads and deletes create neither the file nor its folder.
    EXPECT_FALSE(std::filesystem::exists(file_.parent_path()));
}

TEST_F(RegistryTest, WritesCreateAPrivateDatabase) {
    ASSERT_EQ(registry_.CreateKey(kHostKey), kRegSuccess);

    // The first write creates the file with mode 0600 and its folder with mode 0700, both
    // owner-only.
    struct stat info {};
    ASSERT_EQ(::stat(file_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600U);
    ASSERT_EQ(::stat(file_.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700U);
}

TEST_F(RegistryTest, EmptyDatabaseFileIsUsable) {
    // SQLite treats a zero-length file as an empty database, so this file reads as empty and
    // accepts writes.
    test::WriteFileText(file_, "");
    Query(kHostKey, "v", kRegNotFound);
    ASSERT_EQ(registry_.SetValue(kHostKey, "v", kRegDword, kDword), kRegSuccess);
    EXPECT_EQ(Query(kHostKey, "v").data, kDword);
}

TEST_F(RegistryTest, SecondObjectSeesEveryCommittedWriteAtOnce) {
    // Two Registry objects on one file, as two processes would use it.
    Registry other(file_, kBusyTimeout);
    ASSERT_EQ(registry_.SetValue(kHostKey, "v", kRegDword, kDword), kRegSuccess);

    RegValue seen;
    ASSERT_EQ(other.QueryValue(kHostKey, "v", seen), kRegSuccess);
    EXPECT_EQ(seen.data, kDword);

    ASSERT_EQ(other.SetValue(kHostKey, "v", kRegSz, kHiSz), kRegSuccess);
    EXPECT_EQ(Query(kHostKey, "v").data, kHiSz);

    // Deleting the whole parent tree through the other object removes kHostKey as seen by this
    // one.
    ASSERT_EQ(other.DeleteKeyTree("Software"), kRegSuccess);
    EXPECT_FALSE(registry_.KeyExists(kHostKey));
    Query(kHostKey, "v", kRegNotFound);
}

TEST_F(RegistryTest, WriteWhileAnotherProcessHoldsTheDatabaseIsBusy) {
    ASSERT_EQ(registry_.SetValue(kHostKey, "v", kRegDword, kDword), kRegSuccess);

    SqliteHandle holder = OpenDirect(file_);
    // BEGIN EXCLUSIVE takes the write lock and holds it until COMMIT. Each write below should wait
    // up to kBusyTimeout and then report kRegBusy.
    ASSERT_EQ(Exec(holder.get(), "BEGIN EXCLUSIVE"), SQLITE_OK);

    EXPECT_EQ(registry_.SetValue(kHostKey, "w", kRegDword, kDword), kRegBusy);
    EXPECT_EQ(registry_.CreateKey("Software\\Other"), kRegBusy);
    EXPECT_EQ(registry_.DeleteValue(kHostKey, "v"), kRegBusy);
    EXPECT_EQ(registry_.DeleteKeyTree(kHostKey), kRegBusy);
    // Readers are not held up by a writer.
    EXPECT_EQ(Query(kHostKey, "v").data, kDword);

    // Once the lock is released, the same write succeeds and the earlier value is intact.
    ASSERT_EQ(Exec(holder.get(), "COMMIT"), SQLITE_OK);
    EXPECT_EQ(registry_.SetValue(kHostKey, "w", kRegSz, kHiSz), kRegSuccess);
    EXPECT_EQ(Query(kHostKey, "w").data, kHiSz);
    EXPECT_EQ(Query(kHostKey, "v").data, kDword);
}

TEST_F(RegistryTest, FirstOpenWhileAnotherProcessHoldsTheDatabaseIsBusy) {
    // The holder creates a foreign table and keeps an exclusive transaction open before the
    // Registry has used the file. The busy result therefore comes from the Registry's first open.
    std::filesystem::create_directories(file_.parent_path());
    SqliteHandle holder = OpenDirect(file_);
    ASSERT_EQ(Exec(holder.get(),
                   "CREATE TABLE other (x); BEGIN EXCLUSIVE; INSERT INTO other "
                   "VALUES (1)"),
              SQLITE_OK);

    EXPECT_EQ(registry_.SetValue(kHostKey, "v", kRegDword, kDword), kRegBusy);

    ASSERT_EQ(Exec(holder.get(), "COMMIT"), SQLITE_OK);
    EXPECT_EQ(registry_.SetValue(kHostKey, "v", kRegDword, kDword), kRegSuccess);
    EXPECT_EQ(Query(kHostKey, "v").data, kDword);
}

// A fixed-seed linear congruential generator whose top byte at each step becomes the next byte, so
// every run writes the same bytes.
std::string PseudoRandomBytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 0x2545F491;
    for (char& byte : bytes) {
        state = state * 1664525 + 1013904223;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

TEST_F(RegistryTest, CorruptDatabaseFailsAndStaysAsItWas) {
    // Two sizes of noise, one shorter than SQLite's 100-byte file header, and a plain text file;
    // none is a valid database.
    const std::string cases[] = {
        PseudoRandomBytes(8192),
        PseudoRandomBytes(10),
        "[Settings]\nLanguage=id\n",
    };
    for (const std::string& content : cases) {
        SCOPED_TRACE(content.size());
        test::WriteFileText(file_, content);
        {
            // A fresh Registry for each case, destroyed before the file is compared, so nothing it
            // holds open can write afterwards.
            Registry registry(file_, kBusyTimeout);
            RegValue value;
            EXPECT_EQ(registry.QueryValue(kHostKey, "v", value), kRegBadDatabase);
            EXPECT_EQ(registry.SetValue(kHostKey, "v", kRegDword, kDword), kRegBadDatabase);
            EXPECT_EQ(registry.CreateKey(kHostKey), kRegBadDatabase);
            EXPECT_EQ(registry.DeleteValue(kHostKey, "v"), kRegBadDatabase);
            EXPECT_EQ(registry.DeleteKeyTree(kHostKey), kRegBadDatabase);
            // Calls that cannot report an error come back empty.
            EXPECT_FALSE(registry.KeyExists(kHostKey));
            EXPECT_THAT(registry.ValueNames(kHostKey), IsEmpty());
        }
        // Compared byte for byte to show that the Registry neither repairs nor overwrites a file
        // it cannot read.
        EXPECT_TRUE(test::ReadFileText(file_) == content) << "the file was changed";
    }
}

TEST_F(RegistryTest, DatabaseOfANewerSchemaIsLeftUntouched) {
    std::filesystem::create_directories(file_.parent_path());
    {
        SqliteHandle newer = OpenDirect(file_);
        // Plants a table holding one value and sets user_version to 2, which marks the file as a
        // newer schema.
        ASSERT_EQ(Exec(newer.get(),
                       "CREATE TABLE regvalue (path TEXT, name TEXT, type INTEGER, data BLOB);"
                       "INSERT INTO regvalue VALUES ('Software\\ORU Stream Host', 'v', 4, x'01');"
                       "PRAGMA user_version=2;"),
                  SQLITE_OK);
    }
    const auto before = test::ReadFileText(file_);
    ASSERT_TRUE(before);

    RegValue value;
    EXPECT_EQ(registry_.QueryValue(kHostKey, "v", value), kRegBadDatabase);
    EXPECT_EQ(registry_.SetValue(kHostKey, "v", kRegDword, kDword), kRegBadDatabase);
    EXPECT_EQ(registry_.DeleteKeyTree(kHostKey), kRegBadDatabase);

    EXPECT_TRUE(test::ReadFileText(file_) == before) << "the file was changed";
}

TEST(RegistryPathTest, DefaultDatabaseLivesInTheConfigFolder) {
    // The expected path follows XDG_CONFIG_HOME first and then HOME/.config, and it is empty when
    // neither is set.
    test::UserFolders folders;
    EXPECT_EQ(Registry::DefaultDatabasePath(), folders.config() / "oru-registry" / "HKCU.sqlite3");

    test::ScopedEnv noConfig("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(Registry::DefaultDatabasePath(),
              folders.home() / ".config" / "oru-registry" / "HKCU.sqlite3");

    test::ScopedEnv noHome("HOME", std::nullopt);
    EXPECT_TRUE(Registry::DefaultDatabasePath().empty());
    // A Registry built on the empty path is refused writes with kRegAccessDenied.
    Registry registry(Registry::DefaultDatabasePath(), kBusyTimeout);
    EXPECT_EQ(registry.SetValue(kHostKey, "v", kRegDword, kDword), kRegAccessDenied);
}

}  // namespace
}  // namespace oru::platform
