// Which sanitizer a test program is built with, for checks that mean nothing under it.
#pragma once

namespace nimbra::test_support {

// AddressSanitizer owns malloc and reserves terabytes of address space for its shadow memory:
// resident sizes and address-space limits say nothing about the program there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool under_address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool under_address_sanitizer = true;
#else
inline constexpr bool under_address_sanitizer = false;
#endif
#else
inline constexpr bool under_address_sanitizer = false;
#endif

}  // namespace nimbra::test_support
