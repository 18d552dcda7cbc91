#include "platform/VdfText.h"

#include <algorithm>
#include <array>
#include <span>

namespace oru::platform {
namespace {

// Steam's registry file, where the system has no registry of its own:
//
//   "Registry"
//   {
//   	"HKCU"
//   	{
//   		"Software"
//   		{
//   			"Valve"
//   			{
//   				"Steam"
//   				{
//   					"language"		"english"
//   					"SteamPath"		"/home/u/.local/share/Steam"
//   					"Apps"
//   					{
//   ...
constexpr std::array<std::string_view, 5> kSteamKeyPath = {"Registry", "HKCU", "Software", "Valve",
                                                           "Steam"};
constexpr std::string_view kSteamPathValue = "SteamPath";

// The quoted tokens of one line, at most two: collection stops after the second.
struct VdfLine {
    std::array<std::string, 2> tokens;
    std::size_t count = 0;
};

VdfLine ScanVdfLine(std::string_view line) {
    VdfLine scanned;
    std::size_t at = line.find('"');
    while (scanned.count < scanned.tokens.size() && at != std::string_view::npos) {
        std::string& token = scanned.tokens[scanned.count++];
        for (++at; at < line.size() && line[at] != '"'; ++at) {
            // A backslash makes the next character literal; at the end of the line it stays.
            if (line[at] == '\\' && at + 1 < line.size()) {
                ++at;
            }
            token.push_back(line[at]);
        }
        at = at < line.size() ? line.find('"', at + 1) : std::string_view::npos;
    }
    return scanned;
}

// Calls `visit(line)` for every line of `text` split at LF, until it returns false. A CR
// before the LF stays in the line; only quoted text counts, so it does no harm.
template <typename Visit>
void ForEachLine(std::string_view text, Visit&& visit) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (!visit(text.substr(start, end - start)) || end == text.size()) {
            return;
        }
        start = end + 1;
    }
}

// Calls `visit(value)` for every line that holds exactly the tokens `key` and a value, in
// order, until it returns false.
template <typename Visit>
void ForEachVdfValue(std::string_view text, std::string_view key, Visit&& visit) {
    ForEachLine(text, [&](std::string_view line) {
        VdfLine scanned = ScanVdfLine(line);
        return scanned.count != 2 || scanned.tokens[0] != key || visit(scanned.tokens[1]);
    });
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        return lower(x) == lower(y);
    });
}

// The lines directly inside the block named by `path` (each name the token before the
// block's '{'), without the lines of its sub-blocks. Names compare without regard to case,
// as the registry keys they stand for do.
std::string VdfBlockLines(std::string_view text, std::span<const std::string_view> path) {
    // Only the names of the levels that can still lead to the block are kept, so a file of
    // nothing but braces cannot make the scan hold a copy of a name per level.
    std::size_t depth = 0;
    std::vector<std::string> open;
    std::string lastName;
    std::string block;
    ForEachLine(text, [&](std::string_view line) {
        if (depth == path.size() && std::ranges::equal(open, path, EqualIgnoringCase)) {
            block.append(line).push_back('\n');
        }
        const VdfLine scanned = ScanVdfLine(line);
        if (scanned.count > 0) {
            lastName = scanned.tokens[0];
        }
        bool quoted = false;
        for (std::size_t at = 0; at < line.size(); ++at) {
            if (quoted && line[at] == '\\') {
                ++at;
            } else if (line[at] == '"') {
                quoted = !quoted;
            } else if (!quoted && line[at] == '{') {
                if (++depth <= path.size()) {
                    open.push_back(lastName);
                }
            } else if (!quoted && line[at] == '}' && depth > 0) {
                if (depth-- <= path.size()) {
                    open.pop_back();
                }
            }
        }
        return true;
    });
    return block;
}

}  // namespace

std::string FindVdfValue(std::string_view text, std::string_view key) {
    std::string found;
    ForEachVdfValue(text, key, [&](std::string& value) {
        found = std::move(value);
        return false;
    });
    return found;
}

std::vector<std::string> FindVdfValues(std::string_view text, std::string_view key) {
    std::vector<std::string> values;
    ForEachVdfValue(text, key, [&](std::string& value) {
        values.push_back(std::move(value));
        return true;
    });
    return values;
}

std::string FindSteamPath(std::string_view registry) {
    return FindVdfValue(VdfBlockLines(registry, kSteamKeyPath), kSteamPathValue);
}

}  // namespace oru::platform
