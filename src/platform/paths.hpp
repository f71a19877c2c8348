// Where the messenger's per-user folders live on this platform: the base folder of the data
// folder, the user's configuration folder and the system temporary folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace nimbra {

// The environment values that decide the base folder, gathered so the rule can be tested
// without touching the process environment. An unset variable is nullopt.
struct BaseFolderEnv {
    std::optional<std::string> appdata;
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
};

// The folder the data folder "NimbraMessenger" goes in: `APPDATA` when it is set and valid
// UTF-8; otherwise (on Linux) `XDG_DATA_HOME` when it is an absolute path, else
// home + "/.local/share"; "." (the current working folder) when none of them can be found.
[[nodiscard]] std::filesystem::path data_base_folder(const BaseFolderEnv& env);

// The same rule over the process environment (the password database stands in for an unset
// HOME).
[[nodiscard]] std::filesystem::path data_base_folder();

// The user's configuration folder: `XDG_CONFIG_HOME` when absolute, else home + "/.config";
// nullopt when no home folder can be found.
[[nodiscard]] std::optional<std::filesystem::path> user_config_folder();

// The system temporary folder (TMPDIR and its relatives respected); "/tmp" when the
// environment names nothing usable.
[[nodiscard]] std::filesystem::path system_temp_folder();

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Paths and the program's UTF-8 text. On Linux a path is its bytes; on Windows it is UTF-16, and
// a path made from a char string (or .string()) would read or write the ANSI code page instead.
// path_from_utf8 replaces each ill-formed sequence by U+FFFD on Windows; path_to_utf8 does the
// same for an unpaired surrogate.
[[nodiscard]] std::filesystem::path path_from_utf8(std::string_view text);
[[nodiscard]] std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace nimbra
