#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <thread>

#include "net/DeviceAuthorization.h"
#include "net/TlsIdentity.h"
#include "platform/NamedLock.h"
#include "platform/Process.h"
#include "tests/net/support/TlsTestPeers.h"
#include "tests/support/TestEnvironment.h"

namespace oru {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

Certificate ParseCertificate(const std::string& pem) {
    BIO* memory = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    Certificate certificate(PEM_read_bio_X509(memory, nullptr, nullptr, nullptr));
    BIO_free(memory);
    return certificate;
}

using test::FailureOf;

mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

class TlsIdentityTest : public ::testing::Test {
  protected:
    fs::path dir() const { return folders_.data() / "ORU Stream Host" / "oru-engine"; }
    fs::path file() const { return dir() / kTlsIdentityFileName; }

    test::UserFolders folders_;
};

TEST_F(TlsIdentityTest, FirstUseWritesOnePrivateIdentity) {
    const auto before = std::time(nullptr);
    ASSERT_TRUE(LoadTlsIdentity(dir()));
    const auto after = std::time(nullptr);

    const auto pem = test::ReadFileText(file());
    ASSERT_TRUE(pem);
    EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----\n")) << "PKCS#8 key block first";
    const std::regex block("-----BEGIN ([A-Z ]+)-----");
    std::vector<std::string> blocks;
    for (std::sregex_iterator it(pem->begin(), pem->end(), block), end; it != end; ++it) {
        blocks.push_back((*it)[1]);
    }
    EXPECT_THAT(blocks, ::testing::ElementsAre("PRIVATE KEY", "CERTIFICATE"));
    EXPECT_EQ(ModeOf(file()), 0600U);
    EXPECT_EQ(ModeOf(dir()), 0700U);
    EXPECT_FALSE(fs::exists(dir() / kTlsIdentityTempName));

    auto certificate = ParseCertificate(*pem);
    ASSERT_TRUE(certificate);
    EXPECT_EQ(X509_get_version(certificate.get()), 2);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(certificate.get())), 1);
    EXPECT_EQ(X509_get_ext_count(certificate.get()), 0);
    EXPECT_EQ(X509_get_signature_nid(certificate.get()), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certificate.get()),
                            X509_get_issuer_name(certificate.get())),
              0);
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_UTF8STRING);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                          static_cast<std::size_t>(ASN1_STRING_length(value))),
              "ORU Stream Host");
    EVP_PKEY* key = X509_get0_pubkey(certificate.get());
    char curve[64] = {};
    EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof(curve), nullptr);
    EXPECT_STREQ(curve, "prime256v1");

    struct tm notBefore {};
    struct tm notAfter {};
    ASN1_TIME_to_tm(X509_get0_notBefore(certificate.get()), &notBefore);
    ASN1_TIME_to_tm(X509_get0_notAfter(certificate.get()), &notAfter);
    const auto start = timegm(&notBefore);
    EXPECT_GE(start, before - 300);
    EXPECT_LE(start, after - 300);
    EXPECT_EQ(timegm(&notAfter) - start, 630'720'000 + 300);
}

TEST_F(TlsIdentityTest, PresentIdentityIsOnlyRead) {
    const std::string first = OwnFingerprint(dir());
    const auto pem = test::ReadFileText(file());
    EXPECT_EQ(OwnFingerprint(dir()), first);
    EXPECT_EQ(test::ReadFileText(file()), pem);

    // A commit that failed earlier leaves a ".tmp", which the next generation rewrites.
    fs::remove(file());
    test::WriteFileText(dir() / kTlsIdentityTempName, "left over");
    const std::string second = OwnFingerprint(dir());
    EXPECT_NE(second, first) << "deleting the file makes a new key";
    EXPECT_FALSE(fs::exists(dir() / kTlsIdentityTempName));
}

TEST_F(TlsIdentityTest, ThreadsAndProcessesEndWithOneKey) {
    fs::create_directories(dir());
    // Two processes, each with several threads, start on an empty folder at once.
    std::array<int, 2> pipes[2];
    pid_t children[2];
    for (int child = 0; child < 2; ++child) {
        ASSERT_EQ(::pipe(pipes[child].data()), 0);
        children[child] = ::fork();
        ASSERT_GE(children[child], 0);
        if (children[child] == 0) {
            std::string fingerprint;
            try {
                fingerprint = OwnFingerprint(dir());
            } catch (const std::exception& error) {
                fingerprint = error.what();
            }
            (void)!::write(pipes[child][1], fingerprint.data(), fingerprint.size());
            ::_exit(0);
        }
        ::close(pipes[child][1]);
    }
    std::vector<std::future<std::string>> threads;
    for (int thread = 0; thread < 4; ++thread) {
        threads.push_back(std::async(std::launch::async, [&] { return OwnFingerprint(dir()); }));
    }
    std::set<std::string> seen;
    for (auto& thread : threads) {
        seen.insert(thread.get());
    }
    for (int child = 0; child < 2; ++child) {
        char buffer[128] = {};
        const auto got = ::read(pipes[child][0], buffer, sizeof(buffer));
        ::close(pipes[child][0]);
        int status = 0;
        ::waitpid(children[child], &status, 0);
        seen.insert(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0))));
    }
    EXPECT_EQ(seen.size(), 1U) << ::testing::PrintToString(seen);
    EXPECT_THAT(*seen.begin(), ::testing::MatchesRegex("[0-9a-f]{64}"));
}

TEST_F(TlsIdentityTest, BusyLockGivesUp) {
    fs::create_directories(dir());
    auto held = platform::NamedLock::Acquire(kTlsIdentityLockName, 1s);
    ASSERT_TRUE(held);
    EXPECT_EQ(FailureOf([&] { LoadTlsIdentity(dir()); }), "TLS identity is busy");
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(TlsIdentityTest, BrokenFilesAreNeverReplaced) {
    const auto a = test::MakeCertificate();
    const auto b = test::MakeCertificate();
    const std::string cases[] = {
        a.keyPem + b.certificatePem,  // a key for another certificate
        a.keyPem,                     // no certificate
        a.certificatePem,             // no key
        "not PEM at all \x01\x02",
        "",
    };
    for (const auto& content : cases) {
        SCOPED_TRACE(content.substr(0, 40));
        test::WriteFileText(file(), content);
        EXPECT_EQ(FailureOf([&] { LoadTlsIdentity(dir()); }), "Cannot load TLS identity");
        EXPECT_EQ(test::ReadFileText(file()), content);
    }
    // A folder where the file should be is not a key either.
    fs::remove(file());
    fs::create_directories(file());
    EXPECT_EQ(FailureOf([&] { LoadTlsIdentity(dir()); }), "Cannot load TLS identity");
}

TEST_F(TlsIdentityTest, UncreatableFolderNamesTheOperation) {
    test::WriteFileText(folders_.data() / "ORU Stream Host", "a file, not a folder");
    EXPECT_THAT(FailureOf([&] { LoadTlsIdentity(dir()); }), HasSubstr("create_directories"));
}

TEST(CertificateFingerprint, FollowsTheKeyNotTheCertificate) {
    const auto original = test::MakeCertificate();
    const auto reissued = test::ReissueCertificate(original, -10h, 10h);
    const auto other = test::MakeCertificate();
    EXPECT_EQ(reissued.fingerprint, original.fingerprint);
    EXPECT_NE(reissued.certificatePem, original.certificatePem);
    EXPECT_NE(other.fingerprint, original.fingerprint);
    EXPECT_THAT(original.fingerprint, ::testing::MatchesRegex("[0-9a-f]{64}"));
    EXPECT_EQ(FailureOf([] { CertificateFingerprint(nullptr); }), "Invalid TLS public key");
}

TEST(CertificateFingerprint, MatchesTheOpensslCommand) {
    test::TempDir scratch;
    for (int round = 0; round < 3; ++round) {
        const auto certificate = test::MakeCertificate();
        const auto file = scratch.path() / ("cert" + std::to_string(round) + ".pem");
        test::WriteFileText(file, certificate.certificatePem);
        auto run = platform::RunAndCapture(
            {"sh", "-c",
             "openssl x509 -in \"$1\" -pubkey -noout | openssl pkey -pubin -outform DER | "
             "sha256sum",
             "sh", file.string()},
            10s);
        ASSERT_TRUE(run);
        EXPECT_EQ(run->output.substr(0, 64), certificate.fingerprint);
    }
}

TEST(FormatIdentityCode, TwoLinesOfFourGroups) {
    const std::string fingerprint =
        "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::string code = FormatIdentityCode(fingerprint);
    EXPECT_EQ(code, "01234567 89abcdef 01234567 89abcdef\n01234567 89abcdef 01234567 89abcdef");
    EXPECT_EQ(code.size(), 71U);
}

// A server thread that runs our handshake on one accepted connection.
struct OurServer {
    explicit OurServer(const fs::path& dataDirectory)
        : listener(*platform::ListenTcp("127.0.0.1", 0, 4)),
          port(platform::LocalPort(listener)),
          result(std::async(std::launch::async, [this, dataDirectory] {
              auto socket = platform::AcceptTcp(listener, 20s, 10s);
              if (!socket) {
                  return std::string("(no connection)");
              }
              try {
                  TlsConnection connection =
                      AcceptTlsReceiver(socket->native(), LoadTlsIdentity(dataDirectory));
                  const std::string fingerprint = PeerFingerprint(connection);
                  connection.WriteAll("hello from the Host\n");
                  SSL_shutdown(connection.get());
                  return fingerprint.empty() ? std::string("(none)") : fingerprint;
              } catch (const std::exception& error) {
                  return std::string(error.what());
              }
          })) {}

    platform::Socket listener;
    std::uint16_t port;
    std::future<std::string> result;
};

TEST_F(TlsIdentityTest, ForeignClientsCompleteTheHandshake) {
    const auto client = test::MakeCertificate();
    test::WriteFileText(folders_.root() / "client.key", client.keyPem);
    test::WriteFileText(folders_.root() / "client.pem", client.certificatePem);
    const std::string key = (folders_.root() / "client.key").string();
    const std::string cert = (folders_.root() / "client.pem").string();
    struct Case {
        const char* name;
        std::vector<std::string> (*command)(std::uint16_t, const std::string&, const std::string&);
        bool withCertificate;
        // gnutls-cli leaves at the end of its input, before the Host's line arrives.
        const char* clientSaw;
    } cases[] = {
        {"openssl without certificate",
         [](std::uint16_t port, const std::string&, const std::string&) {
             return std::vector<std::string>{"openssl", "s_client", "-quiet", "-connect",
                                             "127.0.0.1:" + std::to_string(port)};
         },
         false, "hello from the Host"},
        {"openssl with certificate",
         [](std::uint16_t port, const std::string& k, const std::string& c) {
             return std::vector<std::string>{
                 "openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(port),
                 "-cert",   c,          "-key",   k};
         },
         true, "hello from the Host"},
        {"gnutls without certificate",
         [](std::uint16_t port, const std::string&, const std::string&) {
             return std::vector<std::string>{"gnutls-cli", "--insecure", "--port",
                                             std::to_string(port), "127.0.0.1"};
         },
         false, "- Handshake was completed"},
        {"gnutls with certificate",
         [](std::uint16_t port, const std::string& k, const std::string& c) {
             return std::vector<std::string>{"gnutls-cli",     "--insecure",
                                             "--port",         std::to_string(port),
                                             "--x509certfile", c,
                                             "--x509keyfile",  k,
                                             "127.0.0.1"};
         },
         true, "- Handshake was completed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OurServer server(dir());
        auto run = platform::RunAndCapture(c.command(server.port, key, cert), 20s);
        ASSERT_TRUE(run);
        EXPECT_THAT(run->output, HasSubstr(c.clientSaw));
        EXPECT_EQ(server.result.get(), c.withCertificate ? client.fingerprint : "(none)");
    }
}

TEST_F(TlsIdentityTest, ConnectChecksValidityBeforeThePin) {
    struct Case {
        const char* name;
        std::chrono::seconds notBefore;
        std::chrono::seconds notAfter;
    } cases[] = {{"expired", -48h, -1h}, {"not yet valid", 1h, 48h}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeReceiver receiver(test::MakeCertificate(c.notBefore, c.notAfter),
                                    [](const test::ReceivedRequest&) { return std::string(); });
        auto connection = platform::ConnectTcp("127.0.0.1", receiver.port(), 3s, 3s);
        ASSERT_EQ(connection.status, platform::ConnectStatus::Connected);
        EXPECT_EQ(FailureOf([&] {
                      ConnectTlsReceiver(connection.socket.native(), dir(), "127.0.0.1", "tv-1",
                                         false);
                  }),
                  "TLS certificate is outside its validity period");
        EXPECT_FALSE(fs::exists(dir() / kDeviceAccessFolder)) << "no pin check ran";
    }
}

TEST_F(TlsIdentityTest, ConnectPresentsTheIdentityAndChecksThePin) {
    test::FakeReceiver receiver(test::MakeCertificate(),
                                [](const test::ReceivedRequest&) { return std::string(); });
    {
        auto connection = platform::ConnectTcp("127.0.0.1", receiver.port(), 3s, 3s);
        ASSERT_EQ(connection.status, platform::ConnectStatus::Connected);
        TlsConnection tls =
            ConnectTlsReceiver(connection.socket.native(), dir(), "127.0.0.1", "tv-1", true);
        EXPECT_TRUE(tls.WriteAll("GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
        EXPECT_EQ(PeerFingerprint(tls), receiver.certificate().fingerprint);
    }
    {
        auto connection = platform::ConnectTcp("127.0.0.1", receiver.port(), 3s, 3s);
        try {
            ConnectTlsReceiver(connection.socket.native(), dir(), "127.0.0.1", "tv-1", false);
            ADD_FAILURE() << "an unknown receiver must be reviewed";
        } catch (const ReceiverIdentityChange& change) {
            EXPECT_EQ(change.address, "127.0.0.1");
            EXPECT_EQ(change.fingerprint, receiver.certificate().fingerprint);
            EXPECT_EQ(change.deviceId, "tv-1");
            EXPECT_EQ(change.previousFingerprint, "");
        }
    }
    ASSERT_GE(receiver.requests().size(), 1U);
    EXPECT_EQ(receiver.requests()[0].clientFingerprint, OwnFingerprint(dir()));
}

TEST_F(TlsIdentityTest, HandshakeWithSomethingElseFails) {
    // A peer that accepts TCP and answers with plain text instead of TLS.
    auto listener = platform::ListenTcp("127.0.0.1", 0, 4);
    ASSERT_TRUE(listener);
    auto talker = std::async(std::launch::async, [&] {
        auto socket = platform::AcceptTcp(*listener, 10s, 2s);
        if (socket) {
            (void)!::write(socket->native(), "SSH-2.0-nope\r\n", 14);
        }
    });
    auto connection = platform::ConnectTcp("127.0.0.1", platform::LocalPort(*listener), 3s, 3s);
    EXPECT_EQ(FailureOf([&] {
                  ConnectTlsReceiver(connection.socket.native(), dir(), "127.0.0.1", "", true);
              }),
              "TLS connection failed; update the receiver");
    talker.get();

    auto server = LoadTlsIdentity(dir());
    auto listener2 = platform::ListenTcp("127.0.0.1", 0, 4);
    auto client = std::async(std::launch::async, [&] {
        auto socket = platform::ConnectTcp("127.0.0.1", platform::LocalPort(*listener2), 3s, 3s);
        (void)!::write(socket.socket.native(), "GET / HTTP/1.1\r\n\r\n", 18);
    });
    auto accepted = platform::AcceptTcp(*listener2, 10s, 2s);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(FailureOf([&] { AcceptTlsReceiver(accepted->native(), server); }),
              "TLS receiver handshake failed");
    client.get();
}

TEST_F(TlsIdentityTest, PairingViewShowsTheCodeOrTheError) {
    const std::string body = PairingViewBody(dir());
    EXPECT_THAT(body, HasSubstr("\n\nSHA-256\n" + FormatIdentityCode(OwnFingerprint(dir()))));
    EXPECT_TRUE(body.ends_with(FormatIdentityCode(OwnFingerprint(dir()))));

    test::WriteFileText(file(), "broken");
    EXPECT_EQ(PairingViewBody(dir()), "Cannot load TLS identity");
}

}  // namespace
}  // namespace oru
