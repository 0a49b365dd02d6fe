// The Windows build's bench under Wine, whose Vulkan (winevulkan) forwards
// to this machine's lavapipe: it renders the same forest frame as this
// build's bench, under the validation layer, and Wine's own debug channels
// show the Win32 code of the window and the surface at work: the relay
// channel logs the calls into Windows' DLLs, the message channel the
// messages a window receives, the vulkan channel winevulkan's calls.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench_runner.h"

namespace qm_test {
namespace {

// The Windows form of a path (Wine's drive Z: is the root directory).
std::string windows_path(const std::filesystem::path& path) {
  std::string text = "Z:" + std::filesystem::absolute(path).string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

// The last part of a long output, for failure messages.
std::string tail(const std::string& text, size_t size = 6000) {
  return text.size() <= size ? text : "...\n" + text.substr(text.size() - size);
}

// The program's own lines of a Wine run's output, without Wine's traces
// (which start with a thread number and a colon).
std::string program_output(const std::string& output) {
  static const std::regex trace("^[0-9a-f]{4}:");
  std::istringstream lines(output);
  std::string own;
  for (std::string line; std::getline(lines, line);) {
    if (!std::regex_search(line, trace)) own += line + "\n";
  }
  return tail(own);
}

// What the traces show: the calls of the window's styling (relay), only the
// one message the repaint sends (message), and the prefix presents itself as
// Windows 10, whose title bar needs the repaint.
constexpr const char* TRACE_SETTINGS = R"(REGEDIT4

[HKEY_CURRENT_USER\Software\Wine]
"Version"="win10"

[HKEY_CURRENT_USER\Software\Wine\Debug]
"RelayInclude"="dwmapi.DwmSetWindowAttribute;ntdll.RtlGetVersion;kernel32.LoadLibraryA;kernelbase.LoadLibraryA;kernel32.GetProcAddress;kernelbase.GetProcAddress;kernel32.FreeLibrary;kernelbase.FreeLibrary;user32.TranslateMessage;user32.DispatchMessageA"
"SpyInclude"="WM_NCACTIVATE"
)";

struct Runs {
  std::string error;  // why the runs could not be made
  BenchRun linux_run;
  BenchRun wine_run;
  std::filesystem::path linux_capture;
  std::filesystem::path wine_capture;
};

std::vector<std::string> bench_arguments(const std::string& capture) {
  return {"--width", "320", "--height", "180", "--frames", "4", "--camera", "path:20", "--capture", capture};
}

Runs run_both() {
  Runs runs;
  for (const char* file : {QM_WINE, QM_WINDOWS_BENCH}) {
    if (!std::filesystem::exists(file)) {
      runs.error = std::string(file) + " is missing (scripts/windows-build.sh builds the Windows bench)";
      return runs;
    }
  }
  const std::map<std::string, std::string> wine_environment = {
      {"WINEPREFIX", QM_WINE_PREFIX}, {"WINEDEBUG", "-all,err+all,+relay,+message,+vulkan"}};
  const auto directory = test_directory("wine_bench");
  {
    std::ofstream(directory / "trace.reg") << TRACE_SETTINGS;
    const BenchRun settings = run_program(QM_WINE, "wine_settings", {"reg", "import", windows_path(directory / "trace.reg")},
                                          {}, {{"WINEPREFIX", QM_WINE_PREFIX}, {"WINEDEBUG", "-all"}});
    if (settings.exit_code != 0) {
      runs.error = "wine reg import failed:\n" + settings.output;
      return runs;
    }
  }
  runs.linux_capture = directory / "linux.png";
  runs.wine_capture = directory / "wine.png";
  runs.linux_run = run_bench("linux_bench", bench_arguments(runs.linux_capture.string()));
  std::vector<std::string> wine_arguments = {QM_WINDOWS_BENCH};
  for (const std::string& argument : bench_arguments(windows_path(runs.wine_capture))) {
    wine_arguments.push_back(argument);
  }
  runs.wine_run = run_program(QM_WINE, "wine_bench", wine_arguments, {}, wine_environment);
  return runs;
}

class WineBench : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    runs = new Runs(run_both());
    wine_lines = new std::vector<std::string>();
    std::istringstream output(runs->wine_run.output);
    for (std::string line; std::getline(output, line);) wine_lines->push_back(line);
  }
  static void TearDownTestSuite() {
    delete runs;
    delete wine_lines;
    runs = nullptr;
    wine_lines = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(runs->error, "");
    ASSERT_EQ(runs->wine_run.exit_code, 0) << program_output(runs->wine_run.output);
  }

  // The first pattern (from the first in the list on) that no line of the
  // Wine run's output matches after the line the previous pattern matched,
  // in the same Wine thread as the first; "" when every pattern matches.
  static std::string missing_in_order(const std::vector<std::string>& patterns) {
    size_t next = 0;
    std::string thread;
    for (const std::string& pattern : patterns) {
      const std::regex expression("^([0-9a-f]{4}):" + pattern);
      bool found = false;
      for (; next < wine_lines->size() && !found; ++next) {
        std::smatch match;
        found = std::regex_search((*wine_lines)[next], match, expression) && (thread.empty() || match[1] == thread);
        if (found) thread = match[1];
      }
      if (!found) return pattern;
    }
    return "";
  }

  // The lines of Wine's trace that name one of `words`, for failure messages.
  static std::string trace_excerpt(const std::vector<std::string>& words) {
    std::string excerpt;
    size_t count = 0;
    for (const std::string& line : *wine_lines) {
      for (const std::string& word : words) {
        if (line.find(word) != std::string::npos && count++ < 80) {
          excerpt += line + "\n";
          break;
        }
      }
    }
    return "Wine's trace, the lines naming those calls:\n" + excerpt;
  }

  static Runs* runs;
  static std::vector<std::string>* wine_lines;
};

Runs* WineBench::runs = nullptr;
std::vector<std::string>* WineBench::wine_lines = nullptr;

// Peak signal-to-noise ratio of two images of one size, over the three
// channels; infinite for identical images.
double psnr(const Image& a, const Image& b) {
  double squared = 0.0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    for (size_t c = 0; c < 3; ++c) {
      const double difference = double(a.pixels[i][c]) - double(b.pixels[i][c]);
      squared += difference * difference;
    }
  }
  if (squared == 0.0) return std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(double(a.pixels.size()) * 3.0 / squared);
}

TEST_F(WineBench, RendersTheFrameOfTheLinuxBench) {
  ASSERT_EQ(runs->linux_run.exit_code, 0) << tail(runs->linux_run.output);
  EXPECT_EQ(without_bindless_false_positives(runs->linux_run.validation_messages), "");
  EXPECT_TRUE(runs->wine_run.layer_loaded) << "the validation layer did not run in the Wine process";
  EXPECT_EQ(without_bindless_false_positives(runs->wine_run.validation_messages), "");
  const Image linux_image = read_png(runs->linux_capture);
  const Image wine_image = read_png(runs->wine_capture);
  ASSERT_EQ(wine_image.width, linux_image.width);
  ASSERT_EQ(wine_image.height, linux_image.height);
  // Identical where both builds compute the same; the two C libraries'
  // mathematical functions may differ in the last bit.
  const double ratio = psnr(linux_image, wine_image);
  std::cout << "Windows bench capture against the Linux bench's: "
            << (std::isinf(ratio) ? std::string("identical") : std::to_string(ratio) + " dB PSNR") << "\n";
  EXPECT_GE(ratio, 50.0)
      << "the Windows bench's capture " << runs->wine_capture << " differs from the Linux bench's "
      << runs->linux_capture;
}

TEST_F(WineBench, GivesTheWindowADarkTitleBar) {
  // Attribute 20 (0x14, DWMWA_USE_IMMERSIVE_DARK_MODE) with a 4-byte BOOL.
  EXPECT_EQ(missing_in_order({R"(Call dwmapi\.DwmSetWindowAttribute\([0-9a-f]+,00000014,[0-9a-f]+,00000004\))"}), "")
      << trace_excerpt({"DwmSetWindowAttribute"});
}

TEST_F(WineBench, AsksNtdllForTheVersionAndRepaintsTheTitleBarBeforeWindows11) {
  // Wine presents itself as Windows 10 (build 19045 or lower): the title
  // bar is repainted with WM_NCACTIVATE (0x86), inactive and then active.
  const std::string translate = R"(Call user32\.TranslateMessage\()";
  const std::string dispatch = R"(Call user32\.DispatchMessageA\()";
  EXPECT_EQ(missing_in_order({R"(Call dwmapi\.DwmSetWindowAttribute\()",
                              R"(Call \w+\.LoadLibraryA\([0-9a-f]+ "ntdll\.dll"\))",
                              R"(Call \w+\.GetProcAddress\([0-9a-f]+,[0-9a-f]+ "RtlGetVersion"\))",
                              R"(Call ntdll\.RtlGetVersion\()", R"(Call \w+\.FreeLibrary\()", translate, dispatch,
                              R"(trace:message:\w+ \(0x[0-9a-f]+\) L"Quenmire"\s+\[0086\] WM_NCACTIVATE dispatched\s+wp=00000000 lp=00000000)",
                              translate, dispatch,
                              R"(trace:message:\w+ \(0x[0-9a-f]+\) L"Quenmire"\s+\[0086\] WM_NCACTIVATE dispatched\s+wp=00000001 lp=00000000)"}),
            "")
      << trace_excerpt({"DwmSetWindowAttribute", "ntdll.dll", "RtlGetVersion", "FreeLibrary", "TranslateMessage",
                        "DispatchMessageA", "WM_NCACTIVATE"});
}

TEST_F(WineBench, PresentsThroughAWin32Surface) {
  // The program's instance asks for the extension, the surface comes from
  // its entry point, and frames are presented on it.
  EXPECT_EQ(missing_in_order({R"(trace:vulkan:\w+ Extension \d+: "VK_KHR_win32_surface")",
                              R"(trace:vulkan:\w*vkCreateWin32SurfaceKHR )", R"(trace:vulkan:\w*vkCreateSwapchainKHR )",
                              R"(trace:vulkan:\w*vkQueuePresentKHR )"}),
            "")
      << trace_excerpt({"VK_KHR_win32_surface", "vkCreateWin32SurfaceKHR", "vkCreateSwapchainKHR"});
}

}  // namespace
}  // namespace qm_test
