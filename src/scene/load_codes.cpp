/*
 * Turns the scene load step's result codes into text for messages. The switch in describe holds
 * the wording, and the stream operator puts the number in front of it, so a printed code can be
 * both looked up and read.
 */
#include "scene/load_codes.h"

#include <ostream>

namespace qm {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// code added without a text. The views refer to string literals and stay valid for the whole run.
std::string_view describe(LoadCode code) {
  switch (code) {
    using enum LoadCode;
    case success: return "success";
    case no_indices: return "the primitive has no indices accessor";
    case bad_indices: return "the indices are not a SCALAR of unsigned short or unsigned int with a buffer view";
    case buffer_not_uri: return "the data is neither in a file nor embedded";
    case buffer_open_failed: return "a buffer file does not open";
    case buffer_read_failed: return "reading a buffer file failed";
    case image_open_failed: return "the image file does not open";
    case image_read_failed: return "reading the image file failed";
    case image_decode_failed: return "FreeImage cannot decode the image";
    case image_type_unsupported: return "the decoded image type is not supported";
    case image_file_type_unknown: return "the image file type is not recognised";
    case image_file_type_unreadable: return "FreeImage cannot read this image file type";
    case image_uri_offset: return "the image URI carries a file byte offset";
    case image_uri_not_local: return "the image URI is not a local file path";
    case no_position: return "no POSITION attribute";
    case bad_position: return "POSITION is not a float VEC3";
    case no_texcoord: return "no TEXCOORD_0 attribute";
    case bad_texcoord: return "TEXCOORD_0 is not a float VEC2";
    case no_normal: return "no NORMAL attribute";
    case bad_normal: return "NORMAL is not a float VEC3";
    case no_tangent: return "no TANGENT attribute";
    case bad_tangent: return "TANGENT is not a float VEC4";
    case data_out_of_bounds: return "the data runs past its buffer view or buffer";
    case unequal_attribute_counts: return "the vertex attributes have different element counts";
    case index_out_of_range: return "an index is not below the vertex count";
    case sparse_indices_invalid: return "the indices of a sparse accessor do not increase or reach past its count";
    case image_too_large: return "the image is empty or larger than the device supports";
    case image_ktx2: return "KTX2 images are not supported";
    case image_no_device_format: return "the device cannot sample any format of this image's kind";
    case primitive_mode_unsupported:
      return "the primitive mode is not supported (only triangles, triangle strips and triangle fans are drawn)";
    case zero_fill_too_large:
      return "an accessor without a buffer view has more elements than are filled with zeros";
  }
  // Reached only for a value that is no enumerator, such as 31 cast to LoadCode.
  return "unknown error";
}

std::ostream& operator<<(std::ostream& out, LoadCode code) {
  // The cast to int is needed: a scoped enum does not convert by itself, and streaming the code as
  // it is would call this operator again without end. bad_normal prints as "19 (NORMAL is not a
  // float VEC3)".
  return out << int(code) << " (" << describe(code) << ")";
}

}  // namespace qm
