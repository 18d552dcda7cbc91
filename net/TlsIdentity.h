#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Socket.h"

// OpenSSL's types, declared here so that users of this header need not include OpenSSL.
struct ssl_st;
struct ssl_ctx_st;
struct x509_st;

// The Host's one TLS identity: a self-signed P-256 certificate kept in the engine data
// directory, used as the server certificate of every endpoint the Host offers and as the
// client certificate towards receivers. Peers are identified by the SHA-256 fingerprint of
// their public key, never through certificate chains or host names.
namespace oru {

inline constexpr const char* kTlsIdentityFileName = "tls-identity.pem";
inline constexpr const char* kTlsIdentityTempName = "tls-identity.tmp";
inline constexpr std::string_view kTlsIdentityLockName = "Local\\ORU.Stream.TLS.Identity";

// A server context built from the identity, shared by every connection that uses it.
using TlsServerContext = std::shared_ptr<ssl_ctx_st>;

// When a whole exchange must be over, whatever a peer does; std::nullopt: no such bound, only
// the socket's own time-outs per send and receive.
using TlsDeadline = std::optional<std::chrono::steady_clock::time_point>;

// Owns one TLS connection bound to a socket the caller keeps owning.
class TlsConnection {
  public:
    TlsConnection() = default;
    explicit TlsConnection(ssl_st* ssl);
    TlsConnection(TlsConnection&& other) noexcept;
    TlsConnection& operator=(TlsConnection&& other) noexcept;
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;
    ~TlsConnection();

    ssl_st* get() const { return ssl_; }
    explicit operator bool() const { return ssl_ != nullptr; }

    // Writes all of `bytes`; false when the connection fails or makes no progress.
    bool WriteAll(std::string_view bytes);
    // Reads up to `size` bytes; 0 at the peer's close, -1 on error or time-out.
    long Read(char* buffer, std::size_t size);

    // From now on every handshake step, read and write ends by `deadline`, however slowly
    // the peer sends: the socket turns non-blocking and each step waits for it only until
    // then. std::nullopt turns the socket back to blocking with its own time-outs. False
    // when the socket's mode cannot be changed.
    bool SetDeadline(TlsDeadline deadline);
    // Whether an operation failed because the deadline had passed.
    bool timedOut() const { return timedOut_; }

    // Runs the server or client handshake; false when it fails or the deadline passes.
    bool Accept();
    bool Connect();

  private:
    template <typename Step>
    int Drive(Step step);

    ssl_st* ssl_ = nullptr;
    TlsDeadline deadline_;
    bool timedOut_ = false;
};

// Generates the identity on first use (under the named lock, never overwriting a file that
// exists) and builds a server context from it. Not cached: every caller loads afresh.
// Throws std::runtime_error with the identity's failure texts, and
// std::filesystem::filesystem_error naming "create_directories" or "exists".
TlsServerContext LoadTlsIdentity(const std::filesystem::path& dataDirectory);

// A client context that presents the identity as client certificate; no peer verification,
// no trust store. "Cannot initialize TLS client", "Cannot load client identity", or the
// failures of LoadTlsIdentity.
using TlsClientContext = std::shared_ptr<ssl_ctx_st>;
TlsClientContext LoadTlsClientContext(const std::filesystem::path& dataDirectory);

// Server handshake on a connected, blocking socket. "TLS receiver handshake failed". With a
// deadline the connection keeps it (TlsConnection::SetDeadline) for what follows.
TlsConnection AcceptTlsReceiver(platform::NativeSocket socket, const TlsServerContext& context,
                                TlsDeadline deadline = std::nullopt);

// Client handshake towards a receiver, then the validity-period check and, unless
// `skipPinCheck`, VerifyReceiverIdentity (whose ReceiverIdentityChange passes through). With
// a deadline the connection keeps it (TlsConnection::SetDeadline) for what follows.
TlsConnection ConnectTlsReceiver(platform::NativeSocket socket,
                                 const std::filesystem::path& dataDirectory,
                                 std::string_view address, std::string_view deviceId,
                                 bool skipPinCheck, TlsDeadline deadline = std::nullopt);

// The same handshake with a client context loaded earlier (LoadTlsClientContext).
TlsConnection ConnectTlsReceiver(platform::NativeSocket socket, const TlsClientContext& client,
                                 const std::filesystem::path& dataDirectory,
                                 std::string_view address, std::string_view deviceId,
                                 bool skipPinCheck, TlsDeadline deadline = std::nullopt);

// 64 lower-case hex characters: SHA-256 of the DER SubjectPublicKeyInfo.
std::string CertificateFingerprint(x509_st* certificate);

// The fingerprint of the certificate the peer presented; "" when it presented none or its
// certificate is outside its validity period now.
std::string PeerFingerprint(const TlsConnection& connection);

// The fingerprint of the Host's own certificate (loads the identity).
std::string OwnFingerprint(const std::filesystem::path& dataDirectory);

// Eight groups of eight characters: blanks between groups, a line break before the fifth.
std::string FormatIdentityCode(std::string_view fingerprint);

// The body of the Diagnostics "Pairing" view (its title is Text("host_pairing")): the
// computer name, the instructions and the Host's identity code, or the error text alone
// when the identity cannot be loaded. `identityLoaded`, when given, tells which of the two.
std::string PairingViewBody(const std::filesystem::path& dataDirectory,
                            bool* identityLoaded = nullptr);

}  // namespace oru
