#pragma once
// Text helpers behind Uri and the parser: percent coding, base64 data URIs
// and MIME type names.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gltf/gltf.h"

namespace qm::gltf {

// %XX sequences become their byte; a '%' not followed by two hex digits stays.
std::string percent_decode(std::string_view text);
// Escapes every byte outside the unreserved and sub-delimiter characters
// (and ':'), so that the result reads back as the same relative path.
std::string percent_encode(std::string_view text);

// Standard base64 alphabet; '=' padding optional; nothing else allowed.
std::optional<std::vector<std::byte>> decode_base64(std::string_view text);

struct DataUri {
  MimeType mime_type = MimeType::none;
  std::vector<std::byte> bytes;
};
// "data:[<media type>][;parameters][;base64],<data>"; the data is base64 or
// percent-encoded. Null when the text is not a well-formed data URI.
std::optional<DataUri> decode_data_uri(std::string_view uri);

// "image/png" and the other MIME names glTF uses; none for anything else.
MimeType mime_type_from_string(std::string_view text);

}  // namespace qm::gltf
