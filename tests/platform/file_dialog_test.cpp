// The open-file dialog's GTK loading: GTK is loaded on the first dialog, so a missing or wrong
// library and a machine without a display must turn into "nothing chosen", never a crash.
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/file_dialog.hpp"

namespace nimbra {
namespace {

using detail::GtkLoad;

class FileDialogLoad : public ::testing::Test {
  protected:
    // GTK set up once stays set up: every case here runs without a display.
    void SetUp() override {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
    }
};

TEST_F(FileDialogLoad, TellsMissingIncompleteAndNoDisplayApart) {
    struct Case {
        const char* library;
        GtkLoad expected;
    };
    const Case cases[] = {
        {"libnimbra-no-such-gtk.so.0", GtkLoad::Missing},
        {"libz.so.1", GtkLoad::Incomplete},  // loads, but has none of GTK's functions
        {"libgtk-3.so.0", GtkLoad::NoDisplay},  // every function the dialog calls resolves
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::load_file_dialog_library(c.library), c.expected) << c.library;
    }
}

TEST_F(FileDialogLoad, NoDisplayMeansNothingChosen) {
    EXPECT_EQ(open_file_dialog(), std::nullopt);
    EXPECT_EQ(open_file_dialog(), std::nullopt);  // the failed set-up is kept, not retried badly
}

TEST_F(FileDialogLoad, DoubleStillAnswersInPlaceOfGtk) {
    ScopedFileDialogDouble dialog([] { return std::optional<std::string>("/tmp/plik.txt"); });
    EXPECT_EQ(open_file_dialog(), "/tmp/plik.txt");
}

}  // namespace
}  // namespace nimbra
