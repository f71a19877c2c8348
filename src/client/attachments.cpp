// Attachments: send_file seals a local file, uploads the sealed bytes and sends a file message
// naming them; download_attachment takes such a message back, fetches the blob and opens it.
//
// Memory: a file is held whole, with no streaming, and is at most max_attachment_size long. The
// send keeps at most two file-sized buffers alive at a time (file and blob while sealing, blob
// and request body while building the upload); the download likewise (reply body and opened
// bytes, then opened bytes and the caller's copy), its reply bounded by the size the file
// message declares.
//
// Sections: names and MIME types, local files, send_file, download_attachment.
#include "client/attachments.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#else
#include <locale.h>
#endif

#include <unicode/ustring.h>

#include "client/api_client.hpp"
#include "crypto/base64.hpp"
#include "crypto/profile.hpp"
#include "crypto/secret_bytes.hpp"

namespace nimbra {
namespace {

std::span<const std::uint8_t> ad_bytes() {
    return {reinterpret_cast<const std::uint8_t*>(attachment_associated_data.data()),
            attachment_associated_data.size()};
}

#ifndef _WIN32
// Text with every ill-formed UTF-8 sequence (each maximal subpart) replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t units = 0;
    std::int32_t substitutions = 0;
    const auto length = static_cast<std::int32_t>(bytes.size());
    u_strFromUTF8WithSub(nullptr, 0, &units, bytes.data(), length, 0xFFFD, &substitutions, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(bytes);
    if (substitutions == 0) return std::string(bytes);
    std::u16string wide(static_cast<std::size_t>(units), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(wide.data(), units, &units, bytes.data(), length, 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return std::string(bytes);
    std::int32_t out_length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &out_length, wide.data(), units, &status);
    std::string out(static_cast<std::size_t>(out_length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), out_length, &out_length, wide.data(), units, &status);
    if (U_FAILURE(status)) return std::string(bytes);
    return out;
}
#else
// Windows names are UTF-16: their UTF-8 form, each unpaired surrogate replaced by one U+FFFD.
std::string utf16_lossy(std::wstring_view name) {
    static_assert(sizeof(wchar_t) == sizeof(UChar));
    const auto* units = reinterpret_cast<const UChar*>(name.data());
    const auto length = static_cast<std::int32_t>(name.size());
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t out_length = 0;
    u_strToUTF8WithSub(nullptr, 0, &out_length, units, length, 0xFFFD, nullptr, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
    std::string out(static_cast<std::size_t>(out_length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), out_length, &out_length, units, length, 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return {};
    return out;
}
#endif

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct MimeEntry {
    std::string_view extension;
    std::string_view type;
};

// Anything not listed, the empty extension included, is "application/octet-stream".
constexpr std::array<MimeEntry, 20> mime_table{{
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"wav", "audio/wav"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"zip", "application/zip"},
    {"doc", "application/msword"},
    {"docx", "application/msword"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.ms-excel"},
}};

tl::unexpected<std::string> fail(std::string text) { return tl::unexpected(std::move(text)); }

// errno values belong to the generic category; Windows' system category is of Win32 codes.
// On Linux the texts are those of the C locale whatever locale the process was switched to,
// so that what the user reads does not change with it (Windows' texts do not follow a locale).
std::string os_error_text(int error) {
#ifndef _WIN32
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (c_locale != static_cast<locale_t>(nullptr)) return ::strerror_l(error, c_locale);
#endif
    return std::generic_category().message(error);
}

// The most blob bytes a file message can legitimately lead to: its declared size (bounded by
// what a client sends) and the tag.
std::uint64_t blob_reply_limit(const nlohmann::json& file_message) {
    std::uint64_t size = max_attachment_size;
    const auto it = file_message.find("size");
    if (it != file_message.end() && it->is_number_unsigned()) {
        size = std::min(it->get<std::uint64_t>(), max_attachment_size);
    } else if (it != file_message.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        size = std::min(static_cast<std::uint64_t>(it->get<std::int64_t>()), max_attachment_size);
    }
    return size + attachment_tag_length;
}

}  // namespace

// ---- names and MIME types --------------------------------------------------------------------

std::string attachment_name(const std::filesystem::path& path) {
    // The last component that names something: trailing separators and "." steps name nothing,
    // while ".." or a root leaves no name at all.
    std::filesystem::path last;
    for (const auto& part : path) {
        if (part.empty() || part == ".") continue;
        last = part;
    }
    if (last.empty() || last == ".." || last == path.root_name() || last == path.root_directory())
        return "plik";
#ifdef _WIN32
    return utf16_lossy(last.native());
#else
    return utf8_lossy(last.native());
#endif
}

std::string_view mime_type_for(std::string_view name) {
    const auto dot = name.rfind('.');
    const std::string_view extension = dot == std::string_view::npos ? name : name.substr(dot + 1);
    for (const auto& entry : mime_table) {
        if (entry.extension.size() != extension.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < extension.size() && same; ++i)
            same = ascii_lower(extension[i]) == entry.extension[i];
        if (same) return entry.type;
    }
    return "application/octet-stream";
}

std::string attachment_auth_failed(CoreError /*error*/) { return "AUTHENTICATION_FAILED (załącznik)"; }

// ---- local files -----------------------------------------------------------------------------

tl::expected<std::vector<std::uint8_t>, std::string> read_local_file(const std::filesystem::path& path) {
#ifdef _WIN32
    // Binary mode: the C runtime would otherwise turn CR LF into LF and stop at Ctrl-Z.
    const int fd = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
#else
    // O_NONBLOCK: a FIFO without a writer would hold the open until one came. A regular file
    // reads the same either way.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
#endif
    if (fd < 0) return fail(os_error_text(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

#ifdef _WIN32
    struct _stat64 info {};
    if (::_fstat64(fd, &info) != 0) return fail(os_error_text(errno));
#else
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(os_error_text(errno));
#endif
    // Only regular files are read: a FIFO, a terminal or a device such as /dev/zero could make
    // the read wait or never end.
    if (S_ISDIR(info.st_mode)) return fail(os_error_text(EISDIR));
    if (!S_ISREG(info.st_mode)) return fail(os_error_text(EINVAL));
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > max_attachment_size)
        return fail(os_error_text(EFBIG));

    const auto read_some = [fd](std::uint8_t* into, std::size_t room) -> tl::expected<std::size_t, std::string> {
        for (;;) {
#ifdef _WIN32
            // The Windows read takes an unsigned int count.
            const int n = ::_read(fd, into, static_cast<unsigned>(std::min<std::size_t>(room, 1U << 30)));
#else
            const ssize_t n = ::read(fd, into, room);
#endif
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return fail(os_error_text(errno));
        }
    };
    std::vector<std::uint8_t> data;
    try {
        if (info.st_size > 0) {
            // Exactly the length the file had when it was opened: a file that is shorter or
            // longer by the time it is read is being written, and what was read would be
            // neither version of it.
            data.resize(static_cast<std::size_t>(info.st_size));
            std::size_t filled = 0;
            while (filled < data.size()) {
                auto n = read_some(data.data() + filled, data.size() - filled);
                if (!n) return fail(std::move(n.error()));
                if (*n == 0) return fail(os_error_text(EAGAIN));
                filled += *n;
            }
            std::uint8_t beyond = 0;
            auto more = read_some(&beyond, 1);
            if (!more) return fail(std::move(more.error()));
            if (*more != 0) return fail(os_error_text(EAGAIN));
            return data;
        }
        // Length 0: empty, or a file whose length the system does not know (as in /proc). It is
        // read to its end, through a small buffer, up to the bound.
        std::array<std::uint8_t, 64 * 1024> chunk;
        for (;;) {
            auto n = read_some(chunk.data(), chunk.size());
            if (!n) return fail(std::move(n.error()));
            if (*n == 0) return data;
            if (*n > max_attachment_size - data.size()) return fail(os_error_text(EFBIG));
            data.insert(data.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
        }
    } catch (const std::bad_alloc&) {
        return fail(os_error_text(ENOMEM));
    }
}

// ---- send_file -------------------------------------------------------------------------------

ClientResult<MessageId> ApiClient::send_file(std::string_view to, const std::filesystem::path& path) {
    auto file = read_local_file(path);
    if (!file) return fail("nie mogę odczytać pliku: " + file.error());
    const std::uint64_t size = file->size();
    std::string name = attachment_name(path);
    const std::string mime(mime_type_for(name));

    auto key = random_secret(attachment_key_length);
    if (!key) return fail(core_error_debug(key.error()));
    auto nonce_bytes = random_secret(attachment_nonce_length);
    if (!nonce_bytes) return fail(core_error_debug(nonce_bytes.error()));
    Nonce nonce{};
    std::memcpy(nonce.data(), nonce_bytes->data(), nonce.size());

    auto sealed = profile_seal(attachment_profile_index, key->span(), nonce, ad_bytes(), *file);
    // The plaintext is the user's own file, still on disk in the clear: released, not wiped.
    std::vector<std::uint8_t>().swap(*file);
    if (!sealed) return fail("szyfrowanie pliku nie powiodło się");

    HttpRequest upload = request(HttpMethod::Post, "/v1/attachments", Auth::Bearer);
    upload.bytes_body(*sealed, "application/octet-stream");
    std::vector<std::uint8_t>().swap(*sealed);
    auto reply = fetch_json(upload);
    upload.body.reset();
    if (!reply) return fail(std::move(reply.error()));
    const json::Value* id = reply->find("attachment_id");
    if (id == nullptr || !id->is_string()) return fail("brak attachment_id");

    FileMessage message{*id->if_string(), base64_encode(key->span(), Padding::Padded), mime, std::move(name),
                        base64_encode(nonce, Padding::Padded), size};
    std::string payload = json::to_compact(message);
    secure_wipe(message.key.data(), message.key.size());
    auto sent = send_payload(to, EnvelopeKind::File, payload, size);
    secure_wipe(payload.data(), payload.size());
    return sent;
}

// ---- download_attachment ---------------------------------------------------------------------

ClientResult<std::vector<std::uint8_t>> ApiClient::download_attachment(const nlohmann::json& file_message) {
    const auto text_member = [&](const char* key) -> const std::string* {
        if (!file_message.is_object()) return nullptr;
        const auto it = file_message.find(key);
        if (it == file_message.end() || !it->is_string()) return nullptr;
        return it->get_ptr<const std::string*>();
    };
    const std::string* blob_id = text_member("blob_id");
    if (blob_id == nullptr) return fail("brak blob_id");

    const std::string* key_text = text_member("key");
    auto key_bytes = base64_decode(key_text ? std::string_view(*key_text) : std::string_view(),
                                   Base64Read::PaddedOnly);
    if (!key_bytes) return fail("zły klucz");
    const SecretBytes key(std::move(*key_bytes));

    const std::string* nonce_text = text_member("nonce");
    const auto nonce_bytes = base64_decode(nonce_text ? std::string_view(*nonce_text) : std::string_view(),
                                           Base64Read::PaddedOnly);
    if (!nonce_bytes) return fail("zły nonce");
    if (nonce_bytes->size() != attachment_nonce_length) return fail("zła długość nonce");
    Nonce nonce{};
    std::memcpy(nonce.data(), nonce_bytes->data(), nonce.size());

    HttpRequest fetch = request(HttpMethod::Get, "/v1/attachments/" + percent_encode_path_segment(*blob_id),
                                Auth::Bearer);
    fetch.reply_limit = blob_reply_limit(file_message);
    auto response = send(fetch);
    if (!response) return fail(http_error_text(std::move(response.error())));
    auto body = std::move(*response).take_body();
    if (!body) return fail(http_error_text(std::move(body.error())));

    auto opened = profile_open(attachment_profile_index, key.span(), nonce, ad_bytes(),
                               std::span(reinterpret_cast<const std::uint8_t*>(body->data()), body->size()));
    std::string().swap(*body);
    if (!opened) return fail(attachment_auth_failed(opened.error()));
    // `opened` wipes its whole allocation when it goes out of scope.
    return std::vector<std::uint8_t>(opened->span().begin(), opened->span().end());
}

}  // namespace nimbra
