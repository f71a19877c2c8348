#include "ui/images.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include <GL/gl.h>
#ifdef _WIN32
#include <GL/glext.h>  // Windows' gl.h stops at OpenGL 1.1 (GL_CLAMP_TO_EDGE is 1.2)
#endif
#include <webp/decode.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace nimbra::ui {

namespace {

bool is_webp(std::span<const std::uint8_t> b) {
    return b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0;
}

tl::expected<DecodedImage, ImageError> decode_webp(std::span<const std::uint8_t> bytes) {
    int w = 0, h = 0;
    if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h)) return tl::unexpected(ImageError::NotAnImage);
    if (w <= 0 || h <= 0 || w > kMaxImageSide || h > kMaxImageSide) return tl::unexpected(ImageError::TooLarge);
    DecodedImage out;
    out.width = w;
    out.height = h;
    out.rgba.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.rgba.data(), out.rgba.size(), w * 4)) {
        return tl::unexpected(ImageError::NotAnImage);
    }
    return out;
}

struct StbFree {
    void operator()(stbi_uc* p) const { stbi_image_free(p); }
};

tl::expected<DecodedImage, ImageError> decode_stb(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT32_MAX)) return tl::unexpected(ImageError::NotAnImage);
    const int len = static_cast<int>(bytes.size());
    int w = 0, h = 0, comp = 0;
    // The header first, so that a huge image is refused before any pixel memory is taken.
    if (!stbi_info_from_memory(bytes.data(), len, &w, &h, &comp)) return tl::unexpected(ImageError::NotAnImage);
    if (w <= 0 || h <= 0 || w > kMaxImageSide || h > kMaxImageSide) return tl::unexpected(ImageError::TooLarge);
    std::unique_ptr<stbi_uc, StbFree> pixels(stbi_load_from_memory(bytes.data(), len, &w, &h, &comp, 4));
    if (!pixels) return tl::unexpected(ImageError::NotAnImage);
    DecodedImage out;
    out.width = w;
    out.height = h;
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
    out.rgba.assign(pixels.get(), pixels.get() + n);
    return out;
}

class OpenGlUploader final : public TextureUploader {
public:
    ImTextureID create(const DecodedImage& image) override {
        GLuint tex = 0;
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     image.rgba.data());
        return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(tex));
    }
    void destroy(ImTextureID id) override {
        const auto tex = static_cast<GLuint>(reinterpret_cast<std::intptr_t>(id));
        glDeleteTextures(1, &tex);
    }
};

std::vector<std::uint8_t> read_whole_file(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    if (!ok) return {};
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

tl::expected<DecodedImage, ImageError> decode_image(std::span<const std::uint8_t> bytes) {
    if (is_webp(bytes)) return decode_webp(bytes);
    return decode_stb(bytes);
}

std::unique_ptr<TextureUploader> make_opengl_uploader() { return std::make_unique<OpenGlUploader>(); }

ImVec2 fit_image(ImVec2 image, ImVec2 max_size) {
    if (image.x <= 0 || image.y <= 0) return ImVec2(0, 0);
    const float scale = std::min({1.0f, max_size.x / image.x, max_size.y / image.y});
    return ImVec2(image.x * scale, image.y * scale);
}

ImageLoaders::ImageLoaders(std::unique_ptr<TextureUploader> uploader) : uploader_(std::move(uploader)) {}

ImageLoaders::~ImageLoaders() {
    for (auto& [uri, e] : entries_) {
        if (e.texture.id != nullptr) uploader_->destroy(e.texture.id);
    }
}

void ImageLoaders::register_bytes(std::string_view blob_id, std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
    if (!bytes) return;
    bytes_.try_emplace(std::string(kBytesUriPrefix) + std::string(blob_id), std::move(bytes));
}

bool ImageLoaders::has_bytes(std::string_view blob_id) const {
    return bytes_.contains(std::string(kBytesUriPrefix) + std::string(blob_id));
}

const Texture* ImageLoaders::texture(std::string_view uri, double now) {
    const std::string key(uri);
    if (auto it = entries_.find(key); it != entries_.end()) {
        it->second.last_used = now;
        if (it->second.failed) return nullptr;
        if (it->second.texture.id != nullptr) return &it->second.texture;
    }
    std::vector<std::uint8_t> file_bytes;
    std::span<const std::uint8_t> bytes;
    if (uri.starts_with(kBytesUriPrefix)) {
        auto b = bytes_.find(key);
        if (b == bytes_.end()) return nullptr;  // not fetched yet: asked again next frame
        bytes = *b->second;
    } else if (uri.starts_with(kFileUriPrefix)) {
        bool ok = false;
        file_bytes = read_whole_file(std::string(uri.substr(kFileUriPrefix.size())), ok);
        bytes = file_bytes;
    }
    Entry& e = entries_[key];
    e.last_used = now;
    auto decoded = decode_image(bytes);
    if (!decoded) {
        e.failed = true;
        return nullptr;
    }
    e.texture.id = uploader_->create(*decoded);
    e.texture.size = ImVec2(static_cast<float>(decoded->width), static_cast<float>(decoded->height));
    return &e.texture;
}

void ImageLoaders::release_idle(double now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (now - it->second.last_used > kTextureIdleRelease) {
            if (it->second.texture.id != nullptr) uploader_->destroy(it->second.texture.id);
            // A failure is forgotten too: the file may have changed by the next time it is drawn.
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t ImageLoaders::live_textures() const {
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e.second.texture.id != nullptr; }));
}

void install_image_loaders(ImageLoaders* loaders) { ImGui::GetIO().UserData = loaders; }

ImageLoaders* image_loaders() {
    if (ImGui::GetCurrentContext() == nullptr) return nullptr;
    return static_cast<ImageLoaders*>(ImGui::GetIO().UserData);
}

}  // namespace nimbra::ui
