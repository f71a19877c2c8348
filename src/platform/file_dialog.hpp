// The native open-file dialog: modal, one existing file, no filter, no start folder, no title.
// On Linux the desktop's file chooser through GTK 3 (GtkFileChooserNative, which goes through
// the desktop portal where there is one); on Windows the common open dialog. Tests put a double
// in its place with ScopedFileDialogDouble. GUI thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace nimbra {

// open_file_dialog: shows the dialog and waits until it closes. The chosen file's path as UTF-8
// text (characters that do not convert are replaced by U+FFFD); nullopt when the user cancelled
// or the dialog could not be shown (no display, GTK not available).
[[nodiscard]] std::optional<std::string> open_file_dialog();

// What a double answers in place of the dialog: a path text or nothing.
using FileDialogDouble = std::function<std::optional<std::string>()>;

// Installs a double for its lifetime; open_file_dialog calls it instead of the desktop's dialog.
// Doubles nest: the previous one comes back when this one ends.
class ScopedFileDialogDouble {
  public:
    explicit ScopedFileDialogDouble(FileDialogDouble dialog);
    ~ScopedFileDialogDouble();
    ScopedFileDialogDouble(const ScopedFileDialogDouble&) = delete;
    ScopedFileDialogDouble& operator=(const ScopedFileDialogDouble&) = delete;

  private:
    FileDialogDouble previous_;
};

#ifndef _WIN32
namespace detail {

// How loading GTK for the dialog went (Linux loads it on the first dialog, not at start-up).
enum class GtkLoad {
    Missing,     // the library could not be loaded
    Incomplete,  // it lacks a function the dialog calls
    NoDisplay,   // loaded, but GTK could not be set up (no display)
    Ready,
};

// Loads `library` (an soname or path) as the dialog does and sets GTK up; for tests of the
// failure paths. The dialog itself loads "libgtk-3.so.0" once per process.
[[nodiscard]] GtkLoad load_file_dialog_library(const char* library);

}  // namespace detail
#endif

}  // namespace nimbra
