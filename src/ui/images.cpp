/*
 * Decodes image files held in memory or on disk to straight-alpha RGBA, shrunk to the size a
 * bubble draws, and keeps them as GPU textures per URI. The format is chosen by magic bytes: WebP
 * goes through libwebp, the rest through stb_image, and a header check first bounds side length
 * and decode memory by a per-pixel cost per format. ImageLoaders keeps one entry per URI on the
 * GUI thread: image() queues a job, the single decoding thread pushes results into done_ under
 * mutex_, and the next image() call uploads them and evicts the least recently drawn textures over
 * budget. release_idle drops entries not drawn for a while, and the destructor stops the thread
 * before destroying any texture.
 */
#include "ui/images.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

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

// Decodes waiting or running at once: each holds its file's bytes until it ends.
constexpr std::size_t kMaxPendingDecodes = 2;

// Memory the decoders take per pixel at most, beside the shrunk result: stb_image keeps the
// inflated rows and the image in its own channels, then converts to RGBA (16-bit PNG: every
// step twice as wide, and once more down to 8 bits); its JPEG keeps a plane per component; its
// GIF a background and a history beside the frame; lossless WebP the whole image as 32-bit
// pixels. A lossy WebP is decoded straight to the shrunk size, a row at a time (its alpha plane
// whole).
constexpr std::uint64_t kPngCost = 12, kPng16Cost = 28, kJpegCost = 8, kGifCost = 10, kBmpCost = 8;
constexpr std::uint64_t kWebpLosslessCost = 4, kWebpAlphaCost = 2;

// A RIFF container whose form type at bytes 8 to 11 is WEBP; 12 bytes are needed to read both
// tags.
bool is_webp(std::span<const std::uint8_t> b) {
    return b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0;
}
bool is_png(std::span<const std::uint8_t> b) { return b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0; }
// Only "GIF8" is compared, the prefix shared by GIF87a and GIF89a.
bool is_gif(std::span<const std::uint8_t> b) { return b.size() >= 6 && std::memcmp(b.data(), "GIF8", 4) == 0; }
bool is_bmp(std::span<const std::uint8_t> b) { return b.size() >= 2 && b[0] == 'B' && b[1] == 'M'; }

// Widened before multiplying, so that 8192 x 8192 (67,108,864) and its products with a cost or
// with 4 cannot overflow int.
std::uint64_t pixel_count(int w, int h) { return static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h); }

// Zero or negative sides mean the header was not understood. Example: a 4000 x 3000 PNG at
// kPngCost 12 needs 144,000,000 bytes, more than kMaxDecodeBytes (134,217,728), so it is TooLarge
// although both sides are under kMaxImageSide.
tl::expected<ImageHeader, ImageError> checked(int w, int h, std::uint64_t cost_per_pixel) {
    if (w <= 0 || h <= 0) return tl::unexpected(ImageError::NotAnImage);
    if (w > kMaxImageSide || h > kMaxImageSide) return tl::unexpected(ImageError::TooLarge);
    const ImageHeader header{w, h, pixel_count(w, h) * cost_per_pixel};
    if (header.decode_bytes > kMaxDecodeBytes) return tl::unexpected(ImageError::TooLarge);
    return header;
}

// The pixels an image of w x h is kept at inside `max_pixels`: at least one each way.
void fitted_pixels(int w, int h, ImVec2 max_pixels, int& out_w, int& out_h) {
    // The scale is capped at 1, so an image is never enlarged. Example: 4000 x 3000 into 520 x 640
    // gives scale min(1, 0.13, 0.213) = 0.13, so 520 x 390.
    const double scale = std::min({1.0, static_cast<double>(max_pixels.x) / w, static_cast<double>(max_pixels.y) / h});
    // Clamping keeps a thin image at least one pixel each way: 8000 x 2 into 520 x 640 scales its
    // height to 0.13, which rounds to 0 and becomes 1.
    out_w = std::clamp(static_cast<int>(std::lround(w * scale)), 1, w);
    out_h = std::clamp(static_cast<int>(std::lround(h * scale)), 1, h);
}

tl::expected<ImageHeader, ImageError> webp_header(std::span<const std::uint8_t> bytes, WebPBitstreamFeatures& f) {
    if (WebPGetFeatures(bytes.data(), bytes.size(), &f) != VP8_STATUS_OK) return tl::unexpected(ImageError::NotAnImage);
    if (f.has_animation) return tl::unexpected(ImageError::NotAnImage);  // WebPDecode takes no animation
    // In libwebp's features format 2 is lossless. A lossy image without alpha has cost 0, since it
    // is decoded row by row at the shrunk size, so only the side limit applies to it.
    const std::uint64_t cost = f.format == 2 ? kWebpLosslessCost : (f.has_alpha ? kWebpAlphaCost : 0);
    return checked(f.width, f.height, cost);
}

tl::expected<DecodedImage, ImageError> decode_webp(std::span<const std::uint8_t> bytes, ImVec2 max_pixels) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return tl::unexpected(ImageError::NotAnImage);
    // The features land in config.input, the same config WebPDecode reads below.
    auto header = webp_header(bytes, config.input);
    if (!header) return tl::unexpected(header.error());
    DecodedImage out;
    out.source_width = header->width;
    out.source_height = header->height;
    fitted_pixels(header->width, header->height, max_pixels, out.width, out.height);
    // The output is allocated at the fitted size and given to libwebp as external memory, so the
    // decoder writes straight into out.rgba.
    out.rgba.resize(pixel_count(out.width, out.height) * 4);
    // Scaling is asked for only when the fitted size differs; libwebp then resamples while
    // decoding instead of producing the full image.
    if (out.width != header->width || out.height != header->height) {
        config.options.use_scaling = 1;
        config.options.scaled_width = out.width;
        config.options.scaled_height = out.height;
    }
    config.output.colorspace = MODE_RGBA;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = out.rgba.data();
    // Rows are packed tight, 4 bytes per pixel, matching the size passed below.
    config.output.u.RGBA.stride = out.width * 4;
    config.output.u.RGBA.size = out.rgba.size();
    const VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
    // With is_external_memory set, out.rgba is not freed here; the vector keeps owning it.
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) return tl::unexpected(ImageError::NotAnImage);
    return out;
}

tl::expected<ImageHeader, ImageError> stb_header(std::span<const std::uint8_t> bytes) {
    // stb_image takes the length as int, so an empty buffer or one beyond INT32_MAX is refused
    // before the cast.
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT32_MAX)) return tl::unexpected(ImageError::NotAnImage);
    const int len = static_cast<int>(bytes.size());
    int w = 0, h = 0, comp = 0;
    // Reads the header only; no pixels are decoded here.
    if (!stbi_info_from_memory(bytes.data(), len, &w, &h, &comp)) return tl::unexpected(ImageError::NotAnImage);
    // Whatever stb accepts that is not PNG, GIF or BMP is costed as JPEG, the one other format
    // enabled by the STBI_ONLY_ defines.
    std::uint64_t cost = kJpegCost;
    if (is_png(bytes)) {
        cost = stbi_is_16_bit_from_memory(bytes.data(), len) ? kPng16Cost : kPngCost;
    } else if (is_gif(bytes)) {
        cost = kGifCost;
    } else if (is_bmp(bytes)) {
        cost = kBmpCost;
    }
    return checked(w, h, cost);
}

// Frees stb_image's pixel buffer on every return path of decode_stb.
struct StbFree {
    void operator()(stbi_uc* p) const { stbi_image_free(p); }
};

// Each output pixel is the alpha-weighted mean of its box of source pixels (so that the colour
// of transparent pixels does not bleed in), one output row at a time.
std::vector<std::uint8_t> shrink(const std::uint8_t* src, int sw, int sh, int dw, int dh) {
    std::vector<std::uint8_t> out(pixel_count(dw, dh) * 4);
    std::vector<int> x_from(static_cast<std::size_t>(dw) + 1);
    // x_from[x] is the first source column of output column x, and the extra entry closes the last
    // box at sw. Example: sw 10 and dw 4 give 0, 2, 5, 7, 10, so boxes of 2, 3, 2 and 3 columns.
    for (int x = 0; x <= dw; ++x) x_from[static_cast<std::size_t>(x)] = static_cast<int>(static_cast<std::int64_t>(x) * sw / dw);
    // Five sums per output column: red, green and blue each weighted by alpha, then alpha, then
    // the pixel count; they are reset for every output row.
    std::vector<std::uint64_t> sums(static_cast<std::size_t>(dw) * 5);
    for (int y = 0; y < dh; ++y) {
        const int y0 = static_cast<int>(static_cast<std::int64_t>(y) * sh / dh);
        // The max keeps a box at least one row tall; with dh <= sh, as fitted_pixels gives, every
        // box already is.
        const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<std::int64_t>(y + 1) * sh / dh));
        std::fill(sums.begin(), sums.end(), 0);
        for (int sy = y0; sy < y1; ++sy) {
            const std::uint8_t* row = src + pixel_count(sw, sy) * 4;
            for (int x = 0; x < dw; ++x) {
                std::uint64_t* s = &sums[static_cast<std::size_t>(x) * 5];
                const int x0 = x_from[static_cast<std::size_t>(x)];
                const int x1 = std::max(x0 + 1, x_from[static_cast<std::size_t>(x) + 1]);
                for (int sx = x0; sx < x1; ++sx) {
                    const std::uint8_t* p = row + static_cast<std::size_t>(sx) * 4;
                    // Weighting by alpha means a fully transparent pixel adds to the count but not
                    // to the colour.
                    s[0] += std::uint64_t{p[0]} * p[3];
                    s[1] += std::uint64_t{p[1]} * p[3];
                    s[2] += std::uint64_t{p[2]} * p[3];
                    s[3] += p[3];
                    s[4] += 1;
                }
            }
        }
        std::uint8_t* dst = out.data() + pixel_count(dw, y) * 4;
        for (int x = 0; x < dw; ++x) {
            const std::uint64_t* s = &sums[static_cast<std::size_t>(x) * 5];
            // A box with no alpha at all gets black. Example: one opaque red pixel and one
            // transparent one give red (65025 + 127) / 255 = 255 and alpha (255 + 1) / 2 = 128.
            for (int c = 0; c < 3; ++c) dst[x * 4 + c] = s[3] == 0 ? 0 : static_cast<std::uint8_t>((s[c] + s[3] / 2) / s[3]);
            dst[x * 4 + 3] = static_cast<std::uint8_t>((s[3] + s[4] / 2) / s[4]);
        }
    }
    return out;
}

tl::expected<DecodedImage, ImageError> decode_stb(std::span<const std::uint8_t> bytes, ImVec2 max_pixels) {
    // The header first, so that a huge image is refused before any pixel memory is taken.
    auto header = stb_header(bytes);
    if (!header) return tl::unexpected(header.error());
    int w = 0, h = 0, comp = 0;
    // For a GIF this is its first frame only, whatever number of frames follows.
    std::unique_ptr<stbi_uc, StbFree> pixels(
        stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &comp, 4));
    if (!pixels) return tl::unexpected(ImageError::NotAnImage);
    DecodedImage out;
    out.source_width = w;
    out.source_height = h;
    fitted_pixels(w, h, max_pixels, out.width, out.height);
    // At full size the pixels are copied out, and the deleter frees stb's buffer on return.
    if (out.width == w && out.height == h) {
        out.rgba.assign(pixels.get(), pixels.get() + pixel_count(w, h) * 4);
    } else {
        out.rgba = shrink(pixels.get(), w, h, out.width, out.height);
    }
    return out;
}

// One GL texture per image in the current context; the ImTextureID carries the GL texture name.
class OpenGlUploader final : public TextureUploader {
public:
    ImTextureID create(const DecodedImage& image) override {
        GLuint tex = 0;
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        // Linear minification without mipmaps: the default minification filter needs mipmaps, and
        // without them the texture would be incomplete.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // Rows are tightly packed; this unpack setting stays in the context after the call.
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

// The whole file, or nothing when it cannot be read or is larger than an image may be.
tl::expected<std::vector<std::uint8_t>, ImageError> read_image_file(const std::string& path) {
    // Opened at the end, so tellg gives the size without reading anything.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return tl::unexpected(ImageError::Unreadable);
    const std::streamoff size = in.tellg();
    if (size < 0) return tl::unexpected(ImageError::Unreadable);
    // A file that is too large is refused before any byte is read into memory.
    if (static_cast<std::uint64_t>(size) > kMaxImageFileBytes) return tl::unexpected(ImageError::TooLarge);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return tl::unexpected(ImageError::Unreadable);
    return bytes;
}

}  // namespace

// The same dispatch by magic bytes as decode_image, so both refuse the same headers.
tl::expected<ImageHeader, ImageError> read_image_header(std::span<const std::uint8_t> bytes) {
    if (is_webp(bytes)) {
        WebPBitstreamFeatures features{};
        return webp_header(bytes, features);
    }
    return stb_header(bytes);
}

tl::expected<DecodedImage, ImageError> decode_image(std::span<const std::uint8_t> bytes, ImVec2 max_pixels) {
    if (is_webp(bytes)) return decode_webp(bytes, max_pixels);
    return decode_stb(bytes, max_pixels);
}

std::unique_ptr<TextureUploader> make_opengl_uploader() { return std::make_unique<OpenGlUploader>(); }

// The same rule as fitted_pixels, in points and without rounding; a non-positive size draws as
// nothing.
ImVec2 fit_image(ImVec2 image, ImVec2 max_size) {
    if (image.x <= 0 || image.y <= 0) return ImVec2(0, 0);
    const float scale = std::min({1.0f, max_size.x / image.x, max_size.y / image.y});
    return ImVec2(image.x * scale, image.y * scale);
}

// A non-positive scale falls back to 1, so submit never computes an empty box. thread_ is declared
// last, so it starts after the mutex, queues and flags it uses exist.
ImageLoaders::ImageLoaders(std::unique_ptr<TextureUploader> uploader, float pixels_per_point,
                           std::uint64_t texture_budget)
    : uploader_(std::move(uploader)),
      pixels_per_point_(pixels_per_point > 0.0f ? pixels_per_point : 1.0f),
      texture_budget_(texture_budget),
      thread_([this] { decode_loop(); }) {}

// Jobs are dropped and stop_ is set under the lock, so the thread exits after the decode it is
// running, if any. Textures are destroyed only after join, while the uploader still exists.
ImageLoaders::~ImageLoaders() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
    thread_.join();
    for (auto& [uri, e] : entries_) release(e);
}

// Runs on thread_ only, taking jobs in order, one at a time. The lock is dropped during the file
// read and the decode, so image() never waits for a decode. decoding_ counts the job that has
// already left jobs_.
void ImageLoaders::decode_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (stop_) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        decoding_ = true;
        lock.unlock();
        // Starts as Unreadable and is overwritten on every path below.
        Done done{std::move(job.uri), tl::unexpected(ImageError::Unreadable)};
        if (job.bytes) {
            done.image = decode_image(*job.bytes, job.max_pixels);
        } else if (auto file = read_image_file(done.uri.substr(kFileUriPrefix.size()))) {
            done.image = decode_image(*file, job.max_pixels);
        } else {
            done.image = tl::unexpected(file.error());
        }
        // The shared bytes are let go before the result is published, so the view's blob is not
        // kept alive past its decode.
        job.bytes.reset();
        lock.lock();
        done_.push_back(std::move(done));
        decoding_ = false;
        // Wakes wait_for_decodes.
        idle_.notify_all();
    }
}

// Returns once no job waits and none runs; the results stay in done_ until the next image() call
// takes them.
void ImageLoaders::wait_for_decodes() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return jobs_.empty() && !decoding_; });
}

// A Failed or queued entry has 0 bytes and no id, so releasing it leaves the total unchanged.
void ImageLoaders::release(Entry& e) {
    if (e.texture.id != nullptr) uploader_->destroy(e.texture.id);
    e.texture.id = nullptr;
    texture_bytes_ -= e.bytes;
    e.bytes = 0;
}

// Uploads what the decoding thread finished: small images, so the GUI thread only copies them.
void ImageLoaders::take_done(double now) {
    std::vector<Done> done;
    {
        std::lock_guard lock(mutex_);
        // Swapped under the lock, so uploading runs without holding the mutex.
        done.swap(done_);
    }
    for (Done& d : done) {
        auto it = entries_.find(d.uri);
        if (it == entries_.end()) continue;  // released meanwhile
        Entry& e = it->second;
        // A decode error or an empty result marks the entry Failed; it stays so until release_idle
        // drops it.
        if (!d.image || d.image->width <= 0 || d.image->height <= 0) {
            e.state = State::Failed;
            continue;
        }
        e.texture.id = uploader_->create(*d.image);
        // size is the file's own pixels, so the layout does not depend on how far the texture was
        // shrunk.
        e.texture.size = ImVec2(static_cast<float>(d.image->source_width), static_cast<float>(d.image->source_height));
        e.texture.pixels = ImVec2(static_cast<float>(d.image->width), static_cast<float>(d.image->height));
        e.bytes = d.image->rgba.size();
        texture_bytes_ += e.bytes;
        e.state = State::Ready;
    }
    // The budget is checked only when textures were added.
    if (!done.empty()) keep_within_budget(now);
}

// Past the budget the least recently drawn textures go; those drawn in this very frame stay.
void ImageLoaders::keep_within_budget(double now) {
    while (texture_bytes_ > texture_budget_) {
        auto oldest = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            // Only Ready entries last used before now are candidates. Every image() call stamps
            // its entry with now, so textures drawn in this frame are spared.
            if (it->second.state != State::Ready || it->second.last_used >= now) continue;
            if (oldest == entries_.end() || it->second.last_used < oldest->second.last_used) oldest = it;
        }
        // When every texture was drawn in this frame, nothing goes and the total stays over budget
        // until a later frame. Example: at 520 x 640 x 4 = 1,331,200 bytes each, 25 textures fit
        // in 32 MiB.
        if (oldest == entries_.end()) return;
        release(oldest->second);
        // The entry is erased, not marked, so the next image() call for the URI queues a new
        // decode.
        entries_.erase(oldest);
    }
}

void ImageLoaders::submit(const std::string& uri, const SharedBytes& bytes) {
    // kImageBox in framebuffer pixels, rounded up: at 2 pixels per point that is 520 x 640.
    const ImVec2 max_pixels(std::ceil(kImageBox.x * pixels_per_point_), std::ceil(kImageBox.y * pixels_per_point_));
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(Job{uri, bytes, max_pixels});
    }
    wake_.notify_one();
}

ImageLookup ImageLoaders::image(std::string_view uri, const SharedBytes& bytes, double now) {
    // Finished decodes are taken first, so an image decoded since the last call shows Ready now.
    take_done(now);
    const std::string key(uri);
    if (auto it = entries_.find(key); it != entries_.end()) {
        Entry& e = it->second;
        // Every lookup counts as a draw for eviction and idle release.
        e.last_used = now;
        switch (e.state) {
            case State::Ready: return ImageLookup{ImageStatus::Ready, &e.texture};
            case State::Failed: return ImageLookup{ImageStatus::Failed, nullptr};
            case State::Queued:
            case State::Decoding: return ImageLookup{ImageStatus::Loading, nullptr};
        }
    }
    const bool from_bytes = uri.starts_with(kBytesUriPrefix);
    if ((!from_bytes || !bytes) && !uri.starts_with(kFileUriPrefix)) {
        entries_[key] = Entry{.state = State::Failed, .texture = {}, .bytes = 0, .last_used = now};
        return ImageLookup{ImageStatus::Failed, nullptr};
    }
    {
        // Each decode waiting holds its file's bytes: only a few at a time, the rest are asked
        // for again when they are drawn in a later frame.
        std::lock_guard lock(mutex_);
        // The running decode counts as well. Example: one job queued and one decoding make 2, so a
        // third URI gets no entry and is asked for again when next drawn.
        std::size_t pending = jobs_.size() + (decoding_ ? 1 : 0);
        if (pending >= kMaxPendingDecodes) return ImageLookup{ImageStatus::Loading, nullptr};
    }
    // The entry exists before the job is queued, so take_done finds it when the decode ends.
    entries_[key] = Entry{.state = State::Queued, .texture = {}, .bytes = 0, .last_used = now};
    submit(key, from_bytes ? bytes : SharedBytes());
    return ImageLookup{ImageStatus::Loading, nullptr};
}

ImageStatus ImageLoaders::status(std::string_view uri) const {
    const auto it = entries_.find(std::string(uri));
    // An unknown URI reads as Loading, the same as one not yet queued.
    if (it == entries_.end()) return ImageStatus::Loading;
    if (it->second.state == State::Ready) return ImageStatus::Ready;
    return it->second.state == State::Failed ? ImageStatus::Failed : ImageStatus::Loading;
}

void ImageLoaders::release_idle(double now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        const bool waiting = it->second.state == State::Queued || it->second.state == State::Decoding;
        // Queued entries stay whatever their age, so take_done still finds them. Example: an entry
        // last drawn at 100.0 goes at the first call with now above 110.0.
        if (!waiting && now - it->second.last_used > kTextureIdleRelease) {
            release(it->second);
            // A failure is forgotten too: the file may have changed by the next time it is drawn.
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t ImageLoaders::live_textures() const {
    // Only Ready entries hold a texture id.
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e.second.texture.id != nullptr; }));
}

// Stores the pointer in the context's io UserData; the caller keeps ownership and must keep it
// alive while the context reads it.
void install_image_loaders(ImageLoaders* loaders) { ImGui::GetIO().UserData = loaders; }

ImageLoaders* image_loaders() {
    // Without a current context there is no io to read, so null.
    if (ImGui::GetCurrentContext() == nullptr) return nullptr;
    return static_cast<ImageLoaders*>(ImGui::GetIO().UserData);
}

}  // namespace nimbra::ui
