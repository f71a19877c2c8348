// Images by URI for the views: "file://" + a local path, and "bytes://nimbra/" + a blob id whose
// fetched bytes the view hands over. PNG, JPEG, GIF (first frame) and BMP decode through
// stb_image, WebP through libwebp.
//
// A peer chooses what it sends, so nothing here lets an image cost the window much:
// - the header is read first, and an image whose decoding would take more than kMaxDecodeBytes
//   of memory is refused before any pixel is decoded (it is shown as a file to open);
// - decoding runs on a thread of its own, one image at a time, never on the GUI thread; the GUI
//   thread only uploads the small result;
// - each texture is kept at the size it is drawn (kImageBox points times the window's pixels per
//   point), never at the image's own size: a lossy WebP is decoded at that size, the others are
//   decoded whole and then shrunk by averaging the pixels of each box;
// - all textures together stay within kTextureBudgetBytes, the least recently drawn released
//   first, and decoded again when drawn again.
// A failure is remembered and the URI shows as failed, without a retry every frame.
//
// Texture creation sits behind TextureUploader so that decoding runs in tests without a GPU.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "imgui.h"

namespace nimbra::ui {

inline constexpr int kMaxImageSide = 8192;                       // larger images are refused
inline constexpr std::uint64_t kMaxDecodeBytes = 128ull << 20;   // memory one decode may take
inline constexpr std::uint64_t kMaxImageFileBytes = 32ull << 20; // an image file read from disk
inline constexpr std::uint64_t kTextureBudgetBytes = 32ull << 20;  // texels of every texture held
inline constexpr double kTextureIdleRelease = 10.0;  // seconds without being drawn
inline const ImVec2 kImageBox{260.0f, 320.0f};       // points: the most a bubble draws of an image
inline constexpr std::string_view kBytesUriPrefix = "bytes://nimbra/";
inline constexpr std::string_view kFileUriPrefix = "file://";

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct DecodedImage {
    int width = 0;  // of rgba
    int height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4, straight alpha
    int source_width = 0;  // as the image file has it
    int source_height = 0;
};

enum class ImageError : std::uint8_t { Unreadable, NotAnImage, TooLarge };

// What the header says before any pixel is decoded.
struct ImageHeader {
    int width = 0;
    int height = 0;
    std::uint64_t decode_bytes = 0;  // memory the decoder takes for it at most, by format
};

// The header of one of the five formats; TooLarge when a side exceeds kMaxImageSide or decoding
// would take more than kMaxDecodeBytes.
[[nodiscard]] tl::expected<ImageHeader, ImageError> read_image_header(std::span<const std::uint8_t> bytes);

// Decodes a whole image file held in memory into at most `max_pixels` (aspect ratio kept, never
// enlarged); refuses what read_image_header refuses, truncated files and other formats.
[[nodiscard]] tl::expected<DecodedImage, ImageError> decode_image(
    std::span<const std::uint8_t> bytes, ImVec2 max_pixels = ImVec2(kMaxImageSide, kMaxImageSide));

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
    ImVec2 size;    // pixels of the image file: the bubble lays the image out by these
    ImVec2 pixels;  // pixels the texture holds
};

// The size an image of `image` pixels is drawn at inside `max_size`, aspect ratio kept,
// never enlarged.
[[nodiscard]] ImVec2 fit_image(ImVec2 image, ImVec2 max_size);

enum class ImageStatus : std::uint8_t { Loading, Ready, Failed };

struct ImageLookup {
    ImageStatus status = ImageStatus::Loading;
    const Texture* texture = nullptr;  // when Ready; valid until the next call
};

class ImageLoaders {
public:
    // `pixels_per_point`: framebuffer pixels per window coordinate, so that a texture is as
    // sharp as the screen shows it and no sharper.
    explicit ImageLoaders(std::unique_ptr<TextureUploader> uploader, float pixels_per_point = 1.0f,
                          std::uint64_t texture_budget = kTextureBudgetBytes);
    ~ImageLoaders();
    ImageLoaders(const ImageLoaders&) = delete;
    ImageLoaders& operator=(const ImageLoaders&) = delete;

    // The image of `uri` drawn at time `now`: Ready with its texture, Loading while its decode
    // is queued or runs, Failed when it cannot be loaded (unknown scheme, missing file, not an
    // image, too large). A "bytes://" URI decodes `bytes` (held only while its decode waits or
    // runs); a "file://" URI reads its file on the decoding thread.
    [[nodiscard]] ImageLookup image(std::string_view uri, const SharedBytes& bytes, double now);

    // What image() last said of `uri`, without queueing anything.
    [[nodiscard]] ImageStatus status(std::string_view uri) const;

    // Releases textures not drawn since `now` - kTextureIdleRelease.
    void release_idle(double now);

    // Waits until every queued decode has finished (tests and benchmarks).
    void wait_for_decodes();

    [[nodiscard]] std::size_t live_textures() const;
    [[nodiscard]] std::uint64_t texture_bytes() const { return texture_bytes_; }

private:
    enum class State : std::uint8_t { Queued, Decoding, Ready, Failed };
    struct Entry {
        State state = State::Queued;
        Texture texture;
        std::uint64_t bytes = 0;  // of the texture
        double last_used = 0;
    };
    struct Job {
        std::string uri;
        SharedBytes bytes;  // null: read the file the URI names
        ImVec2 max_pixels;
    };
    struct Done {
        std::string uri;
        tl::expected<DecodedImage, ImageError> image;
    };

    void decode_loop();
    void take_done(double now);
    void submit(const std::string& uri, const SharedBytes& bytes);
    void keep_within_budget(double now);
    void release(Entry& e);

    std::unique_ptr<TextureUploader> uploader_;
    float pixels_per_point_;
    std::uint64_t texture_budget_;
    std::uint64_t texture_bytes_ = 0;
    std::unordered_map<std::string, Entry> entries_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> jobs_;
    std::vector<Done> done_;
    bool decoding_ = false;
    bool stop_ = false;
    std::thread thread_;  // last: started once everything above exists
};

// The loaders of the current ImGui context (installed by the window at start, nullptr before).
void install_image_loaders(ImageLoaders* loaders);
[[nodiscard]] ImageLoaders* image_loaders();

}  // namespace nimbra::ui
