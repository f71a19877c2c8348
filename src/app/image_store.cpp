/*
 * Keeps image bytes by blob id in a map, with a list in order of drawing and an index of each id's
 * place in it, and releases images from the list's front until the held total fits the budget.
 */
#include "app/image_store.hpp"

#include <utility>

namespace nimbra {

std::vector<std::string> ImageStore::put(const std::string& blob_id, std::vector<std::uint8_t> bytes) {
    if (bytes.size() > kMaxImageBytes) bytes = {};
    if (auto old = bytes_.find(blob_id); old != bytes_.end()) held_bytes_ -= old->second->size();
    held_bytes_ += bytes.size();
    bytes_.insert_or_assign(blob_id, std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
    touch(blob_id);
    std::vector<std::string> released;
    // The id just put sits at the back of the list, so the loop stops there. Example: with a 4 MiB
    // budget holding a 3 MiB image A, putting a 2 MiB image B raises the total to 5 MiB, so A is
    // released and 2 MiB stays held.
    while (held_bytes_ > budget_ && order_.front() != blob_id) {
        const std::string oldest = std::move(order_.front());
        order_.pop_front();
        place_.erase(oldest);
        const auto it = bytes_.find(oldest);
        held_bytes_ -= it->second->size();
        bytes_.erase(it);
        released.push_back(oldest);
    }
    return released;
}

void ImageStore::touch(const std::string& blob_id) {
    if (!bytes_.contains(blob_id)) return;
    if (auto at = place_.find(blob_id); at != place_.end()) {
        order_.splice(order_.end(), order_, at->second);
        return;
    }
    place_.emplace(blob_id, order_.insert(order_.end(), blob_id));
}

}  // namespace nimbra
