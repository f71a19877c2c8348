// The fetched bytes of received images, held within a fixed budget. The window draws an image
// from a texture of its own; the bytes are kept only so that it can be decoded again, so past the
// budget the least recently drawn go first, and a bubble that needs them again asks the worker
// for them once more. Bytes of an image larger than any image is drawn from, and those of an
// image that could not be decoded, are not kept: the bubble then shows the file row, which opens
// the file.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nimbra {

using ImageBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

inline constexpr std::uint64_t kImageBytesBudget = 4ull << 20;  // one larger image is held alone
inline constexpr std::uint64_t kMaxImageBytes = 32ull << 20;  // larger files are kept as empty

class ImageStore {
  public:
    explicit ImageStore(std::uint64_t budget = kImageBytesBudget) : budget_(budget) {}

    // Keeps `bytes` as the image of `blob_id`, replacing earlier ones, and returns the blob ids
    // released to stay within the budget (never `blob_id` itself). Empty bytes (a fetch that
    // failed) are kept too: the image then shows as a file.
    std::vector<std::string> put(const std::string& blob_id, std::vector<std::uint8_t> bytes);

    // Marks the image as drawn now.
    void touch(const std::string& blob_id);

    // The blob id -> bytes of every image held.
    [[nodiscard]] const std::unordered_map<std::string, ImageBytes>& held() const { return bytes_; }
    [[nodiscard]] bool contains(const std::string& blob_id) const { return bytes_.contains(blob_id); }
    [[nodiscard]] std::uint64_t held_bytes() const { return held_bytes_; }

  private:
    std::uint64_t budget_;
    std::uint64_t held_bytes_ = 0;
    std::unordered_map<std::string, ImageBytes> bytes_;
    std::list<std::string> order_;  // least recently drawn first
    std::unordered_map<std::string, std::list<std::string>::iterator> place_;
};

}  // namespace nimbra
