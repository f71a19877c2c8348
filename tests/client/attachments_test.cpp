// Attachments against the scripted loopback server: the MIME table and naming rule, the upload
// and the file message that send_file produces (opened by the recipient's real libolm account),
// and every check of download_attachment in its order.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/api_client.hpp"
#include "client/attachments.hpp"
#include "crypto/base64.hpp"
#include "crypto/profile.hpp"
#include "messages_fixture.hpp"
#include "support/utf8_path.hpp"

namespace nimbra {
namespace {

namespace fs = std::filesystem;
using test_support::Device;
using test_support::Json;
using test_support::make_device;
using test_support::RecordedRequest;
using test_support::ScriptedReply;
using test_support::ScriptedServer;

// Copies the characters of the view into bytes. The length comes from the view, so a literal's
// length is wherever its conversion to string_view ends.
std::vector<std::uint8_t> bytes_of_string(std::string_view s) { return {s.begin(), s.end()}; }

// Views the attachment label as bytes, so the tests can open or seal with the same associated data
// that send_file uses.
std::span<const std::uint8_t> file_ad() {
    return {reinterpret_cast<const std::uint8_t*>(attachment_associated_data.data()),
            attachment_associated_data.size()};
}

// A folder of its own under the system temporary folder, removed with everything in it.
class TempDir {
public:
    // A fresh v4 UUID in the name keeps parallel test folders apart. Failing to make one aborts,
    // because a constructor cannot ASSERT.
    TempDir() {
        auto id = Uuid::new_v4();
        if (!id) std::abort();
        path_ = fs::temp_directory_path() / ("nimbra-attach-" + id->to_string());
        fs::create_directories(path_);
    }
    // Removal errors are swallowed, so a destructor never throws.
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    [[nodiscard]] const fs::path& path() const { return path_; }
    // The name passes through utf8_path, so UTF-8 names such as Zdjęcie.JPG become real file names
    // on every platform.
    fs::path write(std::string_view name, const std::vector<std::uint8_t>& content) const {
        const fs::path file = path_ / test_support::utf8_path(name);
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        return file;
    }

private:
    fs::path path_;
};

// ---- names and MIME types --------------------------------------------------------------------

TEST(AttachmentMime, ExtensionAfterTheLastDotLowerCasedAndLookedUpWhole) {
    // Each case pairs a file name with the MIME type mime_type_for must give.
    struct Case {
        std::string_view name;
        std::string_view mime;
    } cases[] = {
        {"photo.JPG", "image/jpeg"},      {"a.jpeg", "image/jpeg"},         {"a.Png", "image/png"},
        {"a.gif", "image/gif"},           {"a.webp", "image/webp"},         {"a.bmp", "image/bmp"},
        {"a.mp4", "video/mp4"},           {"a.webm", "video/webm"},         {"a.MOV", "video/quicktime"},
        {"a.mp3", "audio/mpeg"},          {"a.ogg", "audio/ogg"},           {"a.oga", "audio/ogg"},
        {"a.wav", "audio/wav"},           {"a.pdf", "application/pdf"},     {"a.txt", "text/plain"},
        {"a.zip", "application/zip"},     {"a.doc", "application/msword"},  {"a.DOCX", "application/msword"},
        {"a.xls", "application/vnd.ms-excel"}, {"a.xlsx", "application/vnd.ms-excel"},
        // The whole name is the extension when there is no dot.
        {"pdf", "application/pdf"},       {"JPEG", "image/jpeg"},           {"README", "application/octet-stream"},
        // Only the part after the last dot counts, and it must match whole.
        {"archive.tar.gz", "application/octet-stream"}, {"x.png.txt", "text/plain"},
        {"x.pngx", "application/octet-stream"}, {"x.jp", "application/octet-stream"},
        {".png", "image/png"},
        // The empty extension.
        {"name.", "application/octet-stream"}, {"", "application/octet-stream"},
        // Only ASCII letters are lowered; a look-alike stays foreign.
        {"a.\xC5\xBBIP", "application/octet-stream"},
    };
    // The name is streamed on failure, so a failing case identifies itself.
    for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.name), c.mime) << c.name;
}

// attachment_name takes the last real path component. A trailing slash or "." steps back to the
// folder name. Empty, root and ".." paths fall back to "plik". Invalid UTF-8 is repaired per
// ill-formed sequence.
TEST(AttachmentName, LastComponentAsTextOrPlik) {
    struct Case {
        std::string path;
        std::string name;
    } cases[] = {
        {"/home/ala/Zdjęcie.JPG", "Zdjęcie.JPG"},
        {"relative/notes.txt", "notes.txt"},
        {"pdf", "pdf"},
        {"dir/name.", "name."},
        {"dir/sub/", "sub"},
        {"dir/sub/.", "sub"},
        {"dir//x", "x"},
        {"", "plik"},
        {"/", "plik"},
        {".", "plik"},
        {"dir/..", "plik"},
        {"..", "plik"},
#ifndef _WIN32  // Windows names are UTF-16 and cannot hold these (see the surrogate test)
        // Not UTF-8: each ill-formed sequence becomes one U+FFFD, the rest is kept.
        {"dir/\xFF" "ab\xC3.txt", "\xEF\xBF\xBD" "ab\xEF\xBF\xBD.txt"},
        {"\xF0\x9F\x98x", "\xEF\xBF\xBDx"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
#endif
    };
    // Each path goes through utf8_path first, so the cases read as UTF-8 text on every platform.
    for (const auto& c : cases) EXPECT_EQ(attachment_name(test_support::utf8_path(c.path)), c.name) << c.path;
}

#ifdef _WIN32
// A lone high or low surrogate in a wide path becomes one U+FFFD. A proper surrogate pair converts
// to its four-byte UTF-8 character.
TEST(AttachmentName, UnpairedSurrogatesOfWindowsNamesBecomeReplacementCharacters) {
    const std::wstring lone_high = std::wstring(L"C:\\dir\\a") + wchar_t(0xD83D) + L".txt";
    const std::wstring lone_low = std::wstring(L"b") + wchar_t(0xDE00);
    EXPECT_EQ(attachment_name(fs::path(lone_high)), "a\xEF\xBF\xBD.txt");
    EXPECT_EQ(attachment_name(fs::path(lone_low)), "b\xEF\xBF\xBD");
    EXPECT_EQ(attachment_name(fs::path(L"C:\\dir\\\U0001F4CE.png")), "\xF0\x9F\x93\x8E.png");
}
#endif

// Authentication, envelope and RNG errors all map to one message, so a caller cannot tell which
// opening step failed.
TEST(AttachmentAuthFailed, EveryOpeningFailureReadsTheSame) {
    for (auto kind : {CoreError::Kind::AuthenticationFailed, CoreError::Kind::InvalidEnvelope, CoreError::Kind::Rng})
        EXPECT_EQ(attachment_auth_failed(CoreError(kind)), "AUTHENTICATION_FAILED (załącznik)");
}

// Checks that read_local_file reads until end of stream instead of trusting the reported size. The
// test skips where the file does not exist.
TEST(ReadLocalFile, AFileThatReportsNoSizeIsStillReadToItsEnd) {
    // The kernel reports size 0 for this file, yet it has content.
    const fs::path path = "/proc/version";
    if (!fs::exists(path)) GTEST_SKIP() << "no " << path;
    std::ifstream in(path, std::ios::binary);
    // The expected bytes come from a plain stream read of the same file.
    const std::vector<std::uint8_t> expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(read_local_file(path).value(), expected);
}

// ---- send_file -------------------------------------------------------------------------------

class SendFileTest : public ::testing::Test {
public:
    // The scripted server answers every request send_file makes. The requests it records are what
    // the tests inspect.
    ScriptedServer server;
    TempDir dir;
    Uuid alice = test_support::fresh_uuid();
    Uuid alice_device = test_support::fresh_uuid();
    Uuid bob = test_support::fresh_uuid();
    Device bob1 = make_device();
    // The client is enrolled as alice's device, with the bearer token "tok" that the header checks
    // expect.
    ApiClient client = test_support::enrolled_client(server.base_url(), alice, alice_device);
    test_support::EventLog log;
    // Events emitted by the time the upload arrived.
    std::shared_ptr<std::atomic<std::size_t>> events_at_upload = std::make_shared<std::atomic<std::size_t>>(99);
    // Counts every event the sink receives. The upload handler copies this count when the upload
    // arrives.
    std::shared_ptr<std::atomic<std::size_t>> events_so_far = std::make_shared<std::atomic<std::size_t>>(0);

    void SetUp() override {
        // Wraps the log sink so each event also bumps the shared counter before it is recorded.
        client.set_event_sink([sink = log.sink(), n = events_so_far](ClientEvent e) {
            ++*n;
            sink(std::move(e));
        });
        // The default upload reply, which individual tests can replace through upload_reply.
        upload_reply(ScriptedReply::json(200, R"({"attachment_id":"blob-1","size":1})"));
        server.on("GET", "/v1/users/bob", ScriptedReply::json(200, test_support::user_reply(bob, {&bob1})));
        // The device list holds only the sending device, so the message fans out to bob1 alone and
        // posted_payload can expect one envelope.
        server.on("GET", "/v1/devices",
                  ScriptedReply::json(200, Json{{"devices", Json::array({Json{{"device_id", alice_device.to_string()}}})}}.dump()));
        server.on("GET", "/v1/keys/bundle/" + bob.to_string(),
                  ScriptedReply::json(200, test_support::bundle_reply({&bob1})));
        server.on("POST", "/v1/messages", ScriptedReply::json(200, "{}"));
    }

    // Registers the upload handler with the given reply. The handler snapshots how many events had
    // fired when the upload came in. The failure test calls this once per case and relies on the
    // newest reply being served.
    void upload_reply(ScriptedReply reply) {
        server.on("POST", "/v1/attachments", [reply = std::move(reply), at = events_at_upload,
                                              so_far = events_so_far](const RecordedRequest&) {
            *at = so_far->load();
            return reply;
        });
    }

    // Filters the recorded requests down to attachment uploads.
    [[nodiscard]] std::vector<RecordedRequest> uploads() const {
        std::vector<RecordedRequest> out;
        for (const auto& r : server.requests())
            if (r.method == "POST" && r.path() == "/v1/attachments") out.push_back(r);
        return out;
    }

    // The raw payload text of the one envelope posted to bob's device, opened as that device.
    std::string posted_payload() {
        // If several messages were posted, the payload of the last one is returned; an empty
        // string means none was found or one failed to open.
        std::string payload;
        for (const auto& r : server.requests()) {
            if (r.method != "POST" || r.path() != "/v1/messages") continue;
            const auto envelopes = Json::parse(r.body).at("envelopes");
            EXPECT_EQ(envelopes.size(), 1u);
            // The envelope blob must be padded Base64.
            const auto blob = base64_decode(envelopes.at(0).at("blob").get<std::string>(), Base64Read::PaddedOnly);
            EXPECT_TRUE(blob);
            if (!blob) break;
            // Opens as bob1 using alice's Curve25519 identity key, as the recipient would.
            auto opened = open_envelope(bob1.account, bob1.sessions, client.account().identity_keys().curve25519, *blob);
            EXPECT_TRUE(opened);
            if (!opened) break;
            EXPECT_EQ(opened->kind, EnvelopeKind::File);
            payload = test_support::text_of(opened->plaintext);
        }
        return payload;
    }
};

// Checks the whole send path. The sealed upload goes first, then the exact JSON file message, and
// the uploaded body opens under that key and nonce. The events come in the expected order.
TEST_F(SendFileTest, UploadsTheSealedFileAndSendsItsFileMessageWithKeysInByteOrder) {
    const auto content = bytes_of_string("JFIF\0 not quite a photo");
    const auto path = dir.write("Zdjęcie.JPG", content);

    auto id = client.send_file("bob", path);
    ASSERT_TRUE(id) << id.error();

    // The upload came first, before any event, as raw bytes of one content type for every file.
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().method, "POST");
    EXPECT_EQ(requests.front().target, "/v1/attachments");
    // Zero events when the upload arrived means no event precedes the upload.
    EXPECT_EQ(events_at_upload->load(), 0u);
    const auto upload = uploads();
    ASSERT_EQ(upload.size(), 1u);
    EXPECT_EQ(upload[0].header("content-type"), "application/octet-stream");
    EXPECT_EQ(upload[0].header("authorization"), "Bearer tok");
    // The upload body is the file plus the 16-byte tag.
    ASSERT_EQ(upload[0].body.size(), content.size() + 16);

    const std::string payload = posted_payload();
    const auto message = Json::parse(payload);
    const std::string key = message.at("key");
    const std::string nonce = message.at("nonce");
    // A 32-byte key in padded Base64 is 44 characters: 32 bytes round up to 11 groups of 4
    // characters, with one '=' at the end.
    EXPECT_EQ(key.size(), 44u);
    EXPECT_EQ(key.back(), '=');
    // A 24-byte nonce is exactly 8 groups of 4 characters, 32 in all, so it has no padding.
    EXPECT_EQ(nonce.size(), 32u);
    EXPECT_EQ(nonce.find('='), std::string::npos);
    // The keys appear in byte order. The size field is the plain file length.
    EXPECT_EQ(payload, R"({"blob_id":"blob-1","key":")" + key + R"(","mime":"image/jpeg","name":"Zdjęcie.JPG","nonce":")" +
                           nonce + R"(","size":)" + std::to_string(content.size()) + R"(,"t":"file"})");

    // The uploaded body is the file under that key and nonce with the file label.
    const auto key_bytes = base64_decode(key, Base64Read::PaddedOnly).value();
    const auto nonce_bytes = base64_decode(nonce, Base64Read::PaddedOnly).value();
    Nonce n{};
    // Copies the decoded nonce bytes into the fixed-size Nonce array that profile_open takes.
    std::copy(nonce_bytes.begin(), nonce_bytes.end(), n.begin());
    // Opens the uploaded body with the file label as associated data; success proves it was sealed
    // under that label.
    auto opened = profile_open(0, key_bytes, n, file_ad(), bytes_of_string(upload[0].body));
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::vector<std::uint8_t>(opened->span().begin(), opened->span().end()), content);

    EXPECT_EQ(log.names(),
              test_support::names({"Encrypting", "CiphertextReady", "TifinaghReady", "Transmitting", "Accepted"}));
    // The preview counts the file's bytes, not the payload's.
    const auto* ready = log.events().at(1).get_if<ClientEvent::CiphertextReady>();
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(ready->preview.size, content.size());
    EXPECT_EQ(ready->preview.message_id, *id);
}

// An empty file uploads only the 16-byte tag. Its .txt name still gives text/plain.
TEST_F(SendFileTest, AnEmptyFileUploadsTheTagAloneAndSendsSizeZero) {
    const auto path = dir.write("empty.txt", {});
    auto id = client.send_file("bob", path);
    ASSERT_TRUE(id) << id.error();
    ASSERT_EQ(uploads().size(), 1u);
    EXPECT_EQ(uploads()[0].body.size(), 16u);
    const auto message = Json::parse(posted_payload());
    EXPECT_EQ(message.at("size"), 0);
    EXPECT_EQ(message.at("mime"), "text/plain");
}

// A missing path and a folder both fail inside send_file before any network call. Neither emits
// any event. The error texts come from the operating system's message.
TEST_F(SendFileTest, AFileThatCannotBeReadMakesNoRequest) {
    struct Case {
        fs::path path;
        std::string error;
    } cases[] = {
        {dir.path() / "missing.pdf", "nie mogę odczytać pliku: No such file or directory"},
#ifdef _WIN32  // Windows refuses to open a folder as a file outright
        {dir.path(), "nie mogę odczytać pliku: Permission denied"},
#else
        {dir.path(), "nie mogę odczytać pliku: Is a directory"},
#endif
    };
    for (const auto& c : cases) {
        auto id = client.send_file("bob", c.path);
        ASSERT_FALSE(id) << c.path;
        EXPECT_EQ(id.error(), c.error);
    }
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_TRUE(log.events().empty());
}

// Each case scripts a different upload reply. A reply that is not a JSON object with a string
// attachment_id gives "brak attachment_id". A non-JSON body gives a decoding error, and HTTP error
// statuses carry the URL.
TEST_F(SendFileTest, AFailedUploadOrAReplyWithoutATextIdSendsNoMessage) {
    const std::string url = server.base_url() + "/v1/attachments";
    struct Case {
        ScriptedReply reply;
        std::string error;
    } cases[] = {
        {ScriptedReply::json(200, R"({"attachment_id":7})"), "brak attachment_id"},
        {ScriptedReply::json(200, R"({"attachment_id":null})"), "brak attachment_id"},
        {ScriptedReply::json(200, R"({"id":"blob-1"})"), "brak attachment_id"},
        {ScriptedReply::json(200, R"(["blob-1"])"), "brak attachment_id"},
        {ScriptedReply::json(200, R"("blob-1")"), "brak attachment_id"},
        {ScriptedReply::text(200, "blob-1"), "error decoding response body"},
        {ScriptedReply::json(413, R"({"error":"request body too large"})"),
         "HTTP status client error (413 Payload Too Large) for url (" + url + ")"},
        {ScriptedReply::json(500, "{}"), "HTTP status server error (500 Internal Server Error) for url (" + url + ")"},
    };
    const auto path = dir.write("a.bin", bytes_of_string("abc"));
    // One file is reused, and each case swaps in its reply before sending.
    for (auto& c : cases) {
        upload_reply(c.reply);
        auto id = client.send_file("bob", path);
        ASSERT_FALSE(id) << c.error;
        EXPECT_EQ(id.error(), c.error);
    }
    // Each try uploaded again, and nothing went further.
    EXPECT_EQ(uploads().size(), std::size(cases));
    EXPECT_EQ(server.request_count(), std::size(cases));
    EXPECT_TRUE(log.events().empty());
}

// The upload succeeds, then posting the message gets 503. send_file returns that status text, and
// the event stream ends with NotSent. The upload was made once and is not repeated.
TEST_F(SendFileTest, AFailedMessageSendReturnsItsTextAndLeavesTheBlob) {
    server.on("POST", "/v1/messages", ScriptedReply::json(503, "{}"));
    auto id = client.send_file("bob", dir.write("a.zip", bytes_of_string("PK")));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), "server status 503 Service Unavailable");
    EXPECT_EQ(uploads().size(), 1u);
    EXPECT_EQ(log.names().back(), "NotSent");
}

// The name on disk is "zo" plus "o" with a combining acute accent. The posted name must hold the
// single composed character "ó" instead.
TEST_F(SendFileTest, ANameInDecomposedFormArrivesComposed) {
    // "zo", then "o" with a combining acute; the file keeps its decomposed name on disk.
    auto id = client.send_file("bob", dir.write("zo\x6F\xCC\x81.txt", bytes_of_string("x")));
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(Json::parse(posted_payload()).at("name"), "zo\xC3\xB3.txt");
}

// ---- download_attachment ---------------------------------------------------------------------

struct SealedFile {
    // A 32-byte key.
    std::vector<std::uint8_t> key;
    Nonce nonce{};
    std::vector<std::uint8_t> body;

    // Builds a file message for the given blob id with padded Base64 key and nonce. The size is
    // the sealed body minus its 16-byte tag, so it equals the plain content length.
    [[nodiscard]] Json message(std::string_view blob_id) const {
        return Json{{"blob_id", blob_id},
                    {"key", base64_encode(key, Padding::Padded)},
                    {"mime", "application/octet-stream"},
                    {"name", "f.bin"},
                    {"nonce", base64_encode(nonce, Padding::Padded)},
                    {"size", body.size() - 16},
                    {"t", "file"}};
    }
};

// Seals the content under a fixed key and nonce, so every test gets the same blob. The key bytes
// are i*7+1 (1, 8, 15, …) and the nonce bytes are 200-i (200, 199, …). Passing a different ad
// seals under a foreign label.
SealedFile seal_file(const std::vector<std::uint8_t>& content, std::string_view ad = attachment_associated_data) {
    SealedFile f;
    f.key.assign(32, 0);
    for (std::size_t i = 0; i < f.key.size(); ++i) f.key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    for (std::size_t i = 0; i < f.nonce.size(); ++i) f.nonce[i] = static_cast<std::uint8_t>(200 - i);
    f.body = profile_seal(0, f.key, f.nonce, bytes_of_string(ad), content).value();
    return f;
}

// Each test scripts the blob replies it needs. The client holds token "tok" and sealed has the
// fixed key and nonce.
class DownloadTest : public ::testing::Test {
public:
    ScriptedServer server;
    ApiClient client =
        test_support::enrolled_client(server.base_url(), test_support::fresh_uuid(), test_support::fresh_uuid());
    std::vector<std::uint8_t> content = bytes_of_string("%PDF-1.7 the file's own bytes");
    SealedFile sealed = seal_file(content);

    // Serves the given bytes at the blob's path, delivered whole as octet-stream.
    void serve(std::string_view blob_id, const std::vector<std::uint8_t>& body) {
        server.on("GET", "/v1/attachments/" + std::string(blob_id),
                  ScriptedReply{200, std::nullopt, {{"content-type", "application/octet-stream"}},
                                std::string(body.begin(), body.end()), test_support::Delivery::Whole});
    }
};

// The happy path: one authenticated GET at the blob's path, opened to the original content.
TEST_F(DownloadTest, FetchesTheBlobUnderItsIdAndOpensItToTheFilesBytes) {
    serve("blob-1", sealed.body);
    auto bytes = client.download_attachment(sealed.message("blob-1"));
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, content);
    ASSERT_EQ(server.request_count(), 1u);
    const auto r = server.requests().front();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/v1/attachments/blob-1");
    EXPECT_EQ(r.header("authorization"), "Bearer tok");
}

// The checks run in a fixed order: blob_id must be a string, then the key must be padded canonical
// Base64, then the nonce likewise, then the nonce must decode to 24 bytes. The first failure
// decides the error text. Each fails before any request is sent.
TEST_F(DownloadTest, TheFirstFailingCheckWinsAndNoneOfThemMakesARequest) {
    const Json good = sealed.message("blob-1");
    const auto with = [&](const Json& changes) {
        Json m = good;
        m.update(changes);
        return m;
    };
    const auto without = [&](std::string_view key) {
        Json m = good;
        m.erase(std::string(key));
        return m;
    };
    // 23 and 25 bytes straddle the 24-byte nonce length.
    const std::vector<std::uint8_t> bytes23(23, 1), bytes25(25, 1);
    struct Case {
        std::string what;
        Json message;
        std::string error;
    } cases[] = {
        {"null", Json(nullptr), "brak blob_id"},
        {"array", Json::array({"blob-1"}), "brak blob_id"},
        {"text", Json("blob-1"), "brak blob_id"},
        {"numeric blob_id", with({{"blob_id", 5}}), "brak blob_id"},
        {"null blob_id", with({{"blob_id", nullptr}}), "brak blob_id"},
        {"no blob_id", without("blob_id"), "brak blob_id"},
        {"blob_id before a bad key", with({{"blob_id", 5}, {"key", "!!"}}), "brak blob_id"},
        {"key not Base64", with({{"key", "not base64!"}}), "zły klucz"},
        {"key unpadded", with({{"key", base64_encode(sealed.key, Padding::Unpadded)}}), "zły klucz"},
        {"key with trailing bits", with({{"key", "AB=="}}), "zły klucz"},
        {"key before a bad nonce", with({{"key", "A"}, {"nonce", "!"}}), "zły klucz"},
        {"nonce not Base64", with({{"nonce", "%%%%"}}), "zły nonce"},
        {"nonce unpadded", with({{"nonce", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}}), "zły nonce"},
        {"nonce before its length", with({{"nonce", "AQ"}}), "zły nonce"},
        {"no nonce", without("nonce"), "zła długość nonce"},
        {"numeric nonce", with({{"nonce", 24}}), "zła długość nonce"},
        {"nonce of 23 bytes", with({{"nonce", base64_encode(bytes23, Padding::Padded)}}), "zła długość nonce"},
        {"nonce of 25 bytes", with({{"nonce", base64_encode(bytes25, Padding::Padded)}}), "zła długość nonce"},
    };
    for (const auto& c : cases) {
        auto bytes = client.download_attachment(c.message);
        ASSERT_FALSE(bytes) << c.what;
        EXPECT_EQ(bytes.error(), c.error) << c.what;
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(DownloadTest, ABlobThatDoesNotOpenIsOneTextAfterTheDownload) {
    // Returns a copy of the sealed body with one bit of one byte flipped.
    const auto flipped = [&](std::size_t byte, int bit) {
        auto b = sealed.body;
        b[byte] ^= static_cast<std::uint8_t>(1 << bit);
        return b;
    };
    // A missing key and a 16-byte key both pass the pre-download checks. They then fail only at
    // opening, after the blob has been fetched.
    Json no_key = sealed.message("no-key");
    no_key.erase("key");
    Json short_key = sealed.message("short-key");
    short_key["key"] = base64_encode(std::span(sealed.key).first(16), Padding::Padded);
    Json other_nonce = sealed.message("other-nonce");
    other_nonce["nonce"] = base64_encode(std::vector<std::uint8_t>(24, 9), Padding::Padded);
    // Every case reaches the server and then fails to open. Tampered bytes, a truncated or empty
    // body, a foreign label, a missing or short key and a wrong nonce all give the same
    // authentication text.
    struct Case {
        std::string what;
        std::string blob_id;
        std::vector<std::uint8_t> body;
        Json message;
    } cases[] = {
        {"first bit", "flip-0", flipped(0, 0), sealed.message("flip-0")},
        {"middle bit", "flip-mid", flipped(sealed.body.size() / 2, 5), sealed.message("flip-mid")},
        {"tag bit", "flip-tag", flipped(sealed.body.size() - 1, 7), sealed.message("flip-tag")},
        {"cut by one byte", "cut", std::vector(sealed.body.begin(), sealed.body.end() - 1), sealed.message("cut")},
        {"shorter than a tag", "tiny", std::vector<std::uint8_t>(15, 0), sealed.message("tiny")},
        {"empty body", "empty", {}, sealed.message("empty")},
        {"foreign label", "foreign", seal_file(content, "nimbra-file-v2").body, sealed.message("foreign")},
        {"file message without key", "no-key", sealed.body, no_key},
        {"16-byte key", "short-key", sealed.body, short_key},
        {"other nonce", "other-nonce", sealed.body, other_nonce},
    };
    // Every blob is registered before any download, so each case finds its own body.
    for (const auto& c : cases) serve(c.blob_id, c.body);
    for (const auto& c : cases) {
        auto bytes = client.download_attachment(c.message);
        ASSERT_FALSE(bytes) << c.what;
        EXPECT_EQ(bytes.error(), "AUTHENTICATION_FAILED (załącznik)") << c.what;
    }
    // Every one of them was downloaded first.
    EXPECT_EQ(server.request_count(), std::size(cases));
}

// The blob id always fills exactly one path segment. Unreserved characters pass through. Slashes,
// query and fragment marks, percent signs, spaces, non-ASCII bytes and even lone dots are
// percent-encoded, so "." and ".." cannot be read as path steps. An empty id leaves a trailing
// slash.
TEST_F(DownloadTest, TheBlobIdIsAlwaysOnePercentEncodedPathSegment) {
    struct Case {
        std::string blob_id;
        std::string target;
    } cases[] = {
        {"AZaz09-._~", "/v1/attachments/AZaz09-._~"},
        {"a/b", "/v1/attachments/a%2Fb"},
        {"x?y=1", "/v1/attachments/x%3Fy%3D1"},
        {"x#frag", "/v1/attachments/x%23frag"},
        {"50% off", "/v1/attachments/50%25%20off"},
        {"żółw", "/v1/attachments/%C5%BC%C3%B3%C5%82w"},
        {"..", "/v1/attachments/%2E%2E"},
        {".", "/v1/attachments/%2E"},
        {"../../v1/users", "/v1/attachments/..%2F..%2Fv1%2Fusers"},
        {"", "/v1/attachments/"},
    };
    // Any path returns the same sealed body, so each case opens and only the request target
    // differs.
    server.otherwise(ScriptedReply{200, std::nullopt, {}, std::string(sealed.body.begin(), sealed.body.end()),
                                   test_support::Delivery::Whole});
    for (const auto& c : cases) {
        auto bytes = client.download_attachment(sealed.message(c.blob_id));
        ASSERT_TRUE(bytes) << c.blob_id << ": " << bytes.error();
        EXPECT_EQ(*bytes, content);
        EXPECT_EQ(server.requests().back().target, c.target) << c.blob_id;
    }
}

// Transport failures pass the HTTP client's text through: a 404 carries the URL, and a body cut
// short gives a body error. A port with nothing listening gives a send error for the URL.
TEST_F(DownloadTest, AFailedDownloadGivesTheRequestText) {
    const std::string base = server.base_url();
    server.on("GET", "/v1/attachments/gone", ScriptedReply::json(404, R"({"error":"no such attachment"})"));
    server.on("GET", "/v1/attachments/cut",
              ScriptedReply{200, std::nullopt, {}, std::string(sealed.body.begin(), sealed.body.end()),
                            test_support::Delivery::CutBody});
    struct Case {
        std::string blob_id;
        std::string error;
    } cases[] = {
        {"gone", "HTTP status client error (404 Not Found) for url (" + base + "/v1/attachments/gone)"},
        {"cut", "request or response body error"},
    };
    for (const auto& c : cases) {
        auto bytes = client.download_attachment(sealed.message(c.blob_id));
        ASSERT_FALSE(bytes) << c.blob_id;
        EXPECT_EQ(bytes.error(), c.error);
    }

    auto dead = test_support::enrolled_client(
        "http://127.0.0.1:" + std::to_string(test_support::closed_loopback_port()), test_support::fresh_uuid(),
        test_support::fresh_uuid());
    // The blob id is "x", so the error URL ends in that segment.
    auto bytes = dead.download_attachment(sealed.message("x"));
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "error sending request for url (" + dead.base_url() + "/v1/attachments/x)");
}

}  // namespace
}  // namespace nimbra
