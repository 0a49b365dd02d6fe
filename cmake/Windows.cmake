# The Windows build, cross-compiled with the MinGW-w64 toolchain
# (scripts/windows-build.sh configures it). Its libraries are the static
# ones that scripts/windows-deps.sh builds into QM_WINDOWS_PREFIX, with the
# import library of vulkan-1.dll there; the executables link statically, so
# that only Windows' own DLLs and vulkan-1.dll remain to be found at run time.
if(NOT QM_WINDOWS_PREFIX)
  message(FATAL_ERROR "The Windows build needs QM_WINDOWS_PREFIX, the libraries built for it (scripts/windows-build.sh sets it)")
endif()

add_link_options(-static)
# Every file sees the Win32 part of the Vulkan header, and windows.h with it,
# as in any Windows program that creates a Win32 surface.
add_compile_definitions(VK_USE_PLATFORM_WIN32_KHR)

# GLFW under the name the Linux build's pkg-config module gives it.
find_package(glfw3 REQUIRED CONFIG)
add_library(PkgConfig::GLFW3 INTERFACE IMPORTED)
target_link_libraries(PkgConfig::GLFW3 INTERFACE glfw)

# The static FreeImage brings its image libraries along, and its declarations
# must know it is not a DLL.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
set_target_properties(FreeImage::FreeImage PROPERTIES
  INTERFACE_COMPILE_DEFINITIONS FREEIMAGE_LIB
  INTERFACE_LINK_LIBRARIES "PNG::PNG;JPEG::JPEG;ZLIB::ZLIB")
