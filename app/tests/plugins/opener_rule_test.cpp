// The opener's rule, the same on every system.
#include <gtest/gtest.h>

#include <string>

#include "platform/plugins/opener.h"

using namespace brimtala::plugins;

namespace {

TEST(OpenerRule, OnlyMailTelephoneAndWebAddressesPass) {
  const std::pair<std::string, bool> cases[] = {
      {"https://vb-audio.com/Cable/", true},
      {"http://example.com", true},
      {"https://ab", true},
      {"https://example.com/a b", true},
      {"https://_x", true},
      {"mailto:someone@example.com", true},
      {"tel:123", true},
      {"https://a", false},  // a word character and then at least one more
      {"https://", false},
      {"https://-x.com", false},
      {"https://пример.рф", true},  // \w is a letter or digit of any script
      {"mailto:почта@пример.рф", true},
      {"https://٣x", true},                           // an Arabic-Indic digit
      {"https://—x", false},                          // a dash is no word character in any script
      {"https://\xd0", false},                        // a cut UTF-8 sequence is not a letter
      {"https://" + std::string(200000, 'a'), true},  // no recursion per character
      {"https://-" + std::string(200000, 'a'), false},
      {"HTTPS://example.com", false},
      {" https://example.com", false},
      {"tel:+123", false},
      {"mailto:a", false},
      {"ftp://example.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"", false},
      {"https://example.com\n--help", false},
      {"https://example.com/\x01", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(opener_allows(url), allowed) << url;
}

}  // namespace
