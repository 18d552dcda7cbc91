#include "base/Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace oru {

std::array<std::uint8_t, kSha256Size> Sha256(std::string_view bytes) {
    std::array<std::uint8_t, kSha256Size> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
            1 ||
        length != kSha256Size) {
        // Only an exhausted or broken crypto library gets here; nothing sensible can go on.
        throw std::runtime_error("SHA-256 is unavailable");
    }
    return digest;
}

}  // namespace oru
