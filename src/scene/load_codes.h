#pragma once
// Result codes of the scene load step (read_accessor, SceneLoader::
// load_primitive, SceneLoader::load_texture). 0 is success.
#include <string_view>

namespace qm::load_code {

inline constexpr int success = 0;
inline constexpr int no_indices = 1;          // the primitive has no indices accessor
inline constexpr int bad_indices = 2;         // indices not a SCALAR of u16/u32, or no buffer view
inline constexpr int buffer_not_uri = 3;      // buffer (or image) data neither a URI nor embedded bytes
inline constexpr int buffer_open_failed = 4;  // the buffer file does not open
inline constexpr int buffer_read_failed = 5;  // reading the buffer file fails
inline constexpr int image_open_failed = 6;   // the image file does not open
inline constexpr int image_read_failed = 7;   // reading the image file fails
inline constexpr int image_decode_failed = 8;   // FreeImage cannot decode the bytes
inline constexpr int image_type_unsupported = 9;  // decoded FreeImage image type not supported
inline constexpr int image_file_type_unknown = 10;  // file type known neither from bytes nor name
inline constexpr int image_file_type_unreadable = 11;  // FreeImage cannot read that file type
inline constexpr int image_uri_offset = 12;     // the image's URI carries a file byte offset
inline constexpr int image_uri_not_local = 13;  // the image's URI is not a local file path
inline constexpr int no_position = 14;
inline constexpr int bad_position = 15;  // not a float VEC3
inline constexpr int no_texcoord = 16;
inline constexpr int bad_texcoord = 17;  // not a float VEC2
inline constexpr int no_normal = 18;
inline constexpr int bad_normal = 19;  // not a float VEC3
inline constexpr int no_tangent = 20;
inline constexpr int bad_tangent = 21;  // not a float VEC4
// The accessor's elements (or an image's buffer view) run past the buffer
// view or the buffer, or its byte stride is smaller than one element.
// Checked before anything is read.
inline constexpr int data_out_of_bounds = 22;
inline constexpr int unequal_attribute_counts = 23;  // POSITION, TEXCOORD_0, TANGENT, NORMAL differ
inline constexpr int index_out_of_range = 24;        // an index not below the vertex count
inline constexpr int sparse_accessor = 25;           // sparse accessors are not supported
// Zero width or height, a side above the device's maxImageDimension2D, or
// a pixel byte size that does not fit; checked before any allocation.
inline constexpr int image_too_large = 26;
inline constexpr int image_ktx2 = 27;  // KTX2 images are not supported
// No format of the image's kind supports sampling (and transfers) here.
inline constexpr int image_no_device_format = 28;

// A short English description of a code, for error messages.
std::string_view describe(int code);

}  // namespace qm::load_code
