#include "crypto/secret_bytes.hpp"

#include <sodium.h>

namespace nimbra {

void secure_wipe(void* p, std::size_t n) {
    if (p != nullptr && n != 0) sodium_memzero(p, n);
}

void wipe_vector(std::vector<std::uint8_t>& v) {
    // Bytes between size and capacity may still hold an earlier, longer secret.
    const std::size_t cap = v.capacity();
    v.resize(cap);
    secure_wipe(v.data(), cap);
    v.clear();
}

}  // namespace nimbra
