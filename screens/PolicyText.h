#pragma once

#include <string>
#include <string_view>

// The privacy policy and the terms statement ship as one small source text holding each as a
// triple-quoted string constant:
//
//   aboutPrivacyPolicy = """
//       The policy's first line
//       ...
//   """
namespace oru::screens {

inline constexpr std::string_view kPrivacyPolicyConstant = "aboutPrivacyPolicy";
inline constexpr std::string_view kTermsStatementConstant = "aboutTermsStatement";

// The text of the constant `constantName` in `source`: from the first occurrence of the name,
// the text between the next run of three double quotes and the run after that. Each line
// (split at line feeds) that begins with four blanks loses exactly those four; other lines stay
// as they are. "" when the name or either run of quotes is missing.
std::string ExtractPolicyText(std::string_view source, std::string_view constantName);

}  // namespace oru::screens
