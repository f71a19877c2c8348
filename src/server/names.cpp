/*
 * Checks the characters of a name with ICU and derives the two uniqueness keys from it. Both key
 * functions first refuse ill-formed UTF-8 through the same character check, and return nullopt on
 * any ICU failure, so no key is made for text that could not be read.
 */
#include "server/names.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>
#include <unicode/utf8.h>

#include <memory>
#include <mutex>

namespace nimbra::server {

NameCheck check_name_characters(std::string_view utf8) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(utf8.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        // U8_NEXT moves i past one code point and sets c negative for an ill-formed or truncated
        // sequence, so the first bad byte ends the scan.
        U8_NEXT(s, i, length, c);
        if (c < 0) return NameCheck::IllFormed;
        // Only the general category decides here: U+200B zero width space is Cf, so a name holding
        // it is Invisible even though it shows the same as the name without it.
        switch (u_charType(c)) {
            case U_CONTROL_CHAR:
            case U_FORMAT_CHAR:
            case U_LINE_SEPARATOR:
            case U_PARAGRAPH_SEPARATOR:
                return NameCheck::Invisible;
            default:
                break;
        }
    }
    return NameCheck::Fine;
}

namespace {

icu::UnicodeString unicode_text(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
}

// One checker for the process: ICU allows skeletons from many threads at once on a checker
// that is no longer configured.
const USpoofChecker* spoof_checker() {
    struct Close {
        void operator()(USpoofChecker* c) const { uspoof_close(c); }
    };
    // The checker is opened on first use and never configured afterwards; if opening fails it
    // stays null, and every later skeleton request returns nullopt.
    static std::unique_ptr<USpoofChecker, Close> checker;
    static std::once_flag once;
    std::call_once(once, [] {
        UErrorCode status = U_ZERO_ERROR;
        checker.reset(uspoof_open(&status));
        if (U_FAILURE(status)) checker.reset();
    });
    return checker.get();
}

}  // namespace

std::optional<std::string> user_name_skeleton(std::string_view utf8) {
    // Only ill-formed text stops a skeleton here; a name with invisible characters still gets one.
    if (check_name_characters(utf8) == NameCheck::IllFormed) return std::nullopt;
    const USpoofChecker* checker = spoof_checker();
    if (!checker) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString first;
    // ICU calls do nothing when status already holds a failure, so a failure in this first pass is
    // still caught by the single check below.
    uspoof_getSkeletonUnicodeString(checker, 0, unicode_text(utf8), first, &status);
    first.foldCase(U_FOLD_CASE_DEFAULT);
    icu::UnicodeString skeleton;
    uspoof_getSkeletonUnicodeString(checker, 0, first, skeleton, &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out;
    skeleton.toUTF8String(out);
    return out;
}

std::optional<std::string> user_name_key(std::string_view utf8) {
    if (check_name_characters(utf8) == NameCheck::IllFormed) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::nullopt;
    icu::UnicodeString folded = nfc->normalize(unicode_text(utf8), status);
    if (U_FAILURE(status)) return std::nullopt;
    folded.foldCase(U_FOLD_CASE_DEFAULT);
    const icu::UnicodeString key = nfc->normalize(folded, status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out;
    key.toUTF8String(out);
    return out;
}

}  // namespace nimbra::server
