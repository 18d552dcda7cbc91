/*
 * Lists the /dev/dri entries whose file name starts with renderD, as full paths sorted by path. A
 * missing directory or a failed step of the walk ends the list early instead of throwing.
 */
#include "platform/RenderNodes.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

namespace oru::platform {
namespace {

constexpr const char* kDriDirectory = "/dev/dri";
constexpr std::string_view kRenderNodePrefix = "renderD";

}  // namespace

std::vector<std::filesystem::path> RenderNodes() {
    std::vector<std::filesystem::path> nodes;
    std::error_code error;
    for (std::filesystem::directory_iterator it(kDriDirectory, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().filename().string().starts_with(kRenderNodePrefix)) {
            nodes.push_back(it->path());
        }
    }
    // Directory order is unspecified, so the list is sorted; renderD128 then comes before
    // renderD129 on every call.
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

}  // namespace oru::platform
