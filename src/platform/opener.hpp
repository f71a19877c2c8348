// Opening a stored file with the desktop's default application for its type.
//
// Linux: "xdg-open" with the path as its one argument, started without a shell (an argument
// vector through posix_spawnp), its output sent to /dev/null and the child reaped by a small
// detached thread so no zombie stays behind. When the environment variable NIMBRA_OPENER names a
// program, that program is started the same way instead of "xdg-open" (tests record what was
// opened with it). Windows: the shell's "open" operation.
//
// The outcome is never reported: a desktop without a handler simply shows nothing.
#pragma once

#include <filesystem>
#include <string_view>

namespace nimbra {

// Name of the environment variable that replaces "xdg-open".
inline constexpr const char* opener_env_variable = "NIMBRA_OPENER";

// opens_without_executing: true when a file named `file_name` is of a type the desktop shows
// rather than runs. The desktop picks the handler by the name's extension (Windows runs ".exe",
// ".bat", ".lnk", ".js" … files it "opens"; Linux desktops launch ".desktop" entries), so only a
// short list of document, image and video extensions passes; every other name, one without an
// extension and one ending in a dot or a blank included, does not.
[[nodiscard]] bool opens_without_executing(std::string_view file_name);

// open_with_desktop: hands `path` (made absolute) to the desktop opener; returns at once.
void open_with_desktop(const std::filesystem::path& path);

// hand_to_desktop: starts the desktop opener with `target` (UTF-8: a path or a link the caller
// has judged) as its one argument, as described above, and returns at once; false when it could
// not be started. Callers check what they pass: the opener runs whatever it is given.
bool hand_to_desktop(std::string_view target);

}  // namespace nimbra
