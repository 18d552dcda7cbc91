#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

// The stream's transport: SRT in listener mode, one receiver at a time. A receiver proves it
// belongs to this session twice: its stream id must be the session token's decimal text, and
// it must know the passphrase derived from the token, without which the handshake fails.
namespace oru::engine {

inline constexpr std::uint16_t kStreamPort = 48300;
// SRT carries seven 188-byte transport-stream packets in one datagram.
inline constexpr std::size_t kSrtPayloadSize = 1316;

// The passphrase of a session: the first 32 lower-case hexadecimal digits of SHA-256 over
// "oru-srt:" followed by the token's decimal text.
std::string SrtPassphrase(std::uint64_t sessionToken);

struct SrtStatistics {
    double packetLossPercent = 0;  // of the packets sent since the last reading
    double sendRateMbps = 0;
    double roundTripMs = 0;
};

class SrtListener {
  public:
    // Listens on every address at `port`. Throws std::runtime_error "Cannot open port <port>:
    // <reason>".
    SrtListener(std::uint16_t port, std::uint64_t sessionToken);
    ~SrtListener();
    SrtListener(const SrtListener&) = delete;
    SrtListener& operator=(const SrtListener&) = delete;

    // Takes a receiver that has completed its handshake, if one waits and none is connected.
    // Never blocks. True when a new receiver is now connected.
    bool AcceptPending();

    bool connected() const { return receiver_ >= 0; }

    // Sends one datagram's worth to the receiver. A receiver that does not keep up loses the
    // datagram rather than stall the engine; false when the connection is gone.
    bool Send(std::span<const std::uint8_t> payload);

    // Drops the receiver, if any; the next one may come.
    void Disconnect();

    // Whether the connection still stands (the peer has not closed or timed out).
    bool ReceiverAlive() const;

    SrtStatistics ReadStatistics();

    // The stream id the listener accepts; for the handshake callback.
    const std::string& streamId() const { return streamId_; }
    bool busy() const { return busy_.load(); }

  private:
    int listener_ = -1;
    int receiver_ = -1;
    std::string streamId_;
    std::atomic<bool> busy_{false};
};

}  // namespace oru::engine
