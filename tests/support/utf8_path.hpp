// A path from UTF-8 text, as the tests write their file names. On Linux a path is bytes already;
// on Windows a path built from a char string reads it in the ANSI code page, so the text goes
// in as UTF-8 explicitly.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace nimbra::test_support {

inline std::filesystem::path utf8_path(std::string_view text) {
#ifdef _WIN32
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
#else
    return std::filesystem::path(text);
#endif
}

}  // namespace nimbra::test_support
