#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// The table the build generates from the files of resources/ (EmbedResources.cmake); only
// Resources.cpp reads it.
namespace oru::resources {

struct EmbeddedResource {
    std::string_view name;
    std::span<const std::uint8_t> bytes;
};

std::span<const EmbeddedResource> EmbeddedResources();

}  // namespace oru::resources
