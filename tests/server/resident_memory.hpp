// Resident memory of a process read from /proc, for the tests that check what clients make the
// server hold; and whether that figure means anything in this build.
#pragma once

#include <malloc.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <string>

#include "support/sanitizers.hpp"

namespace nimbra::server::testing {

// Large blocks get their own mappings and go back to the system when freed: without this glibc
// raises its threshold as blocks are freed and keeps them in its arenas, which would show here
// as growth that no live object holds.
inline const bool g_fixed_mmap_threshold = mallopt(M_MMAP_THRESHOLD, 256 * 1024) == 1;

// AddressSanitizer and ThreadSanitizer own malloc (mallopt has no effect), keep freed blocks for
// a while and shadow what the program touches, so resident-memory growth says nothing about the
// server there; those checks run in normal builds.
inline constexpr bool kResidentMemoryMeaningful = !::nimbra::test_support::under_address_sanitizer &&
                                                  !::nimbra::test_support::under_thread_sanitizer;
#define SKIP_UNLESS_RESIDENT_MEMORY_MEANINGFUL()                   \
    if (!::nimbra::server::testing::kResidentMemoryMeaningful) \
    GTEST_SKIP() << "resident memory is not measurable under a sanitizer"

// `process` is "self" or a process id.
inline std::size_t resident_bytes(const std::string& process = "self") {
    std::ifstream statm("/proc/" + process + "/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace nimbra::server::testing
