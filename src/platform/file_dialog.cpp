// The native open-file dialog. GTK is included here and nowhere else.
#include "platform/file_dialog.hpp"

#include <memory>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#include <commdlg.h>
#include <vector>
#else
#include <mutex>
#include <gtk/gtk.h>
#endif

namespace nimbra {
namespace {

// The installed double, if any. Only the GUI thread opens dialogs, so no lock.
FileDialogDouble& installed_double() {
    static FileDialogDouble dialog;
    return dialog;
}

#ifdef _WIN32

std::optional<std::string> native_open_file_dialog() {
    // Long paths: the dialog fills at most this many characters, terminator included.
    constexpr DWORD kPathChars = 32768;
    std::vector<wchar_t> path(kPathChars, L'\0');
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof(ofn);
    // The window of this (the GUI) thread owns the dialog, which makes it modal to it.
    ofn.hwndOwner = GetActiveWindow();
    ofn.lpstrFile = path.data();
    ofn.nMaxFile = kPathChars;
    ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_EXPLORER;
    if (!GetOpenFileNameW(&ofn)) return std::nullopt;  // cancelled or failed alike
    // Without WC_ERR_INVALID_CHARS an unpaired surrogate becomes U+FFFD.
    const int wide_len = static_cast<int>(wcslen(path.data()));
    const int len = WideCharToMultiByte(CP_UTF8, 0, path.data(), wide_len, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(len), '\0');
    WideCharToMultiByte(CP_UTF8, 0, path.data(), wide_len, text.data(), len, nullptr, nullptr);
    return text;
}

#else

struct GObjectUnref {
    void operator()(gpointer p) const noexcept { g_object_unref(p); }
};
struct GFree {
    void operator()(gchar* p) const noexcept { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFree>;

// GTK is set up once per process, on the first dialog; a failed set-up (no display) stays failed.
bool gtk_ready() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = gtk_init_check(nullptr, nullptr) != FALSE; });
    return ready;
}

// Lets GTK finish closing the dialog's window before the frame goes on.
void drain_gtk_events() {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

std::optional<std::string> native_open_file_dialog() {
    if (!gtk_ready()) return std::nullopt;
    std::unique_ptr<GtkFileChooserNative, GObjectUnref> chooser(
        gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr));
    if (!chooser) return std::nullopt;
    GtkNativeDialog* dialog = GTK_NATIVE_DIALOG(chooser.get());
    GtkFileChooser* files = GTK_FILE_CHOOSER(chooser.get());
    gtk_native_dialog_set_modal(dialog, TRUE);
    gtk_file_chooser_set_select_multiple(files, FALSE);
    gtk_file_chooser_set_local_only(files, TRUE);
    // Runs its own nested main loop until the dialog closes.
    const gint answer = gtk_native_dialog_run(dialog);
    std::optional<std::string> chosen;
    if (answer == GTK_RESPONSE_ACCEPT) {
        // A remote file has no local name: that counts as nothing chosen.
        if (GText name{gtk_file_chooser_get_filename(files)}) {
            GText text{g_utf8_make_valid(name.get(), -1)};
            chosen = std::string(text.get());
        }
    }
    gtk_native_dialog_destroy(dialog);
    drain_gtk_events();
    return chosen;
}

#endif

}  // namespace

std::optional<std::string> open_file_dialog() {
    if (const FileDialogDouble& dialog = installed_double()) return dialog();
    return native_open_file_dialog();
}

ScopedFileDialogDouble::ScopedFileDialogDouble(FileDialogDouble dialog)
    : previous_(std::exchange(installed_double(), std::move(dialog))) {}

ScopedFileDialogDouble::~ScopedFileDialogDouble() { installed_double() = std::move(previous_); }

}  // namespace nimbra
