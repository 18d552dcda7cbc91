// Input: one byte that picks the constant (even: the privacy policy, odd: the terms statement),
// then the source text, e.g.
//
//   \x00aboutPrivacyPolicy = """
//       We keep nothing.
//   """
//
// The policies' source is compiled into the Host, but the extraction must hold for any bytes:
// nothing when the name is missing, and otherwise a text no longer than the quoted part it
// came from, holding no run of three quotes and the same lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "screens/PolicyText.h"

using oru::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view name = (data[0] & 1) == 0 ? oru::screens::kPrivacyPolicyConstant
                                                     : oru::screens::kTermsStatementConstant;
    const std::string_view source(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string text = oru::screens::ExtractPolicyText(source, name);

    const std::size_t at = source.find(name);
    if (at == std::string_view::npos) {
        Check(text.empty(), "nothing without the name");
        return 0;
    }
    Check(text.find(R"(""")") == std::string::npos, "no run of three quotes");
    const std::size_t open = source.find(R"(""")", at);
    const std::size_t close =
        open == std::string_view::npos ? open : source.find(R"(""")", open + 3);
    if (close == std::string_view::npos) {
        Check(text.empty(), "nothing without both runs of quotes");
        return 0;
    }
    const std::string_view quoted = source.substr(open + 3, close - open - 3);
    Check(text.size() <= quoted.size(), "no longer than the quoted part");
    Check(std::count(text.begin(), text.end(), '\n') ==
              std::count(quoted.begin(), quoted.end(), '\n'),
          "the same lines");
    return 0;
}
