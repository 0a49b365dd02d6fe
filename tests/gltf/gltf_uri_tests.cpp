/*
 * Runs tables of sample URIs, file names and base64 text through the glTF URI helpers and compares
 * the results with expected values. The tests cover telling local paths from other URIs,
 * converting between URIs and file system paths, decoding base64, and splitting data URIs into a
 * MIME type and bytes. They share no state, so each can run alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "gltf/gltf.h"
#include "gltf/uri_text.h"

namespace qm::gltf {
namespace {

TEST(GltfUri, TellsLocalPathsFromOtherUris) {
  struct Case {
    std::string text;
    bool local;
    bool data;
  };
  // A one-letter prefix such as C: counts as a drive, while the longer dir: counts as a scheme and
  // makes the URI non-local. A file URI with a host is local only if that host is localhost.
  const Case cases[] = {
      {"bark.png", true, false},
      {"textures/bark.png", true, false},
      {"../shared/bark%20moss.png", true, false},
      {"/abs/bark.png", true, false},
      {"C:/assets/bark.png", true, false},
      {"file:bark.png", true, false},
      {"file:///tmp/bark.png", true, false},
      {"FILE://localhost/tmp/bark.png", true, false},
      {"file://server/share/bark.png", false, false},
      {"https://example.com/bark.png", false, false},
      {"http://example.com/bark.png", false, false},
      {"//example.com/bark.png", false, false},
      {"data:image/png;base64,AAAA", false, true},
      {"DATA:,x", false, true},
      {"dir:name/bark.png", false, false},
      {"my image:1.png", true, false},  // a space cannot be part of a scheme
  };
  for (const Case& c : cases) {
    const Uri uri(c.text);
    EXPECT_EQ(uri.is_local_path(), c.local) << c.text;
    EXPECT_EQ(uri.is_data(), c.data) << c.text;
    EXPECT_EQ(uri.raw(), c.text);
  }
}

TEST(GltfUri, FsPathDecodesPercentEscapesAndStripsTheFileScheme) {
  struct Case {
    std::string text;
    std::string path;
  };
  // Escapes are decoded once, so 100%25.png gives 100%.png. A broken escape stays as written
  // instead of failing, and a plain + does not become a space.
  const Case cases[] = {
      {"bark.png", "bark.png"},
      {"my%20textures/bark%2Bmoss.png", "my textures/bark+moss.png"},
      {"caf%C3%A9/%e2%82%ac.png", "caf\xC3\xA9/\xE2\x82\xAC.png"},
      {"100%25.png", "100%.png"},
      {"bad%2.png", "bad%2.png"},
      {"bad%zz.png", "bad%zz.png"},
      {"tail%", "tail%"},
      {"a+b.png", "a+b.png"},
      {"file:relative/bark.png", "relative/bark.png"},
      {"file:///tmp/my%20bark.png", "/tmp/my bark.png"},
      {"file://localhost/tmp/bark.png", "/tmp/bark.png"},
  };
  for (const Case& c : cases) {
    // The expected bytes are UTF-8; std::u8string makes the path read them as such, where a plain
    // std::string would be taken in the platform's narrow encoding.
    EXPECT_EQ(Uri(c.text).fspath(), std::filesystem::path(std::u8string(c.path.begin(), c.path.end()))) << c.text;
  }
}

TEST(GltfUri, PercentEncodingRoundTripsFileNames) {
  for (const std::string name : {"scene.glb", "forest scene.glb", "100%.glb", "c:drive.glb", "a#b?.glb"}) {
    const std::string encoded = percent_encode(name);
    EXPECT_EQ(encoded.find_first_of(" :#?"), std::string::npos) << encoded;
    const Uri uri(encoded);
    EXPECT_TRUE(uri.is_local_path()) << encoded;
    EXPECT_EQ(uri.fspath(), std::filesystem::path(name)) << encoded;
  }
  // The round trip alone would also accept an encoder that escapes more than it must, so one exact
  // result is pinned.
  EXPECT_EQ(percent_encode("forest scene.glb"), "forest%20scene.glb");
}

TEST(GltfUri, DecodesBase64) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // Padding may be left out entirely but not in part: TQ== and TQ both give M, while TQ= fails. A
  // lone last character fails because its 6 bits cannot fill a byte.
  const Case cases[] = {
      {"", std::string()},
      {"TQ==", std::string("M")},
      {"TWE=", std::string("Ma")},
      {"TWFu", std::string("Man")},
      {"TWE", std::string("Ma")},
      {"TQ", std::string("M")},
      {"AP8A/w==", std::string("\x00\xff\x00\xff", 4)},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"T", std::nullopt},
      {"TWFuT", std::nullopt},
      {"TW=u", std::nullopt},
      {"TQ=", std::nullopt},
      {"TWF*", std::nullopt},
      {"TW Fu", std::nullopt},
      {"TWFu\n", std::nullopt},
      {"T-_u", std::nullopt},
      {"====", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_base64(c.text);
    // Stops the test on a mismatch, so *c.bytes below is read only when it holds a value.
    ASSERT_EQ(decoded.has_value(), c.bytes.has_value()) << c.text;
    if (decoded) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded->data()), decoded->size()), *c.bytes) << c.text;
    }
  }
}

TEST(GltfUri, ParsesDataUriHeaders) {
  const auto png = decode_data_uri("data:image/png;base64,iVBO");
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->mime_type, MimeType::png);
  EXPECT_EQ(png->bytes.size(), 3u);
  const auto with_parameter = decode_data_uri("data:application/octet-stream;name=x.bin;BASE64,AAAA");
  ASSERT_TRUE(with_parameter.has_value());
  EXPECT_EQ(with_parameter->mime_type, MimeType::octet_stream);
  EXPECT_EQ(with_parameter->bytes.size(), 3u);
  // Without the base64 marker the body is percent-decoded, so hi%21 becomes the 3 bytes of hi!.
  // The unlisted type gives none, yet decoding succeeds.
  const auto plain = decode_data_uri("data:text/plain,hi%21");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->mime_type, MimeType::none);
  EXPECT_EQ(plain->bytes.size(), 3u);
  EXPECT_FALSE(decode_data_uri("data:image/png;base64").has_value());
  EXPECT_FALSE(decode_data_uri("image/png;base64,AAAA").has_value());
  EXPECT_EQ(mime_type_from_string("IMAGE/JPEG"), MimeType::jpeg);
  EXPECT_EQ(mime_type_from_string("image/webp"), MimeType::webp);
  EXPECT_EQ(mime_type_from_string(""), MimeType::none);
}

}  // namespace
}  // namespace qm::gltf
