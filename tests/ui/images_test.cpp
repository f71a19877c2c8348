// Image loaders: each format decodes from a real file made here, failures are refused without
// a crash and remembered, textures come from the uploader once per URI and go when idle.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <webp/encode.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
#include <stb/stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include "ui/images.hpp"

namespace nimbra::ui {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A 3 x 2 image: red, green, blue / white, black, grey.
const std::uint8_t kPixels[] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,
                                255, 255, 255, 255, 0, 0, 0, 255, 128, 128, 128, 255};

void append(void* ctx, void* data, int size) {
    auto* out = static_cast<Bytes*>(ctx);
    out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

Bytes png() {
    Bytes out;
    stbi_write_png_to_func(append, &out, 3, 2, 4, kPixels, 12);
    return out;
}
Bytes bmp() {
    Bytes out;
    stbi_write_bmp_to_func(append, &out, 3, 2, 4, kPixels);
    return out;
}
Bytes jpg() {
    Bytes out;
    stbi_write_jpg_to_func(append, &out, 3, 2, 4, kPixels, 100);
    return out;
}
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
        ASSERT_EQ(img->rgba.size(), static_cast<std::size_t>(c.width * c.height * 4)) << c.name;
        if (std::string_view(c.name) == "gif") {
            EXPECT_EQ((Bytes{img->rgba.begin(), img->rgba.begin() + 8}), (Bytes{255, 0, 0, 255, 0, 0, 255, 255}));
        } else if (c.exact) {
            EXPECT_EQ(img->rgba, Bytes(std::begin(kPixels), std::end(kPixels))) << c.name;
        } else {
            EXPECT_GT(img->rgba[0], 200) << c.name;  // lossy: red stays mostly red
            EXPECT_LT(img->rgba[1], 80) << c.name;
        }
    }
}

TEST(ImageDecode, BadInputIsRefused) {
    Bytes big_png;
    {
        // A header announcing 9000 x 1 pixels.
        std::vector<std::uint8_t> row(9000 * 4, 7);
        stbi_write_png_to_func(append, &big_png, 9000, 1, 4, row.data(), 9000 * 4);
    }
    Bytes truncated = png();
    truncated.resize(truncated.size() / 2);
    Bytes truncated_webp = webp();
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

TEST(ImageFit, KeepsAspectAndNeverEnlarges) {
    EXPECT_EQ(fit_image(ImVec2(800, 400), ImVec2(200, 200)).x, 200);
    EXPECT_EQ(fit_image(ImVec2(800, 400), ImVec2(200, 200)).y, 100);
    EXPECT_EQ(fit_image(ImVec2(100, 400), ImVec2(200, 200)).x, 50);
    EXPECT_EQ(fit_image(ImVec2(50, 40), ImVec2(200, 200)).x, 50);
    EXPECT_EQ(fit_image(ImVec2(0, 40), ImVec2(200, 200)).x, 0);
}

class CountingUploader final : public TextureUploader {
public:
    explicit CountingUploader(int* created, int* destroyed) : created_(created), destroyed_(destroyed) {}
    ImTextureID create(const DecodedImage&) override {
        return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(++*created_));
    }
    void destroy(ImTextureID) override { ++*destroyed_; }

private:
    int* created_;
    int* destroyed_;
};

TEST(ImageLoaders, DecodesOncePerUriRemembersFailuresAndReleasesIdle) {
    const auto dir = std::filesystem::temp_directory_path() / ("nimbra-images-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const Bytes p = png();
    std::ofstream(dir / "a.png", std::ios::binary).write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    std::ofstream(dir / "bad.png") << "garbage";

    int created = 0, destroyed = 0;
    {
        ImageLoaders loaders(std::make_unique<CountingUploader>(&created, &destroyed));
        const std::string file_uri = "file://" + (dir / "a.png").string();
        const Texture* t = loaders.texture(file_uri, 0.0);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->size.x, 3);
        EXPECT_EQ(t->size.y, 2);
        EXPECT_EQ(loaders.texture(file_uri, 1.0), t);
        EXPECT_EQ(created, 1);

        // Not an image, missing, unknown scheme: not loaded, and not decoded again next frame.
        EXPECT_EQ(loaders.texture("file://" + (dir / "bad.png").string(), 1.0), nullptr);
        EXPECT_EQ(loaders.texture("file://" + (dir / "missing.png").string(), 1.0), nullptr);
        EXPECT_EQ(loaders.texture("http://example.invalid/x.png", 1.0), nullptr);
        std::ofstream(dir / "bad.png", std::ios::binary).write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
        EXPECT_EQ(loaders.texture("file://" + (dir / "bad.png").string(), 2.0), nullptr);  // remembered

        // Bytes registered by the application; unknown blob ids are simply not there yet.
        EXPECT_EQ(loaders.texture("bytes://nimbra/blob-1", 2.0), nullptr);
        loaders.register_bytes("blob-1", std::make_shared<const Bytes>(webp()));
        EXPECT_TRUE(loaders.has_bytes("blob-1"));
        ASSERT_NE(loaders.texture("bytes://nimbra/blob-1", 2.0), nullptr);
        EXPECT_EQ(created, 2);
        EXPECT_EQ(loaders.live_textures(), 2u);

        // The file texture was last drawn at 1.0, the blob at 2.0.
        loaders.release_idle(1.0 + kTextureIdleRelease + 0.5);
        EXPECT_EQ(destroyed, 1);
        EXPECT_EQ(loaders.live_textures(), 1u);
        ASSERT_NE(loaders.texture(file_uri, 20.0), nullptr);  // drawn again: decoded again
        EXPECT_EQ(created, 3);
    }
    EXPECT_EQ(destroyed, 3);  // the rest go with the loaders
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nimbra::ui
