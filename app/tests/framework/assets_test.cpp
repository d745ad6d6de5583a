/*
 * Tests asset serving and its helpers. serve_asset looks up a request in a table of
 * Brotli-compressed entries built with the AssetTable fixture, tries other forms of the path, and
 * falls back to the /index.html shell. It returns the decoded body with the key it served and a
 * content type. percent_decode and brotli_decompress are checked on their own, the latter through
 * round trips with the fixture's encoder and through damaged streams.
 */
#include "platform/framework/assets.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "brotli_fixture.h"

namespace brimtala::framework {
namespace {

using testing::AssetTable;
using testing::brotli_encode;

std::string text_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

class ServeAsset : public ::testing::Test {
 protected:
  // The fixture holds an HTML shell, a script and a stylesheet, one page reached with and one
  // without a directory index, a key containing a space, and one entry whose bytes do not decode.
  ServeAsset() {
    table_.add("/index.html", "<!doctype html>shell")
        .add("/assets/index-abc.js", "console.log('script')")
        .add("/assets/index-abc.css", "body{}")
        .add("/about.html", "about page")
        .add("/docs/index.html", "docs index")
        .add("/assets/a b.js", "spaced")
        .add_raw("/broken.js", {0x1b, 0xff, 0x00, 0x42});  // not a Brotli stream
  }
  AssetTable table_;
};

struct ServeCase {
  const char* request;
  const char* key;
  const char* type;
};

TEST_F(ServeAsset, FindsEntriesAndFallsBackInOrder) {
  // Each case gives a request, the key that must be served and its type: an empty or "/" path
  // gives the shell, a missing leading slash is supplied, a trailing slash is dropped, a bare name
  // finds name.html or name/index.html, and escapes are decoded before the lookup.
  const ServeCase cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"index.html", "/index.html", "text/html"},
      {"/assets/index-abc.js", "/assets/index-abc.js", "text/javascript"},
      {"/assets/index-abc.css", "/assets/index-abc.css", "text/css"},
      {"/assets/index-abc.js/", "/assets/index-abc.js", "text/javascript"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/assets/a%20b.js", "/assets/a b.js", "text/javascript"},
      {"/%61ssets/index-abc.css", "/assets/index-abc.css", "text/css"},
      // Whatever names no entry gets the shell, never "not found".
      {"/missing.png", "/index.html", "text/html"},
      {"/assets/", "/index.html", "text/html"},
      {"/broken.js", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto served = serve_asset(table_.table(), c.request);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->content_type, c.type);
  }
}

TEST_F(ServeAsset, ServesTheDecodedContent) {
  auto shell = serve_asset(table_.table(), "/");
  ASSERT_TRUE(shell);
  EXPECT_EQ(text_of(shell->body), "<!doctype html>shell");
  auto js = serve_asset(table_.table(), "/assets/index-abc.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(text_of(js->body), "console.log('script')");
}

// Without a /index.html entry there is nothing to fall back to, so a missing path yields no value
// while an existing one is still served.
TEST(ServeAssetWithoutShell, AnswersNothingForAMissingPath) {
  AssetTable t;
  t.add("/assets/x.js", "x");
  EXPECT_FALSE(serve_asset(t.table(), "/nothing").has_value());
  EXPECT_TRUE(serve_asset(t.table(), "/assets/x.js").has_value());
}

TEST(PercentDecode, DecodesEscapesAndKeepsMalformedOnes) {
  // A '%' that is not followed by two hex digits stays as it is; in "%%41" the first '%' is kept
  // and "%41" becomes 'A'; escaped UTF-8 bytes come back as the bytes of that text.
  const std::pair<const char*, const char*> cases[] = {
      {"/a%20b", "/a b"},   {"%2Fx%2f", "/x/"}, {"%41%42", "AB"},  {"%zz", "%zz"},
      {"%4", "%4"},         {"abc%", "abc%"},   {"%%41", "%A"},    {"plain", "plain"},
      {"%D0%B7%D0%B2", "зв"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(Brotli, RoundTripsTextBinaryAndEmptyInput) {
  // The fixed seed gives the same 100000 random bytes on every run; the four inputs are empty, a
  // single byte, repetitive markup and incompressible data.
  std::mt19937 rng(7);
  std::string binary(100000, '\0');
  for (char& c : binary) c = static_cast<char>(rng());
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "<div class=\"sound-tile\">" + std::to_string(i) + "</div>";
  for (const std::string& input : {std::string(), std::string("x"), text, binary}) {
    auto out = brotli_decompress(brotli_encode(input));
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(text_of(out.value()), input);
  }
}

// Half of a valid stream, a valid stream with one byte appended, arbitrary bytes and an empty
// input must each fail to decode.
TEST(Brotli, RejectsTruncatedCorruptAndTrailingData) {
  auto good = brotli_encode(std::string(20000, 'a') + "tail");
  auto truncated = std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2);
  auto trailing = good;
  trailing.push_back(0x00);
  const std::vector<uint8_t> corrupt = {0xff, 0xff, 0xff, 0xff};
  for (const auto& bad : {truncated, trailing, corrupt}) {
    auto out = brotli_decompress(bad);
    EXPECT_FALSE(out.ok());
  }
  EXPECT_FALSE(brotli_decompress({}).ok());
}

}  // namespace
}  // namespace brimtala::framework
