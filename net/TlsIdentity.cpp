/*
 * Creates the Host's TLS key and self-signed certificate once per data directory and stores them
 * as one PEM file. It then builds from that file the server and client contexts that connections
 * use. LoadTlsIdentity holds a named lock across the existence check, the generation and the read,
 * so concurrent callers do not both generate; LoadTlsClientContext and OwnFingerprint go through
 * it as well. TlsConnection owns one SSL object and runs its handshakes, reads and writes through
 * Drive, which keeps an optional deadline on a non-blocking socket. CertificateFingerprint names
 * peers, and FormatIdentityCode and PairingViewBody turn the Host's own fingerprint into the code
 * a user compares.
 */
#include "net/TlsIdentity.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "app/Text.h"
#include "base/Hex.h"
#include "net/DeviceAuthorization.h"
#include "platform/File.h"
#include "platform/NamedLock.h"
#include "platform/Signals.h"
#include "platform/System.h"

namespace oru {
namespace {

// How long LoadTlsIdentity waits for the named lock. When Acquire yields no lock, it throws "TLS
// identity is busy".
constexpr auto kIdentityLockTimeout = std::chrono::milliseconds(10'000);
// The certificate's validity starts 300 seconds before it is made, so a clock up to five minutes
// behind this computer's still finds it within its period.
constexpr long kNotBeforeOffsetSeconds = -300;
constexpr long kNotAfterOffsetSeconds = 630'720'000;  // 20 years of 365 days
constexpr long kSerialNumber = 1;
// The X.509 version field counts from zero, so 2 marks a version 3 certificate.
constexpr long kX509Version3 = 2;
constexpr const char* kCurveName = "prime256v1";
constexpr const char* kCommonName = "ORU Stream Host";
// SHA-256 yields 32 bytes, which become the 64 hex characters that FormatIdentityCode splits.
constexpr std::size_t kDigestLength = 32;
// 64 characters in groups of 8 make 8 groups, 4 to a line.
constexpr std::size_t kIdentityGroup = 8;
constexpr std::size_t kIdentityLineGroups = 4;
// Shown in the pairing view when no computer name is available.
constexpr const char* kUnknownComputer = "Windows PC";

// Deleters that let unique_ptr free each OpenSSL object on every path, thrown ones included.
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using UniqueBio = std::unique_ptr<BIO, BioDeleter>;
using UniqueKey = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using UniqueCertificate = std::unique_ptr<X509, CertificateDeleter>;

// The context is freed when its last holder lets go. An SSL object made from it with SSL_new holds
// its own reference, so a connection can outlive the shared_ptr.
std::shared_ptr<SSL_CTX> ShareContext(SSL_CTX* context) {
    return std::shared_ptr<SSL_CTX>(context, SSL_CTX_free);
}

// A failed OpenSSL call leaves its reasons queued on this thread; they must not leak into
// the next caller's error checks.
[[noreturn]] void Fail(const char* text) {
    ERR_clear_error();
    throw std::runtime_error(text);
}

// Peers are identified by fingerprint alone: every certificate is accepted here, and a
// client without one is not refused by TLS (the caller decides what that means).
int AcceptAnyCertificate(int, X509_STORE_CTX*) {
    return 1;
}

// X509_cmp_current_time is negative for a time before now and positive for one after. Its 0 on
// error fails both tests, so an unreadable date counts as outside the period.
bool IsWithinValidity(X509* certificate) {
    return X509_cmp_current_time(X509_get0_notBefore(certificate)) < 0 &&
           X509_cmp_current_time(X509_get0_notAfter(certificate)) > 0;
}

std::string GenerateIdentityPem() {
    // prime256v1 is OpenSSL's name for P-256. A null key or certificate, or any failed setter,
    // ends in Fail, and the unique_ptrs free whatever was made.
    UniqueKey key(EVP_EC_gen(kCurveName));
    UniqueCertificate certificate(X509_new());
    if (!key || !certificate || X509_set_version(certificate.get(), kX509Version3) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), kSerialNumber) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), kNotBeforeOffsetSeconds) ==
            nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kNotAfterOffsetSeconds) == nullptr ||
        X509_set_pubkey(certificate.get(), key.get()) != 1) {
        Fail("Cannot generate TLS identity");
    }
    // The subject holds only the common name. The same name becomes the issuer, which, together
    // with the signature by its own key, makes the certificate self-signed.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(kCommonName), -1, -1,
                                   0) != 1 ||
        X509_set_issuer_name(certificate.get(), name) != 1 ||
        X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) {
        Fail("Cannot sign TLS identity");
    }
    UniqueBio memory(BIO_new(BIO_s_mem()));
    // The private key is written first and unencrypted, then the certificate, into one memory
    // buffer, so only the file's owner-only permissions guard the key.
    if (!memory ||
        PEM_write_bio_PrivateKey(memory.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1 ||
        PEM_write_bio_X509(memory.get(), certificate.get()) != 1) {
        Fail("Cannot serialize TLS identity");
    }
    // BIO_get_mem_data points into the buffer the BIO owns, so the bytes are copied out before
    // `memory` is freed.
    char* data = nullptr;
    const long size = BIO_get_mem_data(memory.get(), &data);
    if (size <= 0 || data == nullptr) {
        Fail("Cannot serialize TLS identity");
    }
    return std::string(data, static_cast<std::size_t>(size));
}

void StoreNewIdentity(const std::filesystem::path& directory) {
    // The file is written under a temporary name first, so the final name only ever appears with
    // the whole file in it.
    const std::string pem = GenerateIdentityPem();
    const auto temporary = directory / kTlsIdentityTempName;
    // The file holds the private key: only the user may read it.
    if (!platform::WriteFileDurably(
            temporary, pem,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)) {
        throw std::runtime_error("Cannot store TLS identity");
    }
    // Never replaces an identity that exists: receivers have pinned it.
    if (!platform::RenameNoReplace(temporary, directory / kTlsIdentityFileName)) {
        // The private key must not linger under the temporary name.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw std::runtime_error("Cannot commit TLS identity");
    }
}

// Every failure returns std::nullopt rather than throwing. The bad() test catches a read that
// failed part way through.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& file) {
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) {
            return std::nullopt;
        }
        return bytes;
    } catch (const std::ios_base::failure&) {
        // Reading a folder or a device ends here.
        return std::nullopt;
    }
}

TlsServerContext BuildServerContext(const std::filesystem::path& file) {
    const auto pem = ReadWholeFile(file);
    // BIO_new_mem_buf takes an int length, hence the size limit.
    if (!pem || pem->size() > static_cast<std::size_t>(INT32_MAX)) {
        Fail("Cannot load TLS identity");
    }
    UniqueBio memory(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    if (!memory) {
        Fail("Cannot load TLS identity");
    }
    // A read-only memory BIO rewinds to its start on BIO_reset, so the key and the certificate are
    // each searched for from the top. The order of the two blocks in the file therefore does not
    // matter.
    UniqueKey key(PEM_read_bio_PrivateKey(memory.get(), nullptr, nullptr, nullptr));
    if (BIO_reset(memory.get()) != 1) {
        Fail("Cannot load TLS identity");
    }
    UniqueCertificate certificate(PEM_read_bio_X509(memory.get(), nullptr, nullptr, nullptr));
    if (!key || !certificate) {
        Fail("Cannot load TLS identity");
    }
    auto context = ShareContext(SSL_CTX_new(TLS_server_method()));
    // TLS 1.2 is the lowest version allowed. SSL_CTX_check_private_key fails when the key does not
    // belong to the certificate, for example in a file whose two blocks come from different
    // identities.
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(context.get(), certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 ||
        SSL_CTX_check_private_key(context.get()) != 1) {
        Fail("Cannot load TLS identity");
    }
    SSL_CTX_set_options(context.get(), SSL_OP_NO_COMPRESSION);
    // SSL_VERIFY_PEER makes the server ask the client for a certificate, which PeerFingerprint
    // then reads. Without SSL_VERIFY_FAIL_IF_NO_PEER_CERT, a client that sends none still
    // completes the handshake.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, AcceptAnyCertificate);
    return context;
}

void EnsureDirectory(const std::filesystem::path& directory) {
    std::error_code error;
    const bool created = std::filesystem::create_directories(directory, error);
    if (error) {
        throw std::filesystem::filesystem_error("create_directories", directory, error);
    }
    // create_directories returns false for a directory that already exists, so only a new
    // directory has its permissions replaced; an existing one keeps its own.
    if (created) {
        // It will hold the private key and the trust records.
        std::filesystem::permissions(directory, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, error);
    }
}

}  // namespace

// Takes ownership of `ssl`; null gives an empty connection.
TlsConnection::TlsConnection(ssl_st* ssl) : ssl_(ssl) {}

// The moved-from connection is left empty with its deadline and time-out flag reset, so its
// destructor frees nothing.
TlsConnection::TlsConnection(TlsConnection&& other) noexcept
    : ssl_(std::exchange(other.ssl_, nullptr)),
      deadline_(std::exchange(other.deadline_, std::nullopt)),
      timedOut_(std::exchange(other.timedOut_, false)) {}

TlsConnection& TlsConnection::operator=(TlsConnection&& other) noexcept {
    if (this != &other) {
        // The current SSL object is freed before the other's is taken over; SSL_free ignores null.
        SSL_free(ssl_);
        ssl_ = std::exchange(other.ssl_, nullptr);
        deadline_ = std::exchange(other.deadline_, std::nullopt);
        timedOut_ = std::exchange(other.timedOut_, false);
    }
    return *this;
}

TlsConnection::~TlsConnection() {
    SSL_free(ssl_);
}

bool TlsConnection::SetDeadline(TlsDeadline deadline) {
    // SSL_get_fd returns -1 when no socket is bound. With a deadline the socket turns
    // non-blocking; without one it turns back to blocking.
    const int socket = SSL_get_fd(ssl_);
    if (socket < 0 || !platform::SetSocketBlocking(socket, !deadline)) {
        return false;
    }
    // The deadline is stored only after the mode change succeeded, so Drive waits on the socket
    // only when the socket is non-blocking.
    deadline_ = deadline;
    return true;
}

// Without a deadline the step runs once on the blocking socket. With one, a step that needs
// the socket first (its "want read" or "want write") is run again, with the same arguments
// as OpenSSL requires, once the socket is ready; a peer that sends a byte now and then gets
// no more time than the deadline leaves. Returns the step's positive result, 0 when the peer
// closed cleanly, -1 on any other failure (the deadline included, which timedOut() tells).
template <typename Step>
int TlsConnection::Drive(Step step) {
    for (;;) {
        const int result = step();
        if (result > 0) {
            return result;
        }
        const int error = SSL_get_error(ssl_, result);
        // Cleared after SSL_get_error has read the queue, so a retried step and the next caller
        // start with no stale reasons.
        ERR_clear_error();
        // Without a deadline the blocking socket has already done the waiting, so any non-positive
        // result is final. SSL_ERROR_ZERO_RETURN is the peer's close_notify.
        if (!deadline_ || (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)) {
            return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        }
        const auto event = error == SSL_ERROR_WANT_READ ? platform::SocketEvent::Readable
                                                        : platform::SocketEvent::Writable;
        if (!platform::WaitSocketUntil(SSL_get_fd(ssl_), event, *deadline_)) {
            // The wait also fails on socket errors, so only a wait that ended at or after the
            // deadline counts as a time-out.
            timedOut_ = std::chrono::steady_clock::now() >= *deadline_;
            return -1;
        }
    }
}

bool TlsConnection::WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
        // SSL_write takes an int, so a larger buffer goes out in chunks. The lambda reads `bytes`
        // by reference, but `bytes` changes only after Drive returns, so every retry repeats the
        // same pointer and length. Example: 10 of 100 bytes written moves the start by 10, and the
        // loop sends the remaining 90.
        const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX));
        const int written = Drive([&] { return SSL_write(ssl_, bytes.data(), chunk); });
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

long TlsConnection::Read(char* buffer, std::size_t size) {
    // The request is capped at what an int holds, and OpenSSL may return fewer bytes than asked
    // for.
    const int wanted = static_cast<int>(std::min<std::size_t>(size, INT32_MAX));
    return Drive([&] { return SSL_read(ssl_, buffer, wanted); });
}

bool TlsConnection::Accept() {
    // SSL_accept and SSL_connect return 1 for a completed handshake, which is what Drive passes
    // back.
    return Drive([this] { return SSL_accept(ssl_); }) == 1;
}

bool TlsConnection::Connect() {
    return Drive([this] { return SSL_connect(ssl_); }) == 1;
}

TlsServerContext LoadTlsIdentity(const std::filesystem::path& dataDirectory) {
    EnsureDirectory(dataDirectory);
    // The lock lives until the function returns and covers the check, the generation and the read,
    // so two callers cannot both find the file absent and generate.
    std::optional<platform::NamedLock> lock;
    try {
        lock = platform::NamedLock::Acquire(kTlsIdentityLockName, kIdentityLockTimeout);
    } catch (const std::exception&) {
        throw std::runtime_error("Cannot lock TLS identity");
    }
    if (!lock) {
        throw std::runtime_error("TLS identity is busy");
    }
    const auto file = dataDirectory / kTlsIdentityFileName;
    std::error_code error;
    // symlink_status does not follow links, so a link with the identity's name counts as present
    // and is never replaced. The later read follows it.
    const auto status = std::filesystem::symlink_status(file, error);
    // For an absent file symlink_status sets the error as well, so only other errors are thrown.
    if (error && status.type() != std::filesystem::file_type::not_found) {
        throw std::filesystem::filesystem_error("exists", file, error);
    }
    if (status.type() == std::filesystem::file_type::not_found) {
        // StoreNewIdentity will not rename over a file that appeared in the meantime; it throws
        // "Cannot commit TLS identity" instead.
        StoreNewIdentity(dataDirectory);
    }
    return BuildServerContext(file);
}

TlsClientContext LoadTlsClientContext(const std::filesystem::path& dataDirectory) {
    auto client = ShareContext(SSL_CTX_new(TLS_client_method()));
    if (!client || SSL_CTX_set_min_proto_version(client.get(), TLS1_2_VERSION) != 1) {
        Fail("Cannot initialize TLS client");
    }
    // Receivers end their answer by closing the connection, not always with a TLS
    // close_notify first; the end of the stream is the end of the answer.
    SSL_CTX_set_options(client.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    // The server context is loaded only to borrow its certificate and key. SSL_CTX_use_certificate
    // and SSL_CTX_use_PrivateKey take their own references, so both stay valid in the client after
    // `identity` is freed.
    const TlsServerContext identity = LoadTlsIdentity(dataDirectory);
    X509* certificate = SSL_CTX_get0_certificate(identity.get());
    EVP_PKEY* key = SSL_CTX_get0_privatekey(identity.get());
    if (certificate == nullptr || key == nullptr ||
        SSL_CTX_use_certificate(client.get(), certificate) != 1 ||
        SSL_CTX_use_PrivateKey(client.get(), key) != 1) {
        Fail("Cannot load client identity");
    }
    return client;
}

TlsConnection AcceptTlsReceiver(platform::NativeSocket socket, const TlsServerContext& context,
                                TlsDeadline deadline) {
    platform::IgnoreBrokenPipes();
    // A null context yields an empty connection, which fails the first test. On Fail the
    // connection's destructor frees the SSL object, and the socket stays open for the caller.
    TlsConnection connection(context ? SSL_new(context.get()) : nullptr);
    if (!connection || SSL_set_fd(connection.get(), socket) != 1 ||
        (deadline && !connection.SetDeadline(deadline)) || !connection.Accept()) {
        Fail("TLS receiver handshake failed");
    }
    return connection;
}

TlsConnection ConnectTlsReceiver(platform::NativeSocket socket,
                                 const std::filesystem::path& dataDirectory,
                                 std::string_view address, std::string_view deviceId,
                                 bool skipPinCheck, TlsDeadline deadline) {
    // Loads the client context, and with it the identity under the named lock, on every call; the
    // other overload reuses a context loaded once.
    return ConnectTlsReceiver(socket, LoadTlsClientContext(dataDirectory), dataDirectory, address,
                              deviceId, skipPinCheck, deadline);
}

TlsConnection ConnectTlsReceiver(platform::NativeSocket socket, const TlsClientContext& client,
                                 const std::filesystem::path& dataDirectory,
                                 std::string_view address, std::string_view deviceId,
                                 bool skipPinCheck, TlsDeadline deadline) {
    platform::IgnoreBrokenPipes();
    TlsConnection connection(client ? SSL_new(client.get()) : nullptr);
    if (!connection || SSL_set_fd(connection.get(), socket) != 1 ||
        (deadline && !connection.SetDeadline(deadline)) || !connection.Connect()) {
        Fail("TLS connection failed; update the receiver");
    }
    // SSL_get1_peer_certificate adds a reference, which UniqueCertificate releases. The validity
    // check runs even when skipPinCheck is set.
    UniqueCertificate peer(SSL_get1_peer_certificate(connection.get()));
    if (!peer || !IsWithinValidity(peer.get())) {
        Fail("TLS certificate is outside its validity period");
    }
    // Computed on every path, so a peer key that cannot be hashed fails the connect even when
    // pinning is skipped.
    const std::string fingerprint = CertificateFingerprint(peer.get());
    if (!skipPinCheck) {
        VerifyReceiverIdentity(dataDirectory, address, fingerprint, deviceId);
    }
    return connection;
}

std::string CertificateFingerprint(x509_st* certificate) {
    X509_PUBKEY* publicKey = certificate == nullptr ? nullptr : X509_get_X509_PUBKEY(certificate);
    // Called once with no output to learn the DER length, then again to write it. The second call
    // advances `cursor`, hence the separate pointer.
    const int length = publicKey == nullptr ? 0 : i2d_X509_PUBKEY(publicKey, nullptr);
    if (length < 1) {
        Fail("Invalid TLS public key");
    }
    std::vector<unsigned char> der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    if (i2d_X509_PUBKEY(publicKey, &cursor) != length) {
        Fail("Cannot encode TLS public key");
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digestLength = 0;
    if (EVP_Digest(der.data(), der.size(), digest.data(), &digestLength, EVP_sha256(), nullptr) !=
            1 ||
        digestLength != kDigestLength) {
        Fail("Invalid TLS certificate");
    }
    return LowerHex(std::span(digest.data(), digestLength));
}

std::string PeerFingerprint(const TlsConnection& connection) {
    if (!connection) {
        return {};
    }
    UniqueCertificate peer(SSL_get1_peer_certificate(connection.get()));
    if (!peer || !IsWithinValidity(peer.get())) {
        return {};
    }
    // Fail throws std::runtime_error, so every fingerprint failure becomes "" here.
    try {
        return CertificateFingerprint(peer.get());
    } catch (const std::runtime_error&) {
        return {};
    }
}

std::string OwnFingerprint(const std::filesystem::path& dataDirectory) {
    // Each call loads the identity again and generates it on first use.
    const TlsServerContext identity = LoadTlsIdentity(dataDirectory);
    return CertificateFingerprint(SSL_CTX_get0_certificate(identity.get()));
}

std::string FormatIdentityCode(std::string_view fingerprint) {
    std::string code;
    // Example: 64 characters give groups starting at 0, 8, …, 56, and the fifth group starts a new
    // line, so the code is two lines of four groups. A shorter fingerprint leaves a shorter last
    // group, and an empty one gives "".
    for (std::size_t at = 0, group = 0; at < fingerprint.size(); at += kIdentityGroup, ++group) {
        if (group > 0) {
            code += group == kIdentityLineGroups ? '\n' : ' ';
        }
        code += fingerprint.substr(at, kIdentityGroup);
    }
    return code;
}

std::string PairingViewBody(const std::filesystem::path& dataDirectory, bool* identityLoaded) {
    bool loaded = false;
    std::string body;
    try {
        const std::string code = FormatIdentityCode(OwnFingerprint(dataDirectory));
        // Set once the fingerprint is formatted, but any later throw resets it, so
        // `identityLoaded` is true only with the full body.
        loaded = true;
        const auto computer = platform::ComputerName();
        body = (computer ? *computer : std::string(kUnknownComputer)) + "\n\n" +
               Text("host_pairing_instructions") + "\n\nSHA-256\n" + code;
    } catch (const std::exception& error) {
        loaded = false;
        // On failure the body is the error text alone.
        body = error.what();
    }
    if (identityLoaded != nullptr) {
        *identityLoaded = loaded;
    }
    return body;
}

}  // namespace oru
