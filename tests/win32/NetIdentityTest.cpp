/*
 * Tests the TLS identity and device-authorization stores against real files in temporary folders.
 * LoadTlsIdentity must create one PEM file holding a prime256v1 key and its matching certificate,
 * only read it on later calls, and give one key to callers racing on separate threads. It must
 * throw fixed texts when its named lock is held or the file is broken. The device-authorization
 * tests follow a receiver key through VerifyReceiverIdentity, which throws a
 * ReceiverIdentityChange, and AcceptReceiverIdentity, which pins it per device id.
 * RevokeAllDeviceAccess moves the epoch and drops every pin.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/DeviceAuthorization.h"
#include "net/TlsIdentity.h"
#include "platform/NamedLock.h"
#include "tests/support/TestEnvironment.h"

// The TLS identity and the device authorization store on Windows files and a Windows named
// mutex.
namespace oru {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FailureOf;

// Deleters so the unique_ptrs below free OpenSSL objects with OpenSSL's own functions.
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

class TlsIdentityWindows : public ::testing::Test {
  protected:
    fs::path dir() const { return temp_.path() / "ORU Stream Host" / "oru-engine"; }
    fs::path file() const { return dir() / kTlsIdentityFileName; }

    // Lists every entry in the identity folder, so tests can prove that no temporary file remains
    // beside the identity.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    test::TempDir temp_;
};

TEST_F(TlsIdentityWindows, CreatedOnceAndLoadedAfterwards) {
    ASSERT_TRUE(LoadTlsIdentity(dir()));
    EXPECT_EQ(Names(), std::vector<std::string>{kTlsIdentityFileName}) << "no temporary left";
    const auto pem = test::ReadFileText(file());
    ASSERT_TRUE(pem);

    // Each read uses a fresh memory BIO over the whole text, so the key and the certificate are
    // both found whatever their order in the file; each BIO is freed right after its read.
    BIO* memory = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        PEM_read_bio_PrivateKey(memory, nullptr, nullptr, nullptr));
    BIO_free(memory);
    memory = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    std::unique_ptr<X509, X509Free> certificate(
        PEM_read_bio_X509(memory, nullptr, nullptr, nullptr));
    BIO_free(memory);
    ASSERT_TRUE(key && certificate);
    char group[64] = {};
    // prime256v1 is OpenSSL's name for the NIST P-256 curve.
    ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group, sizeof(group), nullptr), 1);
    EXPECT_STREQ(group, "prime256v1");
    // X509_check_private_key returns 1 only when the certificate's public key belongs to this
    // private key.
    EXPECT_EQ(X509_check_private_key(certificate.get(), key.get()), 1);

    const std::string fingerprint = OwnFingerprint(dir());
    // 64 lowercase hex digits encode 32 bytes.
    EXPECT_TRUE(std::regex_match(fingerprint, std::regex("[0-9a-f]{64}"))) << fingerprint;
    EXPECT_EQ(CertificateFingerprint(certificate.get()), fingerprint);

    ASSERT_TRUE(LoadTlsIdentity(dir()));
    EXPECT_EQ(test::ReadFileText(file()), pem) << "a present identity is only read";
    EXPECT_EQ(OwnFingerprint(dir()), fingerprint);
}

TEST_F(TlsIdentityWindows, ThreadsAtOnceEndWithOneKey) {
    constexpr int kThreads = 4;
    // Each thread writes only its own slot, and join makes those writes visible here, so no
    // further locking is needed.
    std::string fingerprints[kThreads];
    std::string failures[kThreads];
    std::vector<std::thread> threads;
    for (int index = 0; index < kThreads; ++index) {
        threads.emplace_back([&, index] {
            failures[index] = FailureOf([&] { fingerprints[index] = OwnFingerprint(dir()); });
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<std::string> seen;
    for (int index = 0; index < kThreads; ++index) {
        EXPECT_EQ(failures[index], test::kNoFailure);
        seen.insert(fingerprints[index]);
    }
    // One distinct fingerprint among four callers means only one key was ever created, and only
    // one file remains.
    EXPECT_EQ(seen.size(), 1U);
    EXPECT_EQ(Names(), std::vector<std::string>{kTlsIdentityFileName});
}

TEST_F(TlsIdentityWindows, BusyLockAndBrokenFilesFailWithTheirTexts) {
    fs::create_directories(dir());
    {
        // Holding the identity's own named lock makes LoadTlsIdentity give up with its busy text
        // and write nothing.
        auto held = platform::NamedLock::Acquire(kTlsIdentityLockName, 1s);
        ASSERT_TRUE(held);
        EXPECT_EQ(FailureOf([&] { LoadTlsIdentity(dir()); }), "TLS identity is busy");
        EXPECT_FALSE(fs::exists(file()));
    }
    // Once the file exists but cannot be parsed, loading throws instead of creating a new identity
    // over it.
    const std::string broken = "not PEM at all \x01\x02";
    test::WriteFileText(file(), broken);
    EXPECT_EQ(FailureOf([&] { LoadTlsIdentity(dir()); }), "Cannot load TLS identity");
    EXPECT_EQ(test::ReadFileText(file()), broken) << "a broken identity is never replaced";
}

class DeviceAuthorizationWindows : public ::testing::Test {
  protected:
    fs::path data() const { return temp_.path() / "oru-engine"; }

    // The change a receiver's key would raise; std::nullopt when the key is trusted.
    std::optional<ReceiverIdentityChange> Check(const std::string& fingerprint,
                                                const std::string& deviceId) {
        // Turns the thrown ReceiverIdentityChange into a return value; a call that returns
        // normally means the key is already trusted for that device.
        try {
            VerifyReceiverIdentity(data(), "192.168.1.40", fingerprint, deviceId);
        } catch (const ReceiverIdentityChange& change) {
            return change;
        }
        return std::nullopt;
    }

    // Two different 64-character fingerprints, the length OwnFingerprint produces.
    const std::string old_ = std::string(64, 'a');
    const std::string new_ = std::string(64, 'b');
    test::TempDir temp_;
};

TEST_F(DeviceAuthorizationWindows, AcceptedKeysArePinnedUntilAccessIsRevoked) {
    EXPECT_EQ(ReadEpoch(data()), kInitialEpoch);
    // A device never seen before still raises a change, with an empty previous fingerprint.
    auto change = Check(old_, "tv-1");
    ASSERT_TRUE(change);
    EXPECT_EQ(change->previousFingerprint, "");
    AcceptReceiverIdentity(data(), *change);

    // The record holds the text "initial" and the fingerprint on two lines, under the key
    // "device:" plus the device id.
    EXPECT_EQ(test::ReadFileText(RecordPath(data(), "device:tv-1")), "initial\n" + old_);
    EXPECT_EQ(PinnedFingerprint(data(), "tv-1"), old_);
    EXPECT_EQ(ApprovedFingerprints(data()), std::vector<std::string>{old_});
    EXPECT_FALSE(Check(old_, "tv-1"));

    // A different key for a pinned device raises a change that names the pinned key as previous;
    // accepting it replaces the pin rather than adding a second key.
    change = Check(new_, "tv-1");
    ASSERT_TRUE(change) << "another key for a pinned device";
    EXPECT_EQ(change->previousFingerprint, old_);
    AcceptReceiverIdentity(data(), *change);
    EXPECT_EQ(PinnedFingerprint(data(), "tv-1"), new_);
    EXPECT_EQ(ApprovedFingerprints(data()), std::vector<std::string>{new_});

    // Revocation moves the epoch off its initial value and clears every pin, so even the last
    // accepted key raises a change again.
    RevokeAllDeviceAccess(data());
    EXPECT_NE(ReadEpoch(data()), kInitialEpoch);
    EXPECT_EQ(PinnedFingerprint(data(), "tv-1"), "");
    EXPECT_TRUE(ApprovedFingerprints(data()).empty());
    EXPECT_TRUE(Check(new_, "tv-1"));
}

}  // namespace
}  // namespace oru
