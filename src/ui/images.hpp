// Images by URI for the views: "file://" + a local path, and "bytes://nimbra/" + a blob id whose
// bytes the application registered. PNG, JPEG, GIF (first frame) and BMP decode through
// stb_image, WebP through libwebp. Each URI is decoded once; a failure is remembered and the
// URI shows as not loaded, without a retry every frame. Textures not drawn for a while are
// released and decoded again when drawn again.
//
// Texture creation sits behind TextureUploader so that decoding runs in tests without a GPU.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "imgui.h"

namespace nimbra::ui {

inline constexpr int kMaxImageSide = 8192;          // larger images are refused
inline constexpr double kTextureIdleRelease = 10.0;  // seconds without being drawn
inline constexpr std::string_view kBytesUriPrefix = "bytes://nimbra/";
inline constexpr std::string_view kFileUriPrefix = "file://";

struct DecodedImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4, straight alpha
};

enum class ImageError : std::uint8_t { Unreadable, NotAnImage, TooLarge };

// Decodes a whole image file held in memory; refuses anything that is not one of the five
// formats, is truncated, or is wider or taller than kMaxImageSide.
[[nodiscard]] tl::expected<DecodedImage, ImageError> decode_image(std::span<const std::uint8_t> bytes);

class TextureUploader {
public:
    virtual ~TextureUploader() = default;
    [[nodiscard]] virtual ImTextureID create(const DecodedImage& image) = 0;
    virtual void destroy(ImTextureID id) = 0;
};

// Textures in the current OpenGL context (the window's).
[[nodiscard]] std::unique_ptr<TextureUploader> make_opengl_uploader();

struct Texture {
    ImTextureID id = nullptr;
    ImVec2 size;  // pixels of the decoded image
};

// The size an image of `image` pixels is drawn at inside `max_size`, aspect ratio kept,
// never enlarged.
[[nodiscard]] ImVec2 fit_image(ImVec2 image, ImVec2 max_size);

class ImageLoaders {
public:
    explicit ImageLoaders(std::unique_ptr<TextureUploader> uploader);
    ~ImageLoaders();
    ImageLoaders(const ImageLoaders&) = delete;
    ImageLoaders& operator=(const ImageLoaders&) = delete;

    // Makes `bytes` the content of the URI kBytesUriPrefix + `blob_id`; nothing when it is
    // already registered.
    void register_bytes(std::string_view blob_id, std::shared_ptr<const std::vector<std::uint8_t>> bytes);
    [[nodiscard]] bool has_bytes(std::string_view blob_id) const;

    // The texture of `uri`, decoded on first use; nullptr when it cannot be loaded (unknown
    // scheme, missing file, not an image, too large; remembered) or is not registered yet.
    [[nodiscard]] const Texture* texture(std::string_view uri, double now);

    // Releases textures not drawn since `now` - kTextureIdleRelease.
    void release_idle(double now);

    [[nodiscard]] std::size_t live_textures() const;

private:
    struct Entry {
        Texture texture;
        bool failed = false;
        double last_used = 0;
    };
    std::unique_ptr<TextureUploader> uploader_;
    std::unordered_map<std::string, std::shared_ptr<const std::vector<std::uint8_t>>> bytes_;
    std::unordered_map<std::string, Entry> entries_;
};

// The loaders of the current ImGui context (installed by the window at start, nullptr before).
void install_image_loaders(ImageLoaders* loaders);
[[nodiscard]] ImageLoaders* image_loaders();

}  // namespace nimbra::ui
