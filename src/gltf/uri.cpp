/*
 * Works on URI text: tells data URIs, local paths and remote references apart, and converts
 * between URI text, bytes and file system paths. Uri stores its text unchanged and classifies it
 * again on each query, with scheme_length as the common first step. Data URIs are split at the
 * comma and go through either the base64 or the percent decoder. Malformed base64 yields an empty
 * optional, while malformed percent escapes are kept as literal text.
 */
#include <array>
#include <cstdint>
#include <utility>

#include "gltf/gltf.h"
#include "gltf/uri_text.h"

namespace qm::gltf {
namespace {

// ASCII only and independent of the locale, as URI syntax requires.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only; bytes of multi-byte UTF-8 characters must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// Length of the URI scheme (the part before ':'), 0 when there is none.
size_t scheme_length(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return 0;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return i;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// "C:/dir" or "C:\dir": a drive letter, not a one-letter scheme.
bool is_drive_path(std::string_view text) {
  return text.size() >= 2 && is_alpha(text[0]) && text[1] == ':' &&
         (text.size() == 2 || text[2] == '/' || text[2] == '\\');
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Built at compile time. Characters outside the alphabet, '=' and white space included, hold -1,
// which the decoder detects by its sign.
constexpr std::array<int8_t, 256> base64_table = [] {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}();

// The cast matters where char is signed: a byte above 127 would otherwise become a negative index.
int8_t base64_value(char c) { return base64_table[static_cast<unsigned char>(c)]; }

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist, otherwise the '%' is copied literally, as in "100%" or "%zz". Output
    // is not scanned again, so "%2541" gives "%41" and not "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  // '/' and ':' are not in the list, so this suits a single path segment: "a:b.glb" becomes
  // "a%3Ab.glb" and can't be mistaken for a scheme.
  constexpr std::string_view kept = "-._~!$&'()*+,;=@";
  constexpr std::string_view hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (is_alpha(c) || is_digit(c) || kept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      // Unsigned, so that the shift and mask give indices from 0 to 15 for bytes above 127 too.
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 15]);
    }
  }
  return out;
}

std::optional<std::vector<std::byte>> decode_base64(std::string_view text) {
  // Padding is optional, but is stripped only from text whose full length is a multiple of 4. An
  // '=' left anywhere else fails the table lookup.
  if (text.size() % 4 == 0 && !text.empty() && text.back() == '=') {
    text.remove_suffix(1);
    if (text.back() == '=') text.remove_suffix(1);
  }
  // A single leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::byte> out;
  out.reserve(text.size() / 4 * 3 + 2);
  size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    const int a = base64_value(text[i]), b = base64_value(text[i + 1]);
    const int c = base64_value(text[i + 2]), d = base64_value(text[i + 3]);
    // One -1 among the four makes the combined value negative, so a single test covers them all.
    if ((a | b | c | d) < 0) return std::nullopt;
    // "TWFu" has the values 19, 22, 5 and 46, which join to 0x4D616E, the bytes of "Man".
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    out.push_back(std::byte(v >> 16));
    out.push_back(std::byte((v >> 8) & 0xff));
    out.push_back(std::byte(v & 0xff));
  }
  const size_t rest = text.size() - i;  // 0, 2 or 3
  if (rest >= 2) {
    const int a = base64_value(text[i]), b = base64_value(text[i + 1]);
    const int c = rest == 3 ? base64_value(text[i + 2]) : 0;
    if ((a | b | c) < 0) return std::nullopt;
    // Two characters carry 12 bits and give one byte, three carry 18 and give two; the spare low
    // bits are dropped. "QQ" gives 0x410000, hence the byte 0x41.
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6);
    out.push_back(std::byte(v >> 16));
    if (rest == 3) out.push_back(std::byte((v >> 8) & 0xff));
  }
  return out;
}

std::optional<DataUri> decode_data_uri(std::string_view uri) {
  if (!istarts_with(uri, "data:")) return std::nullopt;
  const std::string_view rest = uri.substr(5);
  // The first comma ends the header; later ones belong to the payload.
  const size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view header = rest.substr(0, comma);
  const std::string_view payload = rest.substr(comma + 1);
  constexpr std::string_view base64_suffix = ";base64";
  const bool base64 =
      header.size() >= base64_suffix.size() &&
      iequals(header.substr(header.size() - base64_suffix.size()), base64_suffix);
  DataUri result;
  // Parameters such as a charset are cut off at the first ';'. Without one, find returns npos and
  // substr takes the whole header.
  result.mime_type = mime_type_from_string(header.substr(0, header.find(';')));
  if (base64) {
    auto bytes = decode_base64(payload);
    if (!bytes) return std::nullopt;
    result.bytes = std::move(*bytes);
  } else {
    const std::string decoded = percent_decode(payload);
    const auto* first = reinterpret_cast<const std::byte*>(decoded.data());
    // Copied by size, so zero bytes in the payload survive.
    result.bytes.assign(first, first + decoded.size());
  }
  return result;
}

MimeType mime_type_from_string(std::string_view text) {
  struct Name {
    std::string_view text;
    MimeType type;
  };
  constexpr std::array<Name, 7> names{{
      {"image/jpeg", MimeType::jpeg},
      {"image/png", MimeType::png},
      {"image/ktx2", MimeType::ktx2},
      {"image/vnd-ms.dds", MimeType::dds},
      {"image/webp", MimeType::webp},
      {"application/gltf-buffer", MimeType::gltf_buffer},
      {"application/octet-stream", MimeType::octet_stream},
  }};
  // Expects the bare type: text with parameters matches no entry and gives none.
  for (const Name& name : names) {
    if (iequals(text, name.text)) return name.type;
  }
  return MimeType::none;
}

Uri::Uri(std::string text) : text_(std::move(text)) {}

bool Uri::is_data() const {
  return scheme_length(text_) == 4 && istarts_with(text_, "data:");
}

bool Uri::is_local_path() const {
  const std::string_view text = text_;
  // Has to come first: "//host/x" has no scheme and would pass the next test as a relative path.
  if (text.starts_with("//")) return false;  // network-path reference: "//host/..."
  const size_t scheme = scheme_length(text);
  if (scheme == 0 || is_drive_path(text)) return true;
  if (scheme != 4 || !istarts_with(text, "file:")) return false;
  const std::string_view rest = text.substr(5);
  if (!rest.starts_with("//")) return true;  // "file:relative/path", "file:/abs"
  const std::string_view authority = rest.substr(2, rest.find('/', 2) - 2);
  return authority.empty() || iequals(authority, "localhost");
}

// Doesn't test whether the URI is local; callers should ask is_local_path first.
std::filesystem::path Uri::fspath() const {
  std::string_view text = text_;
  if (scheme_length(text) == 4 && istarts_with(text, "file:")) {
    text.remove_prefix(5);
    if (text.starts_with("//")) {  // drop the authority, keep the absolute path
      const size_t slash = text.find('/', 2);
      text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash);
    }
  }
  // Decoded after the authority is removed, so an escaped "%2F" can't shift the split.
  const std::string decoded = percent_decode(text);
  // The u8string makes path read the bytes as UTF-8 instead of the platform's narrow encoding,
  // which matters on Windows.
  return std::filesystem::path(std::u8string(decoded.begin(), decoded.end()));
}

}  // namespace qm::gltf
