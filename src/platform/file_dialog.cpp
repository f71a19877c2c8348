// The native open-file dialog. GTK is included here and nowhere else.
#include "platform/file_dialog.hpp"

#include <memory>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#include <commdlg.h>
#include <vector>
#else
#include <dlfcn.h>
#include <locale.h>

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

// GTK is loaded on the first dialog, not linked: the window starts without relocating and
// setting up GTK and the libraries under it, which only this dialog uses. Its headers give the
// types; these are the functions the dialog calls.
struct GtkApi {
    decltype(&::gtk_disable_setlocale) disable_setlocale = nullptr;
    decltype(&::gtk_init_check) init_check = nullptr;
    decltype(&::gtk_events_pending) events_pending = nullptr;
    decltype(&::gtk_main_iteration_do) main_iteration_do = nullptr;
    decltype(&::gtk_file_chooser_native_new) chooser_native_new = nullptr;
    decltype(&::gtk_native_dialog_set_modal) set_modal = nullptr;
    decltype(&::gtk_native_dialog_run) run = nullptr;
    decltype(&::gtk_native_dialog_destroy) destroy = nullptr;
    decltype(&::gtk_file_chooser_set_select_multiple) set_select_multiple = nullptr;
    decltype(&::gtk_file_chooser_set_local_only) set_local_only = nullptr;
    decltype(&::gtk_file_chooser_get_filename) get_filename = nullptr;
    decltype(&::g_object_unref) object_unref = nullptr;
    decltype(&::g_free) free = nullptr;
    decltype(&::g_utf8_make_valid) utf8_make_valid = nullptr;
    detail::GtkLoad load = detail::GtkLoad::Missing;
    [[nodiscard]] bool ready() const { return load == detail::GtkLoad::Ready; }
};

template <typename Fn>
bool resolve(void* library, const char* name, Fn& out) {
    out = reinterpret_cast<Fn>(dlsym(library, name));
    return out != nullptr;
}

// Loads `library` and sets GTK up. The library stays loaded for the life of the process (GTK
// cannot be unloaded once set up); on any failure it is closed again and the dialog is off.
GtkApi load_gtk(const char* library) {
    GtkApi api;
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return api;  // Missing
    const bool all = resolve(handle, "gtk_disable_setlocale", api.disable_setlocale) &&
                     resolve(handle, "gtk_init_check", api.init_check) &&
                     resolve(handle, "gtk_events_pending", api.events_pending) &&
                     resolve(handle, "gtk_main_iteration_do", api.main_iteration_do) &&
                     resolve(handle, "gtk_file_chooser_native_new", api.chooser_native_new) &&
                     resolve(handle, "gtk_native_dialog_set_modal", api.set_modal) &&
                     resolve(handle, "gtk_native_dialog_run", api.run) &&
                     resolve(handle, "gtk_native_dialog_destroy", api.destroy) &&
                     resolve(handle, "gtk_file_chooser_set_select_multiple", api.set_select_multiple) &&
                     resolve(handle, "gtk_file_chooser_set_local_only", api.set_local_only) &&
                     resolve(handle, "gtk_file_chooser_get_filename", api.get_filename) &&
                     resolve(handle, "g_object_unref", api.object_unref) &&
                     resolve(handle, "g_free", api.free) &&
                     resolve(handle, "g_utf8_make_valid", api.utf8_make_valid);
    if (!all) {
        dlclose(handle);
        api.load = detail::GtkLoad::Incomplete;
        return api;
    }
    // GTK's set-up would switch the whole process to the environment's locale, and with it the
    // texts the program formats (decimal commas, translated system error texts) on every thread,
    // the worker's included. The program keeps the C locale it started in.
    api.disable_setlocale();
    api.load = api.init_check(nullptr, nullptr) != FALSE ? detail::GtkLoad::Ready : detail::GtkLoad::NoDisplay;
    return api;
}

// GTK is loaded and set up once per process, on the first dialog; a failure (no library, no
// display) stays a failure.
const GtkApi& gtk() {
    static std::once_flag once;
    static GtkApi api;
    std::call_once(once, [] { api = load_gtk("libgtk-3.so.0"); });
    return api;
}

// Lets GTK finish closing the dialog's window before the frame goes on.
void drain_gtk_events(const GtkApi& api) {
    while (api.events_pending()) api.main_iteration_do(FALSE);
}

// The environment's locale for this thread alone while the dialog runs, so that the dialog
// speaks the user's language while the process keeps its C locale.
class UserLocaleOnThisThread {
  public:
    UserLocaleOnThisThread() : user_(::newlocale(LC_ALL_MASK, "", static_cast<locale_t>(nullptr))) {
        if (user_ != static_cast<locale_t>(nullptr)) previous_ = ::uselocale(user_);
    }
    ~UserLocaleOnThisThread() {
        if (user_ == static_cast<locale_t>(nullptr)) return;
        ::uselocale(previous_);
        ::freelocale(user_);
    }
    UserLocaleOnThisThread(const UserLocaleOnThisThread&) = delete;
    UserLocaleOnThisThread& operator=(const UserLocaleOnThisThread&) = delete;

  private:
    locale_t user_;
    locale_t previous_ = LC_GLOBAL_LOCALE;
};

std::optional<std::string> run_dialog(const GtkApi& api) {
    if (!api.ready()) return std::nullopt;
    const UserLocaleOnThisThread user_locale;
    const auto unref = [&api](GtkFileChooserNative* p) { api.object_unref(p); };
    std::unique_ptr<GtkFileChooserNative, decltype(unref)> chooser(
        api.chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr), unref);
    if (!chooser) return std::nullopt;
    // Plain casts: the checked GTK_NATIVE_DIALOG / GTK_FILE_CHOOSER macros call type functions
    // that are not loaded here; a GtkFileChooserNative is both.
    auto* dialog = reinterpret_cast<GtkNativeDialog*>(chooser.get());
    auto* files = reinterpret_cast<GtkFileChooser*>(chooser.get());
    api.set_modal(dialog, TRUE);
    api.set_select_multiple(files, FALSE);
    api.set_local_only(files, TRUE);
    // Runs its own nested main loop until the dialog closes.
    const gint answer = api.run(dialog);
    std::optional<std::string> chosen;
    if (answer == GTK_RESPONSE_ACCEPT) {
        const auto free_text = [&api](gchar* p) { api.free(p); };
        using Text = std::unique_ptr<gchar, decltype(free_text)>;
        // A remote file has no local name: that counts as nothing chosen.
        if (Text name{api.get_filename(files), free_text}) {
            Text text{api.utf8_make_valid(name.get(), -1), free_text};
            chosen = std::string(text.get());
        }
    }
    api.destroy(dialog);
    drain_gtk_events(api);
    return chosen;
}

std::optional<std::string> native_open_file_dialog() { return run_dialog(gtk()); }

#endif

}  // namespace

#ifndef _WIN32
detail::GtkLoad detail::load_file_dialog_library(const char* library) { return load_gtk(library).load; }
#endif

std::optional<std::string> open_file_dialog() {
    if (const FileDialogDouble& dialog = installed_double()) return dialog();
    return native_open_file_dialog();
}

ScopedFileDialogDouble::ScopedFileDialogDouble(FileDialogDouble dialog)
    : previous_(std::exchange(installed_double(), std::move(dialog))) {}

ScopedFileDialogDouble::~ScopedFileDialogDouble() { installed_double() = std::move(previous_); }

}  // namespace nimbra
