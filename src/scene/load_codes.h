#pragma once
// Result codes of the scene load step (read_accessor, SceneLoader::
// load_primitive, SceneLoader::load_texture). success is 0; the values are
// fixed (they are the numbers the load step has always reported).
#include <iosfwd>
#include <string_view>

namespace qm {

enum class LoadCode : int {
  success = 0,
  no_indices = 1,          // the primitive has no indices accessor
  bad_indices = 2,         // indices not a SCALAR of u16/u32, or no buffer view
  buffer_not_uri = 3,      // buffer (or image) data neither a URI nor embedded bytes
  buffer_open_failed = 4,  // the buffer file does not open
  buffer_read_failed = 5,  // reading the buffer file fails
  image_open_failed = 6,   // the image file does not open
  image_read_failed = 7,   // reading the image file fails
  image_decode_failed = 8,         // FreeImage cannot decode the bytes
  image_type_unsupported = 9,      // decoded FreeImage image type not supported
  image_file_type_unknown = 10,    // file type known neither from bytes nor name
  image_file_type_unreadable = 11, // FreeImage cannot read that file type
  image_uri_offset = 12,     // the image's URI carries a file byte offset
  image_uri_not_local = 13,  // the image's URI is not a local file path
  no_position = 14,
  bad_position = 15,  // not a float VEC3
  no_texcoord = 16,
  bad_texcoord = 17,  // not a float VEC2
  no_normal = 18,
  bad_normal = 19,  // not a float VEC3
  no_tangent = 20,
  bad_tangent = 21,  // not a float VEC4
  // The accessor's elements (or an image's buffer view) run past the buffer
  // view or the buffer, or its byte stride is smaller than one element.
  // Checked before anything is read.
  data_out_of_bounds = 22,
  unequal_attribute_counts = 23,  // POSITION, TEXCOORD_0, TANGENT, NORMAL differ
  index_out_of_range = 24,        // an index not below the vertex count
  // A sparse accessor's indices do not increase or reach past its count.
  sparse_indices_invalid = 25,
  // Zero width or height, a side above the device's maxImageDimension2D, or
  // a pixel byte size that does not fit; checked before any allocation.
  image_too_large = 26,
  image_ktx2 = 27,  // KTX2 images are not supported
  // No format of the image's kind supports sampling (and transfers) here.
  image_no_device_format = 28,
  // Points or lines: the renderer draws triangles only (strips and fans are
  // turned into lists).
  primitive_mode_unsupported = 29,
  // An accessor without a buffer view of more than MAX_ZERO_FILLED_ELEMENTS
  // elements (accessor.h).
  zero_fill_too_large = 30,
};

// A short English description of a code, for error messages.
std::string_view describe(LoadCode code);
// The number and its description, for test output.
std::ostream& operator<<(std::ostream& out, LoadCode code);

}  // namespace qm
