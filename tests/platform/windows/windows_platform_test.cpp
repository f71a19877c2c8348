// The Windows side of the platform layer under the real Data Protection and environment of the
// machine (Wine's, in the test run): sealing for the user, the protected key files, APPDATA.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/primitives.hpp"
#include "platform/downloads.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/sealing.hpp"
#include "platform/secret_store.hpp"
#include "platform/support/bytes.hpp"
#include "platform/support/temp_dir.hpp"

namespace nimbra {
namespace {

using nimbra::testing::bytes_of;
using nimbra::testing::random_bytes;
using nimbra::testing::ScopedEnv;
using nimbra::testing::TempDir;

bool contains(const std::vector<std::uint8_t>& haystack, const std::vector<std::uint8_t>& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

TEST(DataProtection, SealsForTheUserWithoutThePlainTextInside) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{300000}}) {
        const auto content = random_bytes(size);
        auto sealed = seal_for_user(content);
        ASSERT_TRUE(sealed) << size;
        // Long enough that finding it by chance in the blob is out of the question.
        if (size >= 32) {
            EXPECT_FALSE(contains(*sealed, content)) << size;
        }
        auto opened = unseal_for_user(*sealed);
        ASSERT_TRUE(opened) << size;
        EXPECT_EQ(bytes_of(*opened), content) << size;
        // Each sealing is fresh: the same content never seals to the same bytes twice.
        EXPECT_NE(*seal_for_user(content), *sealed) << size;
    }
}

TEST(DataProtection, AlteredOrForeignBlobsAreRejected) {
    const std::string text = "zażółć gęślą jaźń";
    const std::vector<std::uint8_t> content(text.begin(), text.end());
    const auto sealed = *seal_for_user(content);
    // A flipped byte in the blob's version, its encrypted body or its signature.
    for (const std::size_t at : {std::size_t{0}, sealed.size() - 40, sealed.size() - 1}) {
        auto altered = sealed;
        altered[at] ^= 0x01;
        auto opened = unseal_for_user(altered);
        ASSERT_FALSE(opened) << at;
        EXPECT_EQ(opened.error(), SealError::Rejected) << at;
    }
    auto cut = sealed;
    cut.resize(cut.size() - 8);
    EXPECT_FALSE(unseal_for_user(cut));
    EXPECT_FALSE(unseal_for_user(std::vector<std::uint8_t>{}));
    // The Linux sealed form is not a Data Protection blob.
    EXPECT_FALSE(unseal_for_user(*seal_with_key(random_bytes(32), content)));
}

TEST(DataProtection, SealedFileReplacesTheOldOneAndOpensAgain) {
    TempDir dir;
    const auto path = dir / "state.json";
    ASSERT_TRUE(replace_file(path, std::string_view("old content")));
    const auto content = random_bytes(100000);
    ASSERT_TRUE(write_sealed_file(path, content));
    auto on_disk = read_whole_file(path);
    ASSERT_TRUE(on_disk);
    EXPECT_FALSE(contains(*on_disk, content));
    auto opened = unseal_for_user(*on_disk);
    ASSERT_TRUE(opened);
    EXPECT_EQ(bytes_of(*opened), content);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

TEST(ProtectedFileStore, KeepsSecretsForTheNextRunAndNeverOverwrites) {
    TempDir dir;
    const auto secret = random_bytes(32);
    {
        auto store = make_protected_file_store(dir / "keys");
        EXPECT_EQ(store->load("pickle").status, StoreStatus::Absent);
        ASSERT_TRUE(store->save("pickle", secret));
        EXPECT_FALSE(store->save("pickle", random_bytes(32)));
    }
    auto next_run = make_protected_file_store(dir / "keys");
    auto read = next_run->load("pickle");
    ASSERT_EQ(read.status, StoreStatus::Found);
    EXPECT_EQ(bytes_of(read.secret), secret);
    // The key file holds no plain copy of the secret.
    auto file = read_whole_file(dir / "keys" / "pickle.key");
    ASSERT_TRUE(file);
    EXPECT_FALSE(contains(*file, secret));

    ASSERT_TRUE(replace_file(dir / "keys" / "broken.key", std::string_view("not a blob")));
    EXPECT_EQ(next_run->load("broken").status, StoreStatus::Unusable);
    EXPECT_TRUE(next_run->erase("pickle"));
    EXPECT_EQ(next_run->load("pickle").status, StoreStatus::Absent);
}

TEST(ProtectedFileStore, UserSecretsMakeOneKeyAndKeepIt) {
    TempDir dir;
    UserSecrets secrets(make_protected_file_store(dir / "keys"), nullptr);
    auto first = secrets.get(pickle_key_name);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 32u);
    UserSecrets again(make_protected_file_store(dir / "keys"), nullptr);
    auto second = again.get(pickle_key_name);
    ASSERT_TRUE(second);
    EXPECT_EQ(bytes_of(*second), bytes_of(*first));
}

// Sets APPDATA in the wide environment for the scope (nullptr removes it).
class ScopedAppdata {
  public:
    explicit ScopedAppdata(const wchar_t* value) {
        if (const wchar_t* old = ::_wgetenv(L"APPDATA")) old_ = old, had_ = true;
        ::_wputenv_s(L"APPDATA", value != nullptr ? value : L"");
    }
    ScopedAppdata(const ScopedAppdata&) = delete;
    ScopedAppdata& operator=(const ScopedAppdata&) = delete;
    ~ScopedAppdata() { ::_wputenv_s(L"APPDATA", had_ ? old_.c_str() : L""); }

  private:
    std::wstring old_;
    bool had_ = false;
};

TEST(DataBaseFolder, IsAppdataWithItsNonAnsiNameElseTheWorkingFolder) {
    struct Case {
        const wchar_t* appdata;
        std::filesystem::path expected;
    };
    const std::wstring lone_high = std::wstring(L"C:\\Users\\a") + wchar_t(0xD800) + L"b";
    const std::wstring lone_low = std::wstring(L"C:\\Users\\") + wchar_t(0xDC00);
    const Case cases[] = {
        {L"C:\\Users\\Łódź\\AppData\\Roaming", L"C:\\Users\\Łódź\\AppData\\Roaming"},
        {L"C:\\Users\\\U0001F4CE", L"C:\\Users\\\U0001F4CE"},  // a surrogate pair
        {lone_high.c_str(), "."},
        {lone_low.c_str(), "."},
        {nullptr, "."},
    };
    for (const auto& c : cases) {
        ScopedAppdata appdata(c.appdata);
        EXPECT_EQ(data_base_folder(), c.expected) << c.expected;
    }
    // The real one: the folder Wine or Windows gives the user.
    auto real = data_base_folder();
    EXPECT_TRUE(std::filesystem::is_directory(real)) << real;
}

TEST(Utf8Paths, NamesKeepEveryCharacterBothWays) {
    struct Case {
        std::string utf8;
        std::wstring wide;
    };
    const Case cases[] = {
        {"Zdjęcie.JPG", L"Zdj\u0119cie.JPG"},
        {"C:\\Users\\Łódź\\AppData", L"C:\\Users\\\u0141\u00F3d\u017A\\AppData"},
        {"\xF0\x9F\x93\x8E.png", L"\U0001F4CE.png"},  // outside the BMP: a surrogate pair
        {"", L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_from_utf8(c.utf8).native(), c.wide) << c.utf8;
        EXPECT_EQ(path_to_utf8(std::filesystem::path(c.wide)), c.utf8) << c.utf8;
    }
    // What Windows names cannot hold either way becomes U+FFFD instead of failing.
    EXPECT_EQ(path_from_utf8("a\xFF" "b").native(), L"a\uFFFDb");
    EXPECT_EQ(path_to_utf8(std::filesystem::path(std::wstring(L"a") + wchar_t(0xDC00))), "a\xEF\xBF\xBD");
}

TEST(StoreDownload, KeepsUnicodeNamesAndRefusesWhatWindowsCannotName) {
    TempDir dir;
    ScopedEnv tmp("TMP", dir.path());
    const std::vector<std::uint8_t> content = {'x', '\r', '\n', 0x1A, 'y'};
    auto stored = store_download("Zdjęcie \xF0\x9F\x93\x8E.jpg", content);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->filename().native(), L"Zdj\u0119cie \U0001F4CE.jpg");
    auto back = read_whole_file(*stored);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, content);  // binary: CR LF and Ctrl-Z stay as they are
    for (const char* name : {"CON", "con.txt", "NUL", "Aux.jpg", "COM1.pdf", "lpt9", "a?b.txt",
                             "x<y", "pipe|name", "quote\".txt", "trailing.", "blank.txt ", "tab\tname"})
        EXPECT_FALSE(store_download(name, content)) << name;
    EXPECT_TRUE(store_download("COM10.txt", content));  // only COM1 to COM9 are devices
    EXPECT_TRUE(store_download("console.txt", content));
}

}  // namespace
}  // namespace nimbra
