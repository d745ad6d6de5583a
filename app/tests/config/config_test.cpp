/*
 * Checks the application configuration that generate_context builds from the embedded assets
 * against the values the program expects: product identity, the single main window, build inputs,
 * the one capability and its permission answers, the default window icon's pixels, and the
 * embedded page with its script hashes. Each test gets an AppConfig made from embedded_assets(),
 * and a second call with true shows what the automation switch changes. Permission rows go through
 * framework::check_permission and asset lookups through framework::serve_asset, so those two
 * answers are exercised here too.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <openssl/evp.h>
#include <openssl/sha.h>
#endif

#include <algorithm>
#include <regex>
#include <set>
#include <string>

#include "platform/framework/acl.h"
#include "platform/framework/assets.h"

namespace brimtala::config {
namespace {

using framework::AppConfig;

class Context : public ::testing::Test {
 protected:
  // gtest constructs a new fixture object for each TEST_F, so every test starts from a freshly
  // generated context.
  AppConfig c = generate_context(embedded_assets());
};

TEST_F(Context, Identity) {
  EXPECT_EQ(c.product_name, "Brimtala");
  EXPECT_EQ(c.version, "1.0.0");
  EXPECT_EQ(c.identifier, "studio.olvren.brimtala");
  EXPECT_EQ(c.package.name, "Brimtala");
  EXPECT_EQ(c.package.major, 1u);
  EXPECT_EQ(c.package.minor, 0u);
  EXPECT_EQ(c.package.patch, 0u);
  EXPECT_EQ(c.package.authors, "");
  EXPECT_EQ(c.package.description, "Brimtala — soundboard by Olvren Studio");
  EXPECT_EQ(c.package.crate_name, "brimtala");
  EXPECT_FALSE(c.security.csp.has_value());
  EXPECT_FALSE(c.security.use_https_scheme);
  EXPECT_FALSE(c.allow_automation);
  EXPECT_TRUE(c.single_instance);
  // Passing true turns on automation and turns off the single-instance rule.
  const auto automated = generate_context(embedded_assets(), true);
  EXPECT_TRUE(automated.allow_automation);
  EXPECT_FALSE(automated.single_instance);
}

TEST_F(Context, TheOneWindow) {
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Brimtala — by Olvren Studio");
  EXPECT_EQ(w.width, 760);
  EXPECT_EQ(w.height, 560);
  EXPECT_EQ(w.min_width, 600);
  EXPECT_EQ(w.min_height, 440);
  // Each of these reads as false, so no maximum size and no fixed position are set.
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
  EXPECT_TRUE(w.center);
  EXPECT_TRUE(w.create);
  // The defaults the program relies on.
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations &&
              w.visible && w.focus && w.focusable && w.shadow && w.drag_drop_enabled);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top ||
               w.always_on_bottom || w.content_protected || w.skip_taskbar ||
               w.use_https_scheme || w.incognito);
}

TEST_F(Context, BuildInputs) {
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  EXPECT_NE(c.build.dev_url.find(":1420"), std::string::npos);
  EXPECT_EQ(c.build.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                     "icons/128x128@2x.png", "icons/icon.ico"}));
}

TEST_F(Context, TheCapabilityGrantsWhatThePageAndPluginsUseAndNothingThatChangesTheWindow) {
  ASSERT_EQ(c.capabilities.size(), 1u);
  const auto& cap = c.capabilities[0];
  EXPECT_EQ(cap.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(cap.local);
  // Copying into a set drops duplicates, so equal sizes mean no permission is listed twice; the
  // set also serves the lookups below.
  std::set<std::string> granted(cap.permissions.begin(), cap.permissions.end());
  EXPECT_EQ(granted.size(), cap.permissions.size()) << "a permission is listed twice";

  // Every command the page and plugins call must be among the grants; a missing one is named in
  // the failure message.
  for (const char* op : {"plugin:store|load", "plugin:store|get_store", "plugin:store|get",
                         "plugin:store|set", "plugin:store|has", "plugin:store|delete",
                         "plugin:store|clear", "plugin:store|reset", "plugin:store|keys",
                         "plugin:store|values", "plugin:store|entries", "plugin:store|length",
                         "plugin:store|reload", "plugin:store|save", "plugin:dialog|open",
                         "plugin:dialog|save", "plugin:dialog|message", "plugin:opener|open_url",
                         "plugin:global-shortcut|register", "plugin:global-shortcut|unregister",
                         "plugin:global-shortcut|is_registered", "plugin:event|listen",
                         "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
                         "plugin:resources|close", "plugin:app|name", "plugin:app|version",
                         "plugin:app|identifier", "plugin:app|framework_version"})
    EXPECT_TRUE(granted.count(op)) << op;
  // The other direction: everything granted is a plugin command, and none belongs to the window or
  // webview groups.
  for (const auto& op : granted) {
    EXPECT_TRUE(op.starts_with("plugin:")) << op;
    EXPECT_FALSE(op.starts_with("plugin:window|") || op.starts_with("plugin:webview|")) << op;
  }
}

TEST_F(Context, CapabilityCheckRows) {
  struct Case {
    const char* name;
    const char* window;
    bool local;
    bool granted;
  };
  // Each refused row changes one input of the granted first row: a window command, the same store
  // command when not local, and a window named second.
  const Case cases[] = {
      {"plugin:store|load", "main", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:store|load", "main", false, false},
      {"plugin:store|load", "second", true, false},
  };
  for (const auto& k : cases) {
    // check_permission answers with nothing when allowed and with the refusal otherwise, so
    // !refused is the grant.
    auto refused = framework::check_permission(c.capabilities, k.name, k.window, k.local);
    EXPECT_EQ(!refused, k.granted) << k.name << " " << k.window << " " << k.local;
  }
  EXPECT_EQ(*framework::check_permission(c.capabilities, "plugin:window|set_title", "main", true),
            "Command plugin:window|set_title not allowed by ACL");
}

TEST_F(Context, DefaultWindowIconIsTheSmallDisc) {
  const auto& icon = c.default_window_icon;
  ASSERT_EQ(icon.width, 16u);
  ASSERT_EQ(icon.height, 16u);
  // 16 × 16 pixels × 4 bytes each = 1024.
  ASSERT_EQ(icon.rgba.size(), 1024u);
  // Pixel (x, y) starts at byte (y*16 + x)*4 and its alpha is the fourth byte; the centre (8, 8)
  // is byte (136)*4 + 3 = 547.
  auto alpha = [&](int x, int y) { return icon.rgba[(y * 16 + x) * 4 + 3]; };
  // Transparent corners, an opaque middle.
  for (auto [x, y] : {std::pair{0, 0}, {15, 0}, {0, 15}, {15, 15}}) EXPECT_LT(alpha(x, y), 16);
  EXPECT_EQ(alpha(8, 8), 255);
  // The rim of the disc is the dark violet (blue above red above green).
  const uint8_t* rim = &icon.rgba[(8 * 16 + 2) * 4];
  EXPECT_GT(rim[2], rim[0]);
  EXPECT_GT(rim[0], rim[1]);
  EXPECT_LT(rim[2], 100);
}

#ifndef _WIN32
// Base64 of a SHA-256 digest, the form of a script hash in a content security policy: 32 bytes
// become 44 characters, one '=' of padding included.
std::string sha256_base64(const std::vector<uint8_t>& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  // EVP_EncodeBlock also writes a terminating zero, so 45 of the 64 bytes are used; n counts the
  // characters without it.
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

#endif

TEST_F(Context, EmbeddedPageIsCompleteAndItsScriptHashesMatch) {
#ifdef _WIN32
  GTEST_SKIP() << "the page is served only by a page host, and Windows has none yet (no WebView2 "
                  "here, nor the Brotli decoder for the target)";
#else
  const auto& assets = c.assets;
  EXPECT_TRUE(assets.inline_hashes.empty());
  auto shell = framework::serve_asset(assets, "/");
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->key, "/index.html");
  EXPECT_EQ(shell->content_type, "text/html");

  // Every local file the shell names is in the table and decodes.
  std::string html(shell->body.begin(), shell->body.end());
  // Captures the path of every src or href attribute that points under /assets/; other references
  // are not checked.
  std::regex ref(R"re((?:src|href)="(/assets/[^"]+)")re");
  int refs = 0;
  for (std::sregex_iterator it(html.begin(), html.end(), ref), end; it != end; ++it) {
    std::string key = (*it)[1];
    ++refs;
    auto served = framework::serve_asset(assets, key);
    ASSERT_TRUE(served) << key;
    // A different key in the answer means the asked file was missing and the shell came back in
    // its place.
    EXPECT_EQ(served->key, key) << "fell back to the shell";
  }
  EXPECT_GT(refs, 0) << "the shell names no script";

  std::vector<std::string> expected;
  // The table is walked in its own order, so script_hashes must list the scripts in that order,
  // and only the .js entries.
  for (const auto& a : assets.assets) {
    EXPECT_TRUE(a.key.starts_with("/")) << a.key;
    if (!a.key.ends_with(".js")) continue;
    auto served = framework::serve_asset(assets, a.key);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->content_type, "text/javascript");
    expected.push_back("'sha256-" + sha256_base64(served->body) + "'");
  }
  EXPECT_EQ(assets.script_hashes, expected);
  // 8 characters for 'sha256- plus 44 for the hash plus the closing quote make 53.
  for (const auto& h : assets.script_hashes) EXPECT_EQ(h.size(), 53u) << h;
#endif
}

}  // namespace
}  // namespace brimtala::config
