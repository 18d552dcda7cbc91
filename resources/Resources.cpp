/*
 * Finds embedded resources by exact name with a linear scan of the build's table. When names
 * repeat, the first entry wins.
 */
#include "resources/Resources.h"

#include <algorithm>

#include "resources/EmbeddedTable.h"

namespace oru::resources {

std::optional<std::span<const std::uint8_t>> Find(std::string_view name) {
    const std::span<const EmbeddedResource> table = EmbeddedResources();
    const auto found = std::find_if(table.begin(), table.end(),
                                    [name](const EmbeddedResource& r) { return r.name == name; });
    if (found == table.end()) {
        return std::nullopt;
    }
    return found->bytes;
}

}  // namespace oru::resources
