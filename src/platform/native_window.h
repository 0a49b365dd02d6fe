#pragma once
// The native window a Vulkan surface is made for. The fields are opaque to
// everything outside src/platform: on Linux `display` is the X11 Display*
// and `window` the X11 Window; on Windows `window` is the HWND.
#include <vulkan/vulkan.h>

#include <cstdint>

struct GLFWwindow;

namespace qm::platform {

struct NativeWindow {
  void* display = nullptr;
  uint64_t window = 0;
};

// The native handle of a GLFW window.
NativeWindow native_window(GLFWwindow* window);

// "VK_KHR_xlib_surface" on Linux, "VK_KHR_win32_surface" on Windows.
const char* surface_extension_name();

// Creates the surface with the platform's entry point, looked up with
// vkGetInstanceProcAddr. Returns the entry point's result, or
// VK_ERROR_EXTENSION_NOT_PRESENT when the instance does not offer it; the
// caller puts the result through the result check.
VkResult create_surface(VkInstance instance, const NativeWindow& window, VkSurfaceKHR* surface);

// The size of the window's client area in pixels, for surfaces whose
// current extent is left to the swapchain (0xFFFFFFFF).
VkExtent2D client_extent(const NativeWindow& window);

// Windows only: the dark title bar and the repaint of older versions. Does
// nothing elsewhere.
void style_window(GLFWwindow* window);

}  // namespace qm::platform
