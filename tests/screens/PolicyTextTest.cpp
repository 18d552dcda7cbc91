/*
 * Runs ExtractPolicyText over a table of sources, each row giving the constant's name and the text
 * it must yield. Each row also carries a label that names it when it fails.
 */
#include <gtest/gtest.h>

#include <string>

#include "screens/PolicyText.h"

namespace oru::screens {
namespace {

TEST(PolicyTextTest, ExtractsTheTextBetweenTheQuotesAfterTheFirstName) {
    struct Case {
        const char* what;
        std::string source;
        std::string name;
        std::string text;
    };
    // Each row maps to one outcome. A missing name, no triple quotes after it, no closing quotes,
    // or an empty constant all give "". Otherwise the first triple-quoted text after the first
    // occurrence of the name wins, even when that occurrence is in a comment. Exactly four leading
    // blanks go from each line split at "\n": "   three" keeps its three blanks, and the last line
    // "    " becomes "", so the text ends in "\n".
    const Case cases[] = {
        {"the name is missing", R"(aboutTermsStatement = """x""")", "aboutPrivacyPolicy", ""},
        {"no quotes after the name", "aboutPrivacyPolicy = 'x'", "aboutPrivacyPolicy", ""},
        {"the closing quotes are missing", R"(aboutPrivacyPolicy = """x)", "aboutPrivacyPolicy",
         ""},
        {"quotes before the name do not count", R"(a = """x"""; aboutPrivacyPolicy = 1)",
         "aboutPrivacyPolicy", ""},
        {"an empty constant", R"(aboutPrivacyPolicy = """""")", "aboutPrivacyPolicy", ""},
        {"on one line, inner blanks kept", R"(aboutPrivacyPolicy = """  one line """)",
         "aboutPrivacyPolicy", "  one line "},
        {"the first of two constants of that name",
         R"(aboutPrivacyPolicy = """one""" aboutPrivacyPolicy = """two""")", "aboutPrivacyPolicy",
         "one"},
        {"the name in a comment before the constant",
         "# aboutPrivacyPolicy follows\naboutPrivacyPolicy = \"\"\"x\"\"\"", "aboutPrivacyPolicy",
         "x"},
        {"the other constant of the same source",
         "aboutPrivacyPolicy = \"\"\"\n    privacy\n\"\"\"\n"
         "aboutTermsStatement = \"\"\"\n    terms\n\"\"\"\n",
         "aboutTermsStatement", "\nterms\n"},
        {"exactly four blanks go; fewer, a tab and blank lines stay",
         "aboutPrivacyPolicy = \"\"\"\n    four\n      six\n   three\n\n\tTab\n    \"\"\"",
         "aboutPrivacyPolicy", "\nfour\n  six\n   three\n\n\tTab\n"},
        {"lines split at line feeds only", "aboutPrivacyPolicy = \"\"\"\r\n    a\r\n\"\"\"",
         "aboutPrivacyPolicy", "\r\na\r\n"},
    };
    for (const Case& c : cases) {
        // Adds c.what to any failure message from the EXPECT_EQ below, so the failing row shows by
        // its label.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ExtractPolicyText(c.source, c.name), c.text);
    }
}

}  // namespace
}  // namespace oru::screens
