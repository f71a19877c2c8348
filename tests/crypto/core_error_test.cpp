/*
 * Checks both text forms of CoreError: the display message and the debug name for each kind, the
 * integer value behind three kinds, and how the debug form escapes a NoSession device id and lays
 * it out in the pretty variant.
 */
#include "crypto/core_error.hpp"

#include <gtest/gtest.h>

namespace nimbra {
namespace {

using K = CoreError::Kind;

TEST(CoreError, DisplayAndDebugTexts) {
    struct Case {
        CoreError e;
        const char* display;
        const char* debug;
    };
    // Only the NoSession row is built through a factory, because it carries a device id that both
    // texts include; the other rows convert from a bare Kind.
    const Case cases[] = {
        {K::AuthenticationFailed, "AUTHENTICATION_FAILED", "AuthenticationFailed"},
        {K::InvalidEnvelope, "invalid envelope format", "InvalidEnvelope"},
        {K::UnsupportedVersion, "unsupported envelope version", "UnsupportedVersion"},
        {CoreError::no_session("0a1b"), "no session with device 0a1b", "NoSession(\"0a1b\")"},
        {K::InvalidBundle, "invalid key or signature in bundle", "InvalidBundle"},
        {K::Pickle, "pickle (secure storage) error", "Pickle"},
        {K::Rng, "csprng unavailable", "Rng"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core_error_display(c.e), c.display);
        EXPECT_EQ(core_error_debug(c.e), c.debug);
    }
}

TEST(CoreError, VariantNumbersFollowTheTable) {
    EXPECT_EQ(static_cast<int>(K::AuthenticationFailed), 0);
    EXPECT_EQ(static_cast<int>(K::NoSession), 3);
    EXPECT_EQ(static_cast<int>(K::Rng), 6);
}

TEST(CoreError, NoSessionDebugQuotesAndPrettyForm) {
    const auto e = CoreError::no_session("a\"b\\c");
    // Each quote and backslash in the id gains a backslash; the pretty form puts the quoted id on
    // its own indented line with a trailing comma, while a kind without data prints the same in
    // both forms.
    EXPECT_EQ(core_error_debug(e), "NoSession(\"a\\\"b\\\\c\")");
    EXPECT_EQ(core_error_debug(CoreError::no_session("x"), DebugForm::Pretty),
              "NoSession(\n    \"x\",\n)");
    EXPECT_EQ(core_error_debug(CoreError(K::Rng), DebugForm::Pretty), "Rng");
}

}  // namespace
}  // namespace nimbra
