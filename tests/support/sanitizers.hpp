// Which sanitizer a test program is built with, for checks that mean nothing under it.
#pragma once

// GCC says so with __SANITIZE_*__, clang with __has_feature.
#if defined(__has_feature)
#define NIMBRA_HAS_FEATURE(feature) __has_feature(feature)
#else
#define NIMBRA_HAS_FEATURE(feature) 0
#endif

namespace nimbra::test_support {

// AddressSanitizer owns malloc and reserves terabytes of address space for its shadow memory:
// resident sizes and address-space limits say nothing about the program there.
#if defined(__SANITIZE_ADDRESS__) || NIMBRA_HAS_FEATURE(address_sanitizer)
inline constexpr bool under_address_sanitizer = true;
#else
inline constexpr bool under_address_sanitizer = false;
#endif

// ThreadSanitizer owns malloc too, keeps shadow memory for every byte the program touches and
// holds freed blocks for a while: resident sizes there are mostly its own.
#if defined(__SANITIZE_THREAD__) || NIMBRA_HAS_FEATURE(thread_sanitizer)
inline constexpr bool under_thread_sanitizer = true;
#else
inline constexpr bool under_thread_sanitizer = false;
#endif

}  // namespace nimbra::test_support
