// Image loaders: each format decodes from a real file made here, failures are refused without
// a crash and remembered, textures come from the uploader once per URI and go when idle.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <webp/encode.h>


#include "ui/images.hpp"
#include "ui/support/stb_image_write.hpp"

namespace nimbra::ui {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A 3 x 2 image: red, green, blue / white, black, grey.
const std::uint8_t kPixels[] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,
                                255, 255, 255, 255, 0, 0, 0, 255, 128, 128, 128, 255};

// Write callback for the stb_image_write *_to_func calls: ctx is the Bytes vector passed beside
// it, and each chunk the encoder emits is appended in order, so after the call the vector holds
// the whole encoded file.
void append(void* ctx, void* data, int size) {
    auto* out = static_cast<Bytes*>(ctx);
    out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

// Encodes kPixels as a 3 x 2 four-channel PNG; the stride of 12 is 3 pixels times 4 bytes per row.
// PNG is lossless, so the decode test compares its pixels byte for byte.
Bytes png() {
    Bytes out;
    stbi_write_png_to_func(append, &out, 3, 2, 4, kPixels, 12);
    return out;
}
// The same pixels as BMP; this writer takes no stride, so the rows are read packed.
Bytes bmp() {
    Bytes out;
    stbi_write_bmp_to_func(append, &out, 3, 2, 4, kPixels);
    return out;
}
// Even at quality 100 JPEG is lossy, which is why its decode case is not exact and only bounds the
// first pixel's red and green.
Bytes jpg() {
    Bytes out;
    stbi_write_jpg_to_func(append, &out, 3, 2, 4, kPixels, 100);
    return out;
}
// The WebP encoder allocates its own output and returns the length; the bytes are copied into the
// vector before WebPFree releases that buffer, so the returned Bytes owns its data. Lossless, so
// the case is exact.
Bytes webp() {
    std::uint8_t* data = nullptr;
    const std::size_t n = WebPEncodeLosslessRGBA(kPixels, 3, 2, 12, &data);
    Bytes out(data, data + n);
    WebPFree(data);
    return out;
}
// A 2 x 1 GIF by hand: palette red, blue; two frames, the second all red (only the first counts).
Bytes gif() {
    return {'G', 'I', 'F', '8', '9', 'a', 2, 0, 1, 0, 0x80, 0, 0,  // screen 2x1, global table of 2
            255, 0, 0, 0, 0, 255,                                  // red, blue
            0x21, 0xF9, 4, 0, 0, 0, 0, 0,                          // graphic control
            0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0,                       // image 2x1
            2, 2, 0x44, 0x0A, 0,                                   // LZW: clear, 0, 1, end
            0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0, 2, 2, 0x04, 0x0A, 0,  // second frame: 0, 0
            0x3B};
}

// Each case decodes one buffer and checks the size, a pixel buffer of width * height * 4 bytes (3
// * 2 * 4 = 24 for the shared image), then the pixels by the case's own rule.
TEST(ImageDecode, EachFormatGivesItsPixels) {
    struct Case {
        const char* name;
        Bytes bytes;
        int width, height;
        bool exact;
    };
    const Case cases[] = {{"png", png(), 3, 2, true},  {"bmp", bmp(), 3, 2, true}, {"webp", webp(), 3, 2, true},
                          {"jpg", jpg(), 3, 2, false}, {"gif", gif(), 2, 1, true}};
    for (const Case& c : cases) {
        auto img = decode_image(c.bytes);
        ASSERT_TRUE(img.has_value()) << c.name;
        EXPECT_EQ(img->width, c.width) << c.name;
        EXPECT_EQ(img->height, c.height) << c.name;
        // An ASSERT rather than an EXPECT, so the comparisons below never read past a short
        // buffer.
        ASSERT_EQ(img->rgba.size(), static_cast<std::size_t>(c.width * c.height * 4)) << c.name;
        if (std::string_view(c.name) == "gif") {
            // Only the first frame counts: its two pixels, opaque red then opaque blue, are the
            // first 8 bytes; the all-red second frame would make the second pixel red.
            EXPECT_EQ((Bytes{img->rgba.begin(), img->rgba.begin() + 8}), (Bytes{255, 0, 0, 255, 0, 0, 255, 255}));
        } else if (c.exact) {
            EXPECT_EQ(img->rgba, Bytes(std::begin(kPixels), std::end(kPixels))) << c.name;
        } else {
            EXPECT_GT(img->rgba[0], 200) << c.name;  // lossy: red stays mostly red
            EXPECT_LT(img->rgba[1], 80) << c.name;
        }
    }
}

// Every bad input must come back as an error of the expected kind, never as an image.
TEST(ImageDecode, BadInputIsRefused) {
    Bytes big_png;
    {
        // A header announcing 9000 x 1 pixels.
        std::vector<std::uint8_t> row(9000 * 4, 7);
        // A complete, valid 9000 x 1 file (stride 9000 * 4 = 36000 bytes, every byte 7), so its
        // refusal as TooLarge comes from its size and not from a parse failure.
        stbi_write_png_to_func(append, &big_png, 9000, 1, 4, row.data(), 9000 * 4);
    }
    Bytes truncated = png();
    // Half the file: the start survives and the rest is cut, and the test expects NotAnImage, not
    // a partial image.
    truncated.resize(truncated.size() / 2);
    Bytes truncated_webp = webp();
    // The WebP case drops only its last 8 bytes.
    truncated_webp.resize(truncated_webp.size() - 8);
    const std::string text = "not an image at all";
    struct Case {
        const char* name;
        Bytes bytes;
        ImageError error;
    };
    const Case cases[] = {
        {"empty", {}, ImageError::NotAnImage},
        {"text", Bytes(text.begin(), text.end()), ImageError::NotAnImage},
        {"truncated png", truncated, ImageError::NotAnImage},
        {"truncated webp", truncated_webp, ImageError::NotAnImage},
        {"too wide", big_png, ImageError::TooLarge},
    };
    for (const Case& c : cases) {
        auto img = decode_image(c.bytes);
        ASSERT_FALSE(img.has_value()) << c.name;
        EXPECT_EQ(img.error(), c.error) << c.name;
    }
}

// The size is scaled down into the box with its aspect kept: 800 x 400 into 200 x 200 takes a
// factor of 0.25, giving 200 x 100; 100 x 400 takes 0.5, giving 50 wide; 50 x 40 already fits and
// stays as it is; a zero width stays 0.
TEST(ImageFit, KeepsAspectAndNeverEnlarges) {
    EXPECT_EQ(fit_image(ImVec2(800, 400), ImVec2(200, 200)).x, 200);
    EXPECT_EQ(fit_image(ImVec2(800, 400), ImVec2(200, 200)).y, 100);
    EXPECT_EQ(fit_image(ImVec2(100, 400), ImVec2(200, 200)).x, 50);
    EXPECT_EQ(fit_image(ImVec2(50, 40), ImVec2(200, 200)).x, 50);
    EXPECT_EQ(fit_image(ImVec2(0, 40), ImVec2(200, 200)).x, 0);
}

// Headers written by hand: what they announce is refused or let through before any pixel is
// decoded, so the pixels never have to exist.
Bytes png_header(std::uint32_t w, std::uint32_t h, std::uint8_t depth) {
    // After these bytes come the width and the height, each written most significant byte first
    // (shifts 24, 16, 8, 0).
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (const std::uint32_t v : {w, h}) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    out.insert(out.end(), {depth, 6, 0, 0, 0, 0, 0, 0, 0});  // RGBA, then a CRC stb_image does not check
    return out;
}
// The screen width and height go low byte first: 8192 is written as 0x00, 0x20.
Bytes gif_header(std::uint16_t w, std::uint16_t h) {
    return {'G', 'I', 'F', '8', '9', 'a', static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
            static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8), 0, 0, 0};
}
// Wraps `chunk` in a RIFF container: the chunk is padded to at least 32 bytes, the RIFF size
// counts the chunk plus 12 (the WEBP tag, the fourcc and the chunk-size field), and both sizes are
// little-endian. A 5-byte chunk becomes 32, with a RIFF size of 44.
Bytes riff(const char* fourcc, Bytes chunk) {
    const auto le32 = [](Bytes& b, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    while (chunk.size() < 32) chunk.push_back(0);
    Bytes out = {'R', 'I', 'F', 'F'};
    le32(out, static_cast<std::uint32_t>(chunk.size() + 12));
    out.insert(out.end(), {'W', 'E', 'B', 'P', static_cast<std::uint8_t>(fourcc[0]), static_cast<std::uint8_t>(fourcc[1]),
                           static_cast<std::uint8_t>(fourcc[2]), static_cast<std::uint8_t>(fourcc[3])});
    le32(out, static_cast<std::uint32_t>(chunk.size()));
    out.insert(out.end(), chunk.begin(), chunk.end());
    return out;
}
Bytes webp_lossless_header(std::uint32_t w, std::uint32_t h) {
    // Width and height are stored minus one in 14-bit fields, the height shifted above the width:
    // 8192 goes in as 8191, which fits in 14 bits.
    const std::uint32_t bits = (w - 1) | ((h - 1) << 14);
    return riff("VP8L", {0x2F, static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                         static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)});
}
Bytes webp_lossy_header(std::uint16_t w, std::uint16_t h) {
    const std::uint32_t tag = (1u << 4) | (1u << 5);  // key frame, shown, first partition of 1 byte
    // Width and height follow as 16-bit little-endian values after three fixed bytes.
    return riff("VP8 ", {static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(tag >> 8),
                         static_cast<std::uint8_t>(tag >> 16), 0x9D, 0x01, 0x2A, static_cast<std::uint8_t>(w),
                         static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(h),
                         static_cast<std::uint8_t>(h >> 8)});
}

// A refused header must fail with TooLarge both when only read and when decoded; an accepted one
// is only read, and its decode_bytes must be within kMaxDecodeBytes. As the cases expect, 3000 x
// 3000 at 8 bits passes while the same size at 16 bits does not, so the bit depth counts toward
// the cost.
TEST(ImageDecode, WhatWouldCostTooMuchToDecodeIsRefusedFromTheHeader) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool refused;
    };
    const Case cases[] = {
        {"png 3000 x 3000", png_header(3000, 3000, 8), false},
        {"png 4096 x 4096", png_header(4096, 4096, 8), true},
        {"png 8192 x 8192", png_header(8192, 8192, 8), true},
        {"png 3000 x 3000 of 16 bits", png_header(3000, 3000, 16), true},
        {"gif screen 8192 x 8192", gif_header(8192, 8192), true},
        {"lossless webp 8192 x 8192", webp_lossless_header(8192, 8192), true},
        // decoded straight to the size it is drawn at: only its file's bytes count
        {"lossy webp 8192 x 8192", webp_lossy_header(8192, 8192), false},
    };
    for (const Case& c : cases) {
        const auto header = read_image_header(c.bytes);
        if (c.refused) {
            ASSERT_FALSE(header.has_value()) << c.name;
            EXPECT_EQ(header.error(), ImageError::TooLarge) << c.name;
            const auto decoded = decode_image(c.bytes);
            ASSERT_FALSE(decoded.has_value()) << c.name;
            EXPECT_EQ(decoded.error(), ImageError::TooLarge) << c.name;
        } else {
            ASSERT_TRUE(header.has_value()) << c.name;
            EXPECT_LE(header->decode_bytes, kMaxDecodeBytes) << c.name;
            EXPECT_GT(header->width, 0) << c.name;
        }
    }
}

// A 2000 x 1000 image, left half red and right half half-transparent blue.
Bytes halves(bool as_webp) {
    // 2000 * 1000 * 4 = 8,000,000 bytes; i % 2000 is the column, and columns below 1000 form the
    // left half.
    std::vector<std::uint8_t> px(2000u * 1000u * 4u);
    for (std::size_t i = 0; i < 2000u * 1000u; ++i) {
        const bool left = (i % 2000u) < 1000u;
        const std::uint8_t rgba[4] = {static_cast<std::uint8_t>(left ? 255 : 0), 0, static_cast<std::uint8_t>(left ? 0 : 255),
                                      static_cast<std::uint8_t>(left ? 255 : 128)};
        std::memcpy(&px[i * 4], rgba, 4);
    }
    Bytes out;
    if (as_webp) {
        std::uint8_t* data = nullptr;
        // Lossy WebP at quality 90, with a stride of 2000 * 4 = 8000.
        const std::size_t n = WebPEncodeRGBA(px.data(), 2000, 1000, 8000, 90, &data);
        out.assign(data, data + n);
        WebPFree(data);
    } else {
        stbi_write_png_to_func(append, &out, 2000, 1000, 4, px.data(), 8000);
    }
    return out;
}

TEST(ImageDecode, PixelsAreKeptAtTheSizeTheyAreDrawn) {
    for (const bool as_webp : {false, true}) {
        // The 2000 x 1000 source fitted into 260 x 320 is limited by its width: a factor of 0.13
        // gives 260 x 130, while source_width and source_height keep the file's size.
        const auto img = decode_image(halves(as_webp), ImVec2(260, 320));
        ASSERT_TRUE(img.has_value()) << as_webp;
        EXPECT_EQ(img->source_width, 2000) << as_webp;
        EXPECT_EQ(img->source_height, 1000) << as_webp;
        EXPECT_EQ(img->width, 260) << as_webp;
        EXPECT_EQ(img->height, 130) << as_webp;
        ASSERT_EQ(img->rgba.size(), 260u * 130u * 4u) << as_webp;
        // Row 65 is the middle of the 130; column 10 lies well inside the red half and column 250
        // inside the blue half, away from the edge the scaling blurs.
        const std::uint8_t* left = &img->rgba[(65u * 260u + 10u) * 4u];
        const std::uint8_t* right = &img->rgba[(65u * 260u + 250u) * 4u];
        EXPECT_GT(left[0], 230) << as_webp;
        EXPECT_GT(right[2], 230) << as_webp;  // the mean of blue pixels stays blue
        EXPECT_NEAR(right[3], 128, 8) << as_webp;
    }
}

// Counts texture creations and destructions in ints the test owns, and can record each requested
// size. The handle is the running creation count, so each texture gets its own nonzero id. The
// ints are declared outside the loaders' scope because the loaders destroy their textures on the
// way out.
class CountingUploader final : public TextureUploader {
public:
    explicit CountingUploader(int* created, int* destroyed, std::vector<ImVec2>* sizes = nullptr)
        : created_(created), destroyed_(destroyed), sizes_(sizes) {}
    ImTextureID create(const DecodedImage& image) override {
        if (sizes_ != nullptr) sizes_->push_back(ImVec2(static_cast<float>(image.width), static_cast<float>(image.height)));
        return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(++*created_));
    }
    void destroy(ImTextureID) override { ++*destroyed_; }

private:
    int* created_;
    int* destroyed_;
    std::vector<ImVec2>* sizes_;
};

// The image of `uri` once its decode has run (the first call only queues it).
ImageLookup decoded(ImageLoaders& loaders, const std::string& uri, const SharedBytes& bytes, double now) {
    // A lookup that is not Loading (already Ready or Failed, such as an unknown scheme) is
    // returned as it is; otherwise the queued decode is awaited and the URI looked up again.
    const ImageLookup first = loaders.image(uri, bytes, now);
    if (first.status != ImageStatus::Loading) return first;
    loaders.wait_for_decodes();
    return loaders.image(uri, bytes, now);
}

TEST(ImageLoaders, DecodesOncePerUriOffTheCallerRemembersFailuresAndReleasesIdle) {
    // The process id in the directory name keeps concurrent runs of the test apart.
    const auto dir = std::filesystem::temp_directory_path() / ("nimbra-images-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const Bytes p = png();
    std::ofstream(dir / "a.png", std::ios::binary).write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    // Text under a .png name: the loader must judge the file by its content.
    std::ofstream(dir / "bad.png") << "garbage";

    int created = 0, destroyed = 0;
    {
        ImageLoaders loaders(std::make_unique<CountingUploader>(&created, &destroyed));
        const std::string file_uri = "file://" + (dir / "a.png").string();
        // The caller never decodes: the first lookup only queues the work.
        EXPECT_EQ(loaders.image(file_uri, nullptr, 0.0).status, ImageStatus::Loading);
        EXPECT_EQ(created, 0);
        loaders.wait_for_decodes();
        const ImageLookup t = loaders.image(file_uri, nullptr, 0.0);
        ASSERT_EQ(t.status, ImageStatus::Ready);
        EXPECT_EQ(t.texture->size.x, 3);
        EXPECT_EQ(t.texture->size.y, 2);
        // A later lookup of the same URI gives the same texture, and `created` stays 1.
        EXPECT_EQ(loaders.image(file_uri, nullptr, 1.0).texture, t.texture);
        EXPECT_EQ(created, 1);

        // Not an image, missing, unknown scheme: failed, and not decoded again next frame.
        const std::string bad = "file://" + (dir / "bad.png").string();
        EXPECT_EQ(decoded(loaders, bad, nullptr, 1.0).status, ImageStatus::Failed);
        EXPECT_EQ(decoded(loaders, "file://" + (dir / "missing.png").string(), nullptr, 1.0).status, ImageStatus::Failed);
        EXPECT_EQ(loaders.image("http://example.invalid/x.png", nullptr, 1.0).status, ImageStatus::Failed);
        // Now a valid PNG, yet the lookup below still fails: the failure is kept per URI and not
        // retried.
        std::ofstream(dir / "bad.png", std::ios::binary).write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
        EXPECT_EQ(loaders.image(bad, nullptr, 2.0).status, ImageStatus::Failed);  // remembered

        // Fetched bytes; a fetch that failed gives none, and the image fails.
        ASSERT_EQ(decoded(loaders, "bytes://nimbra/blob-1", std::make_shared<const Bytes>(webp()), 2.0).status,
                  ImageStatus::Ready);
        EXPECT_EQ(decoded(loaders, "bytes://nimbra/none", std::make_shared<const Bytes>(), 2.0).status,
                  ImageStatus::Failed);
        // Two textures, the file PNG and the WebP blob; none of the failures created one.
        EXPECT_EQ(created, 2);
        EXPECT_EQ(loaders.live_textures(), 2u);

        // The file texture was last drawn at 1.0, the blob at 2.0.
        loaders.release_idle(1.0 + kTextureIdleRelease + 0.5);
        EXPECT_EQ(destroyed, 1);
        EXPECT_EQ(loaders.live_textures(), 1u);
        ASSERT_EQ(decoded(loaders, file_uri, nullptr, 20.0).status, ImageStatus::Ready);  // drawn again: decoded again
        EXPECT_EQ(created, 3);
    }
    // One released as idle plus the two still live when the loaders went away.
    EXPECT_EQ(destroyed, 3);  // the rest go with the loaders
    std::filesystem::remove_all(dir);
}

// Every texture is as large as it is drawn, times the screen's pixels per point; all of them
// together stay within the budget, the least recently drawn released first.
TEST(ImageLoaders, TexturesAreKeptAtTheirDrawnSizeWithinTheBudget) {
    const auto big = std::make_shared<const Bytes>(halves(false));
    int created = 0, destroyed = 0;
    std::vector<ImVec2> sizes;
    {
        // With 2 screen pixels per point, the 260 x 130 drawn size becomes a 520 x 260 texture.
        ImageLoaders sharp(std::make_unique<CountingUploader>(&created, &destroyed, &sizes), 2.0f);
        ASSERT_EQ(decoded(sharp, "bytes://nimbra/big", big, 1.0).status, ImageStatus::Ready);
        ASSERT_EQ(sizes.size(), 1u);
        EXPECT_EQ(sizes[0].x, 520);
        EXPECT_EQ(sizes[0].y, 260);
    }
    // One texture at 1 pixel per point: 260 * 130 * 4 = 135,200 bytes. The budget of two and a
    // half lets two such textures live, but not three.
    const std::uint64_t one = 260u * 130u * 4u;
    ImageLoaders loaders(std::make_unique<CountingUploader>(&created, &destroyed, &sizes), 1.0f, 2 * one + one / 2);
    created = destroyed = 0;
    for (const char* uri : {"bytes://nimbra/a", "bytes://nimbra/b"}) {
        ASSERT_EQ(decoded(loaders, uri, big, uri[15] == 'a' ? 1.0 : 2.0).status, ImageStatus::Ready);
    }
    EXPECT_EQ(loaders.texture_bytes(), 2 * one);
    (void)loaders.image("bytes://nimbra/a", big, 3.0);  // drawn again: "b" is the oldest now
    // A third texture would go over the budget, so the least recently drawn one, "b" at 2.0, is
    // destroyed.
    ASSERT_EQ(decoded(loaders, "bytes://nimbra/c", big, 4.0).status, ImageStatus::Ready);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(loaders.live_textures(), 2u);
    EXPECT_LE(loaders.texture_bytes(), 2 * one + one / 2);
    EXPECT_EQ(loaders.image("bytes://nimbra/a", big, 5.0).status, ImageStatus::Ready);
    // "b" was released, so this lookup queues a new decode and reports Loading.
    EXPECT_EQ(loaders.image("bytes://nimbra/b", big, 5.0).status, ImageStatus::Loading);  // decoded again
}

}  // namespace
}  // namespace nimbra::ui
