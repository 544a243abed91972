/*
 * Looks up a built-in file by id with a linear scan; a row of size zero counts as absent.
 */
#include "brackenfold/platform/EmbeddedResources.hpp"

namespace brackenfold::platform {

const EmbeddedResource* findEmbeddedResource(std::uint32_t id) {
    for (const EmbeddedResource& resource : embeddedResources()) {
        if (resource.id == id && resource.size != 0) return &resource;
    }
    return nullptr;
}

} // namespace brackenfold::platform
