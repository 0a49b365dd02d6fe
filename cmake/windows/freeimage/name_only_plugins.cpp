// The plugins of the formats whose decoders this build leaves out. Each
// registers its format's name and nothing else (no signature check, no load
// or save), so the formats after it in FREE_IMAGE_FORMAT keep their numbers
// and a file of such a format is reported as of no known type.
#include "FreeImage.h"
#include "Plugin.h"

#define QM_NAME_ONLY_PLUGIN(init, name)                                 \
  static const char* DLL_CALLCONV init##_format() { return name; }      \
  void DLL_CALLCONV init(Plugin* plugin, int) { plugin->format_proc = init##_format; }

QM_NAME_ONLY_PLUGIN(InitTIFF, "TIFF")
QM_NAME_ONLY_PLUGIN(InitEXR, "EXR")
QM_NAME_ONLY_PLUGIN(InitJ2K, "J2K")
QM_NAME_ONLY_PLUGIN(InitJP2, "JP2")
QM_NAME_ONLY_PLUGIN(InitRAW, "RAW")
QM_NAME_ONLY_PLUGIN(InitWEBP, "WebP")
QM_NAME_ONLY_PLUGIN(InitJXR, "JPEG-XR")
