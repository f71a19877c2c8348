// Attachments: a file is sealed whole on this device under a fresh key, the sealed bytes are
// uploaded on their own, and a small file message (FileMessage) that names the upload and carries
// its key and nonce goes to the recipient through the normal end-to-end send. The methods
// ApiClient::send_file and ApiClient::download_attachment live in attachments.cpp; this header
// holds the file message, the client's MIME table and the naming rule they use.
//
// Sections: the sealed blob, the file message, names and MIME types, errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <tl/expected.hpp>

#include "crypto/core_error.hpp"
#include "json/record.hpp"

namespace nimbra {

// ---- the sealed blob -------------------------------------------------------------------------

// The blob is the whole file under XChaCha20-Poly1305 (profile index 0): ciphertext as long as
// the file, then the 16-byte tag, with this label as associated data.
inline constexpr std::string_view attachment_associated_data = "nimbra-file-v1";
inline constexpr std::uint8_t attachment_profile_index = 0;
inline constexpr std::size_t attachment_key_length = 32;
inline constexpr std::size_t attachment_nonce_length = 24;
inline constexpr std::size_t attachment_tag_length = 16;

// The largest file the client seals and sends, and (with the tag) the largest blob it fetches
// when a file message declares no usable size. The client holds such a file twice while it seals
// and while it opens it; 1 GiB leaves room above the server's default attachment limit (100 MiB)
// and equals its default quota of attachment bytes per account.
inline constexpr std::uint64_t max_attachment_size = 1ull << 30;

// ---- the file message ------------------------------------------------------------------------

// The payload of a file message (envelope kind 2). `key` and `nonce` are standard Base64 with
// padding (44 and 32 characters); `size` is the file's length, not the blob's.
struct FileMessage {
    std::string blob_id;  // exactly as the upload reply gave it
    std::string key;
    std::string mime;
    std::string name;
    std::string nonce;
    std::uint64_t size = 0;
    std::string t = "file";

    friend bool operator==(const FileMessage&, const FileMessage&) = default;
};

// ---- names and MIME types --------------------------------------------------------------------

// The name a sent file travels under: the last component of `path` as text, with every sequence
// that is not UTF-8 replaced by U+FFFD; "plik" when the path has none (empty, a root, or ending
// in "..").
[[nodiscard]] std::string attachment_name(const std::filesystem::path& path);

// The MIME type of a file name by the client's table: the extension is the text after the last
// "." (the whole name when there is none), ASCII letters lowered, looked up whole;
// "application/octet-stream" for anything the table does not list.
[[nodiscard]] std::string_view mime_type_for(std::string_view name);

// ---- errors ----------------------------------------------------------------------------------

// Any failure to open a downloaded blob, whatever its cause, reads the same to the user.
[[nodiscard]] std::string attachment_auth_failed(CoreError error);

// read_local_file: the whole content of `path`, or the operating system's text (in the C
// locale's words) for why it could not be read: "No such file or directory", "Is a directory",
// "Invalid argument" for anything but a regular file (a FIFO or a device is refused without
// waiting on it), "File too large" past max_attachment_size, "Cannot allocate memory", and
// "Resource temporarily unavailable" when the file changed its length while it was read. A
// regular file of length 0 (empty, or one whose length the system does not know, as in /proc)
// is read to its end within the same bound.
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, std::string> read_local_file(
    const std::filesystem::path& path);

}  // namespace nimbra

// ---- JSON form -------------------------------------------------------------------------------

namespace nimbra::json {

// Fields in the byte order of their keys, which is the order the text is written in.
template <>
struct Record<FileMessage> {
    static constexpr std::string_view name = "FileMessage";
    static constexpr auto fields = std::tuple{
        field("blob_id", &FileMessage::blob_id), field("key", &FileMessage::key),
        field("mime", &FileMessage::mime),       field("name", &FileMessage::name),
        field("nonce", &FileMessage::nonce),     field("size", &FileMessage::size),
        field("t", &FileMessage::t),
    };
};

}  // namespace nimbra::json
