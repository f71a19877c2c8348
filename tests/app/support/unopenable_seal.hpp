// Content in this platform's sealed form that does not open here, as a file sealed under a key
// that is gone (another user's, or a keyring's that does not answer) is found.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/sealing.hpp"

namespace nimbra::testing {

// Sealed for the current user, then altered in its first byte past the part that marks it as
// sealed: the sealing refuses that as it refuses another key's content (a key of the test's own
// cannot be handed to Windows' Data Protection). Wine's Data Protection opens altered content
// that Windows refuses, so the tests that need such a file do not run under Wine.
inline std::vector<std::uint8_t> sealed_that_does_not_open(std::span<const std::uint8_t> content) {
    auto sealed = *seal_for_user(content);
    sealed.at(sealed_form_head_size) ^= 0x5a;
    return sealed;
}

}  // namespace nimbra::testing

#ifdef _WIN32
#define SKIP_UNLESS_ALTERED_SEALS_ARE_REFUSED() \
    GTEST_SKIP() << "Wine's Data Protection opens altered content that Windows refuses"
#else
#define SKIP_UNLESS_ALTERED_SEALS_ARE_REFUSED() static_cast<void>(0)
#endif
