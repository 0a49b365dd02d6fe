/*
 * Turns a GLFW window into the native handles Vulkan needs, with one implementation for Win32 and
 * one for Xlib, picked at compile time. native_window packs the handles into a NativeWindow;
 * create_surface and client_extent cast them back to the platform's types, so a NativeWindow has
 * to come from the same platform branch. The instance passed to create_surface must have been
 * created with the extension that surface_extension_name returns. style_window works on the GLFW
 * window directly and keeps no state.
 */
#include "platform/native_window.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#ifdef _WIN32
// MinGW's C++ library defines NOMINMAX already; windows.h may have come in
// through the Vulkan header when VK_USE_PLATFORM_WIN32_KHR is set.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <dwmapi.h>
#include <vulkan/vulkan_win32.h>
#define GLFW_EXPOSE_NATIVE_WIN32
#include <GLFW/glfw3native.h>
#else
#include <X11/Xlib.h>
#include <vulkan/vulkan_xlib.h>
// GLFW_EXPOSE_NATIVE_X11 makes glfw3native.h include the XRandR headers,
// which this build does not need; these are its two X11 declarations.
extern "C" Display* glfwGetX11Display(void);
extern "C" ::Window glfwGetX11Window(GLFWwindow* window);
#endif

namespace qm::platform {

#ifdef _WIN32

NativeWindow native_window(GLFWwindow* window) {
  // The display stays null: a Win32 surface is described by the module and window handles alone.
  return NativeWindow{nullptr, reinterpret_cast<uint64_t>(glfwGetWin32Window(window))};
}

const char* surface_extension_name() { return VK_KHR_WIN32_SURFACE_EXTENSION_NAME; }

VkResult create_surface(VkInstance instance, const NativeWindow& window, VkSurfaceKHR* surface) {
  // Surface creation belongs to an instance extension, so its address is asked of the instance and
  // is null when that extension was not enabled.
  const auto create = reinterpret_cast<PFN_vkCreateWin32SurfaceKHR>(
      vkGetInstanceProcAddr(instance, "vkCreateWin32SurfaceKHR"));
  if (!create) return VK_ERROR_EXTENSION_NOT_PRESENT;
  VkWin32SurfaceCreateInfoKHR info{VK_STRUCTURE_TYPE_WIN32_SURFACE_CREATE_INFO_KHR};
  info.hinstance = GetModuleHandleA(nullptr);
  info.hwnd = reinterpret_cast<HWND>(window.window);
  return create(instance, &info, nullptr, surface);
}

VkExtent2D client_extent(const NativeWindow& window) {
  RECT rect{};
  // Client coordinates start at 0, 0, so right and bottom are the width and height. A minimised
  // window gives 0 by 0.
  GetClientRect(reinterpret_cast<HWND>(window.window), &rect);
  return VkExtent2D{uint32_t(rect.right - rect.left), uint32_t(rect.bottom - rect.top)};
}

namespace {

// Windows 11 starts at build 22000; earlier versions only repaint the title
// bar in the dark colour after an activation change.
bool needs_title_bar_repaint() {
  using RtlGetVersionFn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
  RTL_OSVERSIONINFOW version{};
  // RtlGetVersion expects the structure size to be filled in before the call.
  version.dwOSVersionInfoSize = sizeof(version);
  HMODULE ntdll = LoadLibraryA("ntdll.dll");
  if (ntdll) {
    // Through void (*)(), the one function type every other converts from
    // without a cast-function-type warning.
    const auto get_version = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlGetVersion")));
    // If the library or the function is not found, version stays zeroed; major version 0 is below
    // 10, so the answer falls back to repainting.
    if (get_version) get_version(&version);
    FreeLibrary(ntdll);
  }
  // Build 19045 of version 10 gives true, build 22000 gives false.
  return version.dwMajorVersion < 10 || version.dwBuildNumber <= 21999;
}

}  // namespace

void style_window(GLFWwindow* window) {
  HWND hwnd = glfwGetWin32Window(window);
  const BOOL dark = TRUE;
  // The result is ignored: a system that refuses the attribute keeps its usual title bar.
  DwmSetWindowAttribute(hwnd, 20, &dark, sizeof(dark));
  if (!needs_title_bar_repaint()) return;
  // Draws the title bar as inactive and then as active. The order matters, since the last message
  // decides the look that stays.
  MSG message{};
  message.hwnd = hwnd;
  message.message = WM_NCACTIVATE;
  message.wParam = FALSE;
  TranslateMessage(&message);
  DispatchMessageA(&message);
  message.wParam = TRUE;
  TranslateMessage(&message);
  DispatchMessageA(&message);
}

#else

NativeWindow native_window(GLFWwindow* window) {
  // An X11 window is an integer ID, not a pointer, so it is widened by value.
  return NativeWindow{glfwGetX11Display(), uint64_t(glfwGetX11Window(window))};
}

const char* surface_extension_name() { return VK_KHR_XLIB_SURFACE_EXTENSION_NAME; }

VkResult create_surface(VkInstance instance, const NativeWindow& window, VkSurfaceKHR* surface) {
  const auto create = reinterpret_cast<PFN_vkCreateXlibSurfaceKHR>(
      vkGetInstanceProcAddr(instance, "vkCreateXlibSurfaceKHR"));
  if (!create) return VK_ERROR_EXTENSION_NOT_PRESENT;
  VkXlibSurfaceCreateInfoKHR info{VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR};
  info.dpy = static_cast<Display*>(window.display);
  info.window = ::Window(window.window);
  return create(instance, &info, nullptr, surface);
}

VkExtent2D client_extent(const NativeWindow& window) {
  XWindowAttributes attributes{};
  // Xlib returns zero on failure, which is reported as an empty extent.
  if (!XGetWindowAttributes(static_cast<Display*>(window.display), ::Window(window.window),
                            &attributes)) {
    return VkExtent2D{0, 0};
  }
  return VkExtent2D{uint32_t(attributes.width), uint32_t(attributes.height)};
}

void style_window(GLFWwindow*) {}

#endif

}  // namespace qm::platform
