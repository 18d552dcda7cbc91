/*
 * Tests the store that decides which receiver and camera TLS keys the Host trusts.
 * VerifyReceiverIdentity throws a ReceiverIdentityChange that carries the address, the pinned and
 * presented fingerprints, the device id and the store's epoch. AcceptReceiverIdentity writes
 * records only while that epoch and pin still hold. Each record is a file named by the SHA-256 of
 * "device:<id>" or "key:<fingerprint>", with the epoch on its first line and the value on its
 * second. Revocation writes a fresh epoch, so every older record stops counting. The fixture
 * builds paths inside per-test user folders, and Snapshot proves that refused operations leave the
 * tree unchanged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "net/DeviceAuthorization.h"
#include "net/TlsIdentity.h"
#include "tests/net/support/TlsTestPeers.h"
#include "tests/support/TestEnvironment.h"

namespace oru {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Only echoed back in each raised change as its address; the store itself is keyed by fingerprint
// and device id.
constexpr const char* kAddress = "192.168.1.40";
// Raised by an accept whose reviewed change no longer matches the store's epoch or the device's
// current pin.
constexpr const char* kChanged = "Device access changed; reconnect and review the identity again";
// Raised whenever the epoch file exists but has an empty first line or cannot be read as a file.
constexpr const char* kInvalidState = "Invalid device authorization state";
constexpr const char* kApprovalRequired = "Device approval required";
using test::kNoFailure;

// A lowercase hex digit gives a fingerprint the store accepts (64 lowercase hex characters); 'A'
// or 'g' give ones AcceptReceiverIdentity refuses.
std::string Fingerprint(char digit) {
    return std::string(64, digit);
}

const std::string kOld = Fingerprint('a');
const std::string kNew = Fingerprint('b');

using test::FailureOf;

// The failing operation's name and path of a file-system error, or "" when none was raised.
template <typename Call>
std::pair<std::string, fs::path> FileSystemFailureOf(Call call) {
    // Only filesystem_error is turned into a result; any other exception escapes and fails the
    // calling test.
    try {
        call();
    } catch (const fs::filesystem_error& error) {
        return {error.what(), error.path1()};
    }
    // An empty message and path mean the call finished without a file-system error.
    return {};
}

// Every entry below `root` with its bytes ("<folder>" for folders and "-> target" for
// links): a refused operation must leave this unchanged.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    // A missing root gives an empty map, so a before/after comparison also works when no store
    // exists yet.
    if (!fs::exists(root)) {
        return entries;
    }
    // The default recursive iterator does not descend into linked folders, so a link is recorded
    // by its target text and never walked.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        // The link test comes first because is_directory follows links and would report a link to
        // a folder as a folder.
        if (entry.is_symlink()) {
            entries[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            entries[name] = "<folder>";
        } else {
            // Unreadable files still get a comparable entry instead of ending the snapshot.
            entries[name] = test::ReadFileText(entry.path()).value_or("<unreadable>");
        }
    }
    return entries;
}

// Only the direct children by file name; tests use it to prove no epoch file, temporary or stray
// record was left behind.
std::set<std::string> Names(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

class DeviceAuthorizationTest : public ::testing::Test {
  protected:
    // Mirrors the Host's layout under the user data folder; a check alone must never create this
    // path.
    fs::path data() const { return folders_.data() / "ORU Stream Host" / "oru-engine"; }
    fs::path access() const { return data() / kDeviceAccessFolder; }
    fs::path epochFile() const { return access() / kEpochFileName; }
    fs::path DeviceRecord(std::string_view id) const {
        // Record keys carry a "device:" or "key:" prefix, so a device id and a fingerprint with
        // the same text map to different files.
        return RecordPath(data(), "device:" + std::string(id));
    }
    fs::path KeyRecord(std::string_view fingerprint) const {
        return RecordPath(data(), "key:" + std::string(fingerprint));
    }

    // The change the check raises; std::nullopt when the identity passes.
    std::optional<ReceiverIdentityChange> Check(const std::string& fingerprint,
                                                const std::string& deviceId) {
        // Any other exception, such as kInvalidState or a file-system error, passes through to the
        // test.
        try {
            VerifyReceiverIdentity(data(), kAddress, fingerprint, deviceId);
        } catch (const ReceiverIdentityChange& change) {
            return change;
        }
        return std::nullopt;
    }

    // What the trust review does when the user confirms.
    void Trust(const std::string& fingerprint, const std::string& deviceId) {
        // ASSERT in a void helper returns from Trust only, so an already trusted fingerprint makes
        // the test fail without accepting anything.
        const auto change = Check(fingerprint, deviceId);
        ASSERT_TRUE(change) << "already trusted";
        AcceptReceiverIdentity(data(), *change);
    }

    test::UserFolders folders_;
};

// A default-constructed change still reports the fixed message with every field empty, and copying
// keeps all five fields.
TEST(ReceiverIdentityChange, CarriesTheCheckedFactsUnderOneMessage) {
    const ReceiverIdentityChange empty;
    EXPECT_STREQ(empty.what(), "Receiver TLS identity changed; connection rejected");
    EXPECT_EQ(empty.address + empty.previousFingerprint + empty.fingerprint + empty.deviceId +
                  empty.epoch,
              "");

    const ReceiverIdentityChange change("10.0.0.7", kOld, kNew, "tv-1", "initial");
    const ReceiverIdentityChange copy = change;
    EXPECT_STREQ(copy.what(), "Receiver TLS identity changed; connection rejected");
    EXPECT_EQ(copy.address, "10.0.0.7");
    EXPECT_EQ(copy.previousFingerprint, kOld);
    EXPECT_EQ(copy.fingerprint, kNew);
    EXPECT_EQ(copy.deviceId, "tv-1");
    EXPECT_EQ(copy.epoch, "initial");
}

TEST(DeviceRecords, RecordFileIsNamedByTheKeyDigest) {
    const fs::path data = "/data";
    // The expected name is the lowercase hex SHA-256 of "abc" followed by .sha256, inside the
    // device-access folder.
    EXPECT_EQ(RecordPath(data, "abc"),
              data / "device-access" /
                  "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.sha256");
    EXPECT_EQ(RecordPath(data, "device:Ruang Tamu · 客厅").filename(),
              "b5c123f434b51efc9fd4dfcb5c0275961354e87ed10d6723849763948bfcb60f.sha256")
        << "the digest is over the key's UTF-8 bytes";
}

// RecordValue yields the second line only when the first line equals the epoch exactly: a trailing
// blank or a prefix does not match. A CR before an LF is dropped, but a lone CR stays part of the
// line. Text after the next line break is ignored. A missing second line yields "".
TEST(DeviceRecords, ValueNeedsTheCurrentEpochOnTheFirstLine) {
    const std::string fp = kOld;
    struct Case {
        std::string content;
        std::string epoch;
        std::string value;
    } cases[] = {
        {"initial\n" + fp, "initial", fp},
        {"initial\r\n" + fp + "\r\n", "initial", fp},
        {"initial\n" + fp + "\nmore", "initial", fp},
        {"initial\n" + fp + "\r", "initial", fp + "\r"},
        {"initial\nfirst\rsecond", "initial", "first\rsecond"},
        {"\n" + fp, "", fp},
        {"initial\n", "initial", ""},
        {"initial", "initial", ""},
        {"stale\n" + fp, "initial", ""},
        {"initial \n" + fp, "initial", ""},
        {"initia\n" + fp, "initial", ""},
        {"", "initial", ""},
        {std::string("\0\xff\x01\n", 4) + fp, "initial", ""},
    };
    // SCOPED_TRACE prints the content escaped, so a failing case with control or NUL bytes stays
    // readable.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.content));
        EXPECT_EQ(RecordValue(c.content, c.epoch), c.value);
    }

    // EpochFromText keeps everything before the first LF or CRLF; a final CR with no LF stays, and
    // a leading line break yields "".
    EXPECT_EQ(EpochFromText("9c1e4b7a20d35f68e1a0b2c3d4e5f607"),
              "9c1e4b7a20d35f68e1a0b2c3d4e5f607");
    EXPECT_EQ(EpochFromText("initial\r\nrest"), "initial");
    EXPECT_EQ(EpochFromText("initial\r"), "initial\r");
    EXPECT_EQ(EpochFromText("\ninitial"), "");
}

// "initial" stands in for the epoch until an epoch file exists. After that the file's first line
// is the epoch, and an empty first line or a folder in its place is refused rather than read as
// "initial".
TEST_F(DeviceAuthorizationTest, EpochIsInitialUntilAFileNamesAnother) {
    EXPECT_EQ(ReadEpoch(data()), "initial") << "no data directory at all";
    fs::create_directories(access());
    EXPECT_EQ(ReadEpoch(data()), "initial") << "an empty store";

    const std::pair<std::string, std::string> readable[] = {
        {"9c1e4b7a20d35f68e1a0b2c3d4e5f607", "9c1e4b7a20d35f68e1a0b2c3d4e5f607"},
        {"9c1e4b7a20d35f68e1a0b2c3d4e5f607\r\nrest", "9c1e4b7a20d35f68e1a0b2c3d4e5f607"},
        {"any text at all\n", "any text at all"},
    };
    for (const auto& [content, epoch] : readable) {
        SCOPED_TRACE(content);
        test::WriteFileText(epochFile(), content);
        EXPECT_EQ(ReadEpoch(data()), epoch);
    }

    // Each content yields an empty first line: an empty file, a leading LF, or a bare CRLF.
    for (const std::string content : {"", "\n9c1e4b7a20d35f68e1a0b2c3d4e5f607", "\r\n"}) {
        SCOPED_TRACE(::testing::PrintToString(content));
        test::WriteFileText(epochFile(), content);
        EXPECT_EQ(FailureOf([&] { ReadEpoch(data()); }), kInvalidState);
    }
    fs::remove(epochFile());
    // Replaces the file with a folder of the same name so that reading the epoch meets a non-file.
    fs::create_directory(epochFile());
    EXPECT_EQ(FailureOf([&] { ReadEpoch(data()); }), kInvalidState) << "a folder named epoch";
}

TEST_F(DeviceAuthorizationTest, UnanswerableExistenceQueryNamesTheOperation) {
    fs::create_directories(data());
    // The relative target names the link itself, so resolving device-access loops and exists()
    // cannot answer.
    fs::create_symlink(kDeviceAccessFolder, access());  // a link to itself

    // The error names the exists query and the epoch file path; the check fails the same way
    // instead of treating the store as empty.
    const auto [what, path] = FileSystemFailureOf([&] { ReadEpoch(data()); });
    EXPECT_THAT(what, HasSubstr("exists"));
    EXPECT_EQ(path, epochFile());
    EXPECT_THAT(FileSystemFailureOf([&] { Check(kOld, "tv-1"); }).first, HasSubstr("exists"));
}

// After an approval, the epoch file is emptied. Every check, accept and denial query must then
// raise kInvalidState and write nothing, whether or not a device id is given.
TEST_F(DeviceAuthorizationTest, EmptyEpochFileStopsEveryStoreOperation) {
    Trust(kOld, "tv-1");
    test::WriteFileText(epochFile(), "");
    const auto before = Snapshot(data());

    EXPECT_EQ(FailureOf([&] { VerifyReceiverIdentity(data(), kAddress, kOld, "tv-1"); }),
              kInvalidState);
    EXPECT_EQ(FailureOf([&] { VerifyReceiverIdentity(data(), kAddress, kOld, ""); }),
              kInvalidState);
    EXPECT_EQ(FailureOf([&] {
                  AcceptReceiverIdentity(
                      data(), ReceiverIdentityChange(kAddress, kOld, kNew, "tv-1", "initial"));
              }),
              kInvalidState);
    EXPECT_EQ(FailureOf([&] { IsIdentityDenied(data(), kOld); }), kInvalidState);
    EXPECT_EQ(Snapshot(data()), before);

    // Revoking is the way out: it names a new epoch without reading the broken one.
    RevokeAllDeviceAccess(data());
    // The new epoch differs from "initial", and the earlier approval no longer passes, so the user
    // must review the key again.
    EXPECT_NE(ReadEpoch(data()), "initial");
    EXPECT_TRUE(Check(kOld, "tv-1"));
}

// A first check reports no previous pin at epoch "initial". The accept then creates the
// device-access folder owner-only (0700) and writes one device record and one key record, each
// holding "initial\n" plus the fingerprint at mode 0600.
TEST_F(DeviceAuthorizationTest, FirstAcceptCreatesAPrivateStoreAtTheInitialEpoch) {
    const auto change = Check(kOld, "tv-1");
    ASSERT_TRUE(change);
    EXPECT_EQ(change->address, kAddress);
    EXPECT_EQ(change->previousFingerprint, "");
    EXPECT_EQ(change->fingerprint, kOld);
    EXPECT_EQ(change->deviceId, "tv-1");
    EXPECT_EQ(change->epoch, "initial");
    EXPECT_FALSE(fs::exists(data())) << "a check alone writes nothing";

    AcceptReceiverIdentity(data(), *change);

    EXPECT_EQ(fs::status(access()).permissions(), fs::perms::owner_all);
    for (const fs::path& record : {DeviceRecord("tv-1"), KeyRecord(kOld)}) {
        SCOPED_TRACE(record.filename().string());
        EXPECT_EQ(test::ReadFileText(record), "initial\n" + kOld);
        EXPECT_EQ(fs::status(record).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
    // Two entries only: while the epoch is "initial" no epoch file is written, and no temporary
    // survives the write.
    EXPECT_EQ(Names(access()).size(), 2U) << "no epoch file, no temporaries";
    EXPECT_FALSE(Check(kOld, "tv-1"));
}

// Accepting kNew for tv-1 reports kOld as the previous pin and empties kOld's key record. The old
// key then fails for every device: tv-1 reports its new pin kNew, tv-2 keeps its pin kOld, and
// tv-3 or an empty id report no pin.
TEST_F(DeviceAuthorizationTest, NewKeyForAKnownDeviceRetiresTheOldKeyEverywhere) {
    Trust(kOld, "tv-1");
    // An approved key presented by an unknown device passes and pins that device to it without any
    // review.
    EXPECT_FALSE(Check(kOld, "tv-2")) << "pins tv-2 to the old key as well";

    const auto change = Check(kNew, "tv-1");
    ASSERT_TRUE(change);
    EXPECT_EQ(change->previousFingerprint, kOld);
    EXPECT_EQ(change->fingerprint, kNew);
    AcceptReceiverIdentity(data(), *change);

    EXPECT_EQ(test::ReadFileText(KeyRecord(kOld)), "") << "the old key's record is emptied";
    EXPECT_FALSE(Check(kNew, "tv-1"));
    const std::pair<const char*, std::string> oldKeyAgain[] = {
        {"tv-1", kNew}, {"tv-2", kOld}, {"tv-3", ""}, {"", ""}};
    for (const auto& [id, previous] : oldKeyAgain) {
        SCOPED_TRACE(id);
        const auto again = Check(kOld, id);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->previousFingerprint, previous);
    }
}

// The silent pin is an ordinary device record at the current epoch, so a later different key for
// tv-2 raises a change with kOld as previous.
TEST_F(DeviceAuthorizationTest, ApprovedKeyPinsAnUnknownDeviceSilently) {
    Trust(kOld, "tv-1");

    EXPECT_FALSE(Check(kOld, "tv-2"));
    EXPECT_EQ(test::ReadFileText(DeviceRecord("tv-2")), "initial\n" + kOld);
    const auto change = Check(kNew, "tv-2");
    ASSERT_TRUE(change);
    EXPECT_EQ(change->previousFingerprint, kOld) << "tv-2 is now pinned";

    // A pin from an old epoch pins nothing; the approved key pins the device afresh.
    test::WriteFileText(DeviceRecord("tv-3"), "0123456789abcdef0123456789abcdef\n" + kNew);
    EXPECT_FALSE(Check(kOld, "tv-3"));
    EXPECT_EQ(test::ReadFileText(DeviceRecord("tv-3")), "initial\n" + kOld);

    const auto files = Names(access());
    // With an empty device id the approved key still passes, but no device record is created.
    EXPECT_FALSE(Check(kOld, ""));
    EXPECT_EQ(Names(access()), files) << "no device id, nothing to pin";
}

// The trusted devices view lists approvals only: device pins, emptied keys, records of an
// old epoch and files copied under another record's name are no approvals.
TEST_F(DeviceAuthorizationTest, ApprovedFingerprintsAreTheValidKeyRecords) {
    // No store at all yields an empty list, not an error.
    EXPECT_TRUE(ApprovedFingerprints(data()).empty()) << "no store yet";
    Trust(kOld, "tv-1");
    const std::string third = Fingerprint('c');
    Trust(third, "");
    EXPECT_EQ(ApprovedFingerprints(data()), (std::vector<std::string>{kOld, third}));

    // The new key for tv-1 empties kOld's record, so kOld drops out of the list while the
    // deviceless approval of the 'c' key stays.
    Trust(kNew, "tv-1");  // retires kOld
    test::WriteFileText(KeyRecord(Fingerprint('d')),
                        "0123456789abcdef0123456789abcdef\n" + Fingerprint('d'));
    test::WriteFileText(access() / "0000.sha256", "initial\n" + Fingerprint('e'));
    EXPECT_EQ(ApprovedFingerprints(data()), (std::vector<std::string>{kNew, third}));

    RevokeAllDeviceAccess(data());
    // Revocation moves the epoch, so every remaining key record stops counting.
    EXPECT_TRUE(ApprovedFingerprints(data()).empty());
}

// Any key record whose value is not exactly the presented fingerprint counts as no approval, and
// the check raises a change instead of failing. The only accepted forms are the written one and
// the same lines with CRLF endings. A trailing CR without LF fails because it stays in the value.
TEST_F(DeviceAuthorizationTest, CorruptKeyRecordsReadAsUnknown) {
    struct Case {
        const char* name;
        std::string content;
        bool passes;
    } cases[] = {
        {"as written", "initial\n" + kOld, true},
        {"line breaks of another system", "initial\r\n" + kOld + "\r\n", true},
        {"stale epoch", "9c1e4b7a20d35f68e1a0b2c3d4e5f607\n" + kOld, false},
        {"truncated value", "initial\n" + kOld.substr(0, 40), false},
        {"truncated after the epoch", "initial", false},
        {"emptied", "", false},
        {"binary", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), false},
        {"carriage return at the end", "initial\n" + kOld + "\r", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::WriteFileText(KeyRecord(kOld), c.content);
        const auto change = Check(kOld, "");
        EXPECT_EQ(!change, c.passes);
        if (change) {
            // No device id was given, so no pin exists to report.
            EXPECT_EQ(change->previousFingerprint, "");
        }
    }

    fs::remove(KeyRecord(kOld));
    // A non-empty folder at the record path is also read as an unknown key rather than an error.
    fs::create_directories(KeyRecord(kOld) / "inside");
    EXPECT_TRUE(Check(kOld, "")) << "a folder in the record's place";
}

// Accept requires the presented fingerprint to be exactly 64 lowercase hex characters, and a
// non-empty previous fingerprint to have the same form. Each bad pair is refused with "Invalid
// device identity" before the data folder is created.
TEST_F(DeviceAuthorizationTest, AcceptRefusesMalformedFingerprints) {
    const std::string upper = Fingerprint('A');
    const std::string shortOne = kOld.substr(1);
    const std::string longOne = kOld + "a";
    const std::string notHex = Fingerprint('g');
    const std::pair<std::string, std::string> cases[] = {
        {"", upper}, {"", shortOne}, {"", longOne},    {"", notHex},
        {"", ""},    {upper, kNew},  {shortOne, kNew}, {notHex, kNew},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first + " -> " + c.second);
        const ReceiverIdentityChange change(kAddress, c.first, c.second, "tv-1", "initial");
        EXPECT_EQ(FailureOf([&] { AcceptReceiverIdentity(data(), change); }),
                  "Invalid device identity");
    }
    EXPECT_FALSE(fs::exists(data()));
}

// Each case builds a change that was valid when checked and then alters the store, or forges a
// foreign epoch. The accept must raise kChanged and leave the snapshot identical. remove_all
// resets the store so each case starts from a single trusted kOld.
TEST_F(DeviceAuthorizationTest, AcceptAfterTheStoreMovedOnWritesNothing) {
    // Each case reviews a change, then moves the store on before the user confirms.
    struct Case {
        const char* name;
        std::function<ReceiverIdentityChange()> reviewThenChange;
    } cases[] = {
        {"revoked while the review was open",
         [this] {
             auto change = Check(kNew, "tv-1");
             RevokeAllDeviceAccess(data());
             return *change;
         }},
        {"device approved in another review",
         [this] {
             // Both checks run before either accept, so both report no previous pin for tv-2;
             // after the first accept the second is stale.
             auto first = Check(Fingerprint('c'), "tv-2");
             auto second = Check(Fingerprint('d'), "tv-2");
             AcceptReceiverIdentity(data(), *first);
             return *second;
         }},
        {"device re-pinned since the check",
         [this] {
             auto change = Check(kNew, "tv-1");
             // Re-pins tv-1 to the 'e' key, so the earlier change that expects kOld as previous no
             // longer matches.
             AcceptReceiverIdentity(data(), *Check(Fingerprint('e'), "tv-1"));
             return *change;
         }},
        {"epoch of another store",
         [] {
             // An empty previous fingerprint and no device id, but an epoch other than the store's
             // current "initial".
             return ReceiverIdentityChange(kAddress, "", kNew, "",
                                           "9c1e4b7a20d35f68e1a0b2c3d4e5f607");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Trust(kOld, "tv-1");
        const ReceiverIdentityChange change = c.reviewThenChange();
        const auto before = Snapshot(data());

        EXPECT_EQ(FailureOf([&] { AcceptReceiverIdentity(data(), change); }), kChanged);

        EXPECT_EQ(Snapshot(data()), before);
        fs::remove_all(data());
    }
}

TEST_F(DeviceAuthorizationTest, RecordWriteFailuresNameTheirStep) {
    // No previous pin and no device id, so only the key record is written.
    const auto accept = [this] {
        AcceptReceiverIdentity(data(), ReceiverIdentityChange(kAddress, "", kOld, "", "initial"));
    };

    fs::create_directories(data());
    // A file where the device-access folder belongs makes folder creation fail, and the error
    // names create_directories and that path.
    test::WriteFileText(access(), "not a folder");
    const auto [what, path] = FileSystemFailureOf(accept);
    EXPECT_THAT(what, HasSubstr("create_directories"));
    EXPECT_EQ(path, access());
    fs::remove(access());

    // A folder at the record's name plus ".tmp" blocks the save step and produces "Cannot save
    // receiver identity".
    fs::path temporary = KeyRecord(kOld);
    temporary += ".tmp";
    fs::create_directories(temporary / "inside");
    EXPECT_EQ(FailureOf(accept), "Cannot save receiver identity");
    fs::remove_all(temporary);

    // A non-empty folder at the record path blocks the final step with "Cannot commit receiver
    // identity", and the accept leaves that folder untouched.
    fs::create_directories(KeyRecord(kOld) / "inside");
    EXPECT_EQ(FailureOf(accept), "Cannot commit receiver identity");
    EXPECT_TRUE(fs::is_directory(KeyRecord(kOld) / "inside"));
}

// A denial is recorded together with an epoch and counts only while that epoch is current.
// ClearDenial removes it, and so does accepting the same fingerprint. After a revocation, an older
// denial no longer counts until it is recorded again under the new epoch.
TEST_F(DeviceAuthorizationTest, DenialsCountOnlyInTheirEpoch) {
    const std::string denied = Fingerprint('7');
    const std::string other = Fingerprint('8');
    EXPECT_FALSE(IsIdentityDenied(data(), denied));

    RecordDenial(denied, "initial");
    RecordDenial(other, "9c1e4b7a20d35f68e1a0b2c3d4e5f607");
    EXPECT_TRUE(IsIdentityDenied(data(), denied));
    EXPECT_FALSE(IsIdentityDenied(data(), other)) << "refused under another epoch";

    ClearDenial(denied);
    EXPECT_FALSE(IsIdentityDenied(data(), denied));

    RecordDenial(denied, "initial");
    // Taking the change from a check and accepting it clears the earlier refusal of the same key.
    AcceptReceiverIdentity(data(), *Check(denied, "tv-1"));
    EXPECT_FALSE(IsIdentityDenied(data(), denied)) << "approval forgets the refusal";

    RecordDenial(other, "initial");
    ASSERT_TRUE(IsIdentityDenied(data(), other));
    RevokeAllDeviceAccess(data());
    EXPECT_FALSE(IsIdentityDenied(data(), other));
    RecordDenial(other, ReadEpoch(data()));
    EXPECT_TRUE(IsIdentityDenied(data(), other));
    // RecordDenial takes no data folder, so the denial is cleared explicitly rather than removed
    // with the fixture's folders.
    ClearDenial(other);
}

TEST_F(DeviceAuthorizationTest, RevocationStartsANewEpochAndDeletesOnlyRecords) {
    Trust(kOld, "tv-1");
    Trust(kNew, "tv-2");
    const fs::path pins = data() / kPeerPinsFolder;
    test::WriteFileText(access() / "notes.txt", "keep");
    test::WriteFileText(access() / "half.sha256.tmp", "keep");
    // The helper creates a folder named like a record, with a record-like file inside it;
    // revocation must keep both.
    test::WriteFileText(access() / "folder.sha256" / "inside.sha256", "keep");
    test::WriteFileText(pins / "0a1b.sha256", "old pin");
    test::WriteFileText(pins / "receiver.pem", "keep");
    fs::create_symlink(access() / "notes.txt", pins / "link.sha256");

    RevokeAllDeviceAccess(data());

    const auto epoch = test::ReadFileText(epochFile());
    ASSERT_TRUE(epoch);
    EXPECT_TRUE(std::regex_match(*epoch, std::regex("[0-9a-f]{32}"))) << *epoch;
    EXPECT_EQ(ReadEpoch(data()), *epoch);
    EXPECT_EQ(fs::status(epochFile()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Names(access()),
              (std::set<std::string>{"epoch", "notes.txt", "half.sha256.tmp", "folder.sha256"}));
    EXPECT_EQ(test::ReadFileText(access() / "folder.sha256" / "inside.sha256"), "keep");
    EXPECT_EQ(Names(pins), std::set<std::string>{"receiver.pem"});
    EXPECT_EQ(test::ReadFileText(access() / "notes.txt"), "keep")
        << "a link is removed, not its target";

    const auto change = Check(kOld, "tv-1");
    ASSERT_TRUE(change);
    EXPECT_EQ(change->previousFingerprint, "");
    EXPECT_EQ(change->epoch, *epoch);
    AcceptReceiverIdentity(data(), *change);
    EXPECT_EQ(test::ReadFileText(KeyRecord(kOld)), *epoch + "\n" + kOld);

    RevokeAllDeviceAccess(data());
    // Each revocation draws a new epoch, even when one already exists.
    EXPECT_NE(ReadEpoch(data()), *epoch);
}

// Revoking with no store at all creates the owner-only folder holding only the epoch file, and
// does not create the peer-pins folder.
TEST_F(DeviceAuthorizationTest, RevocationOnAnEmptyDataDirectoryCreatesThePrivateStore) {
    RevokeAllDeviceAccess(data());
    EXPECT_EQ(fs::status(access()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(Names(access()), std::set<std::string>{"epoch"});
    EXPECT_FALSE(fs::exists(data() / kPeerPinsFolder));
}

// If either folder is a link, revocation stops with "Refusing linked device access directory" and
// nothing outside changes. epochReplaced records that a linked device-access folder is refused
// before any epoch is written, while a linked peer-pins folder is refused after the new epoch is
// already in place.
TEST_F(DeviceAuthorizationTest, RevocationRefusesLinkedFolders) {
    const fs::path elsewhere = folders_.root() / "elsewhere";
    test::WriteFileText(elsewhere / "victim.sha256", "keep");
    struct Case {
        const char* folder;
        bool epochReplaced;
    } cases[] = {{kDeviceAccessFolder, false}, {kPeerPinsFolder, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        Trust(kOld, "tv-1");
        const std::string epoch = ReadEpoch(data());
        const auto outside = Snapshot(elsewhere);
        fs::remove_all(data() / c.folder);
        fs::create_symlink(elsewhere, data() / c.folder);

        EXPECT_EQ(FailureOf([&] { RevokeAllDeviceAccess(data()); }),
                  "Refusing linked device access directory");

        EXPECT_EQ(Snapshot(elsewhere), outside);
        EXPECT_EQ(ReadEpoch(data()) != epoch, c.epochReplaced);
        fs::remove_all(data());
    }
}

// Each plant makes one file-system step fail. The error text must name that step and carry the
// planted path: a file where the peer-pins folder belongs, a self-referencing link named like a
// record, or a file where device-access belongs.
TEST_F(DeviceAuthorizationTest, RevocationNamesTheFailingFileOperation) {
    struct Case {
        const char* operation;
        std::function<fs::path(const fs::path& data)> plant;
    } cases[] = {
        {"directory_iterator::directory_iterator",
         [](const fs::path& data) {
             test::WriteFileText(data / kPeerPinsFolder, "a file, not a folder");
             return data / kPeerPinsFolder;
         }},
        {"directory_entry::status",
         [](const fs::path& data) {
             const fs::path loop = data / kDeviceAccessFolder / "loop.sha256";
             fs::create_directories(loop.parent_path());
             // The relative target is the link's own name, so querying its status loops.
             fs::create_symlink("loop.sha256", loop);
             return loop;
         }},
        {"create_directories",
         [](const fs::path& data) {
             test::WriteFileText(data / kDeviceAccessFolder, "a file, not a folder");
             return data / kDeviceAccessFolder;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        fs::create_directories(data());
        const fs::path culprit = c.plant(data());

        const auto [what, path] = FileSystemFailureOf([&] { RevokeAllDeviceAccess(data()); });

        EXPECT_THAT(what, HasSubstr(c.operation));
        EXPECT_EQ(path, culprit);
        fs::remove_all(data());
    }
}

// Four threads each run 25 rounds. Every round checks one of the two contended keys on the shared
// device and the thread's own key on its own device, accepting whenever a change is raised. An
// accept that loses a race may raise kChanged; any other failure is kept per thread. Afterwards
// each own key passes, tv-shared holds one whole pin, the losing key is not approved, and only
// .sha256 files remain.
TEST_F(DeviceAuthorizationTest, ConcurrentChecksAndAcceptsKeepTheStoreWhole) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    const std::string contenders[] = {kOld, kNew};
    // One slot per thread, so no two threads write the same string.
    std::vector<std::string> unexpected(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string own = Fingerprint(static_cast<char>('0' + t));
            const std::string ownDevice = "tv-own-" + std::to_string(t);
            for (int round = 0; round < kRounds; ++round) {
                // The parity alternates per thread and per round: thread 0 starts with kOld and
                // thread 1 with kNew, so concurrent threads usually present different keys for
                // tv-shared.
                const std::string& fingerprint = contenders[(t + round) % 2];
                for (const auto& [presented, device] :
                     {std::pair{fingerprint, std::string("tv-shared")},
                      std::pair{own, ownDevice}}) {
                    try {
                        VerifyReceiverIdentity(data(), kAddress, presented, device);
                    } catch (const ReceiverIdentityChange& change) {
                        const std::string failure =
                            FailureOf([&] { AcceptReceiverIdentity(data(), change); });
                        if (failure != kNoFailure && failure != kChanged) {
                            unexpected[t] = failure;
                        }
                    } catch (const std::exception& error) {
                        unexpected[t] = error.what();
                    }
                }
                // The result is ignored; the call only interleaves store reads with the writes of
                // other threads.
                IsIdentityDenied(data(), fingerprint);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(unexpected[t], "");
        EXPECT_FALSE(Check(Fingerprint(static_cast<char>('0' + t)), "tv-own-" + std::to_string(t)));
    }
    const auto pin = test::ReadFileText(DeviceRecord("tv-shared"));
    // The pin must be one complete record, never a mix or truncation of two writes.
    ASSERT_TRUE(pin == "initial\n" + kOld || pin == "initial\n" + kNew) << pin.value_or("(none)");
    const std::string pinned = pin->substr(pin->find('\n') + 1);
    const std::string loser = pinned == kOld ? kNew : kOld;
    EXPECT_FALSE(Check(pinned, "tv-shared"));
    const auto change = Check(loser, "tv-shared");
    ASSERT_TRUE(change);
    EXPECT_EQ(change->previousFingerprint, pinned);
    // Without a device id, the loser fails as well, so its key record is not a valid approval.
    EXPECT_TRUE(Check(loser, "")) << "the key that lost is not approved";
    for (const std::string& name : Names(access())) {
        EXPECT_THAT(name, ::testing::EndsWith(".sha256"));
    }
}

// A client over a socket pair, presenting `certificate` (none when null), while our server
// handshake runs on the other end; the approval check then runs on the Host's side.
std::string ApprovalOf(const fs::path& data, const test::TestCertificate* certificate) {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return "(no socket pair)";
    }
    platform::Socket host(ends[0]);
    platform::Socket peer(ends[1]);
    // The client captures peer by reference; the lambda must finish before this function returns,
    // which the join guarantees.
    std::thread client([&peer, certificate] {
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                                  SSL_CTX_free);
        if (certificate != nullptr) {
            std::unique_ptr<BIO, decltype(&BIO_free)> pem(
                BIO_new_mem_buf(certificate->keyPem.data(),
                                static_cast<int>(certificate->keyPem.size())),
                BIO_free);
            std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
                PEM_read_bio_PrivateKey(pem.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
            pem.reset(BIO_new_mem_buf(certificate->certificatePem.data(),
                                      static_cast<int>(certificate->certificatePem.size())));
            std::unique_ptr<X509, decltype(&X509_free)> x509(
                PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr), X509_free);
            SSL_CTX_use_certificate(context.get(), x509.get());
            SSL_CTX_use_PrivateKey(context.get(), key.get());
        }
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
        SSL_set_fd(ssl.get(), peer.native());
        if (SSL_connect(ssl.get()) == 1) {
            char byte = 0;
            // Blocks until the Host side shuts the socket down, so the handshake is not torn down
            // from the client side first.
            SSL_read(ssl.get(), &byte, 1);  // until the Host closes
        }
    });
    const std::string failure = FailureOf([&] {
        const TlsConnection connection = AcceptTlsReceiver(host.native(), LoadTlsIdentity(data));
        RequireDeviceApproval(connection, data);
    });
    ::shutdown(host.native(), SHUT_RDWR);
    client.join();
    return failure;
}

// Only a certificate whose key is approved, and which is within its validity period, passes. No
// certificate, an unknown key, or the approved key in an already expired certificate all give
// kApprovalRequired. A newer key for the same device retires the older key, and a revocation drops
// every approval.
TEST_F(DeviceAuthorizationTest, CameraPeersNeedAnApprovedCertificate) {
    const auto approved = test::MakeCertificate();
    const auto stranger = test::MakeCertificate();
    // The reissued certificate's validity window lies entirely in the past, from 48 hours ago
    // until 1 hour ago.
    const auto expired = test::ReissueCertificate(approved, -48h, -1h);
    Trust(approved.fingerprint, "phone-1");

    EXPECT_EQ(ApprovalOf(data(), &approved), kNoFailure);
    EXPECT_EQ(ApprovalOf(data(), nullptr), kApprovalRequired);
    EXPECT_EQ(ApprovalOf(data(), &stranger), kApprovalRequired);
    EXPECT_EQ(ApprovalOf(data(), &expired), kApprovalRequired) << "same key, expired certificate";

    Trust(stranger.fingerprint, "phone-1");
    EXPECT_EQ(ApprovalOf(data(), &stranger), kNoFailure);
    EXPECT_EQ(ApprovalOf(data(), &approved), kApprovalRequired) << "retired by the new key";

    RevokeAllDeviceAccess(data());
    EXPECT_EQ(ApprovalOf(data(), &stranger), kApprovalRequired);

    test::WriteFileText(epochFile(), "");
    // With a certificate, the broken epoch file is read and reported as kInvalidState. Without
    // one, the store is not read at all.
    EXPECT_EQ(ApprovalOf(data(), &stranger), kInvalidState);
    EXPECT_EQ(ApprovalOf(data(), nullptr), kApprovalRequired) << "no certificate, nothing to read";
}

}  // namespace
}  // namespace oru
