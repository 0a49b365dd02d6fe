// The renderer's wrapper: context creation and recreation, the jitter it
// hands out, its error messages in their order, and the reset flag.
#include <gtest/gtest.h>

#include "device_internals.h"
#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>
#include "synthetic.h"
#include "upscaler_fixture.h"

namespace qm_upscaler_test {
namespace {

constexpr VkExtent2D RENDER{32, 32};
constexpr VkExtent2D DISPLAY{64, 64};

using FsrTest = UpscalerTest;

// Frames 0 to count - 1 of the jitter sequence, each `pattern` rendered at
// its frame's jitter: a history that every texel has fed.
void upscale_along_jitter(UpscalerTest& test, qm::Fsr& fsr, const FrameImages& images, const Pattern& pattern,
                          uint32_t count) {
  const float zero[2] = {0.0f, 0.0f};
  for (uint32_t n = 0; n < count; ++n) {
    const auto jitter = fsr.get_jitter(n);
    const std::vector<float> frame = render_frame(pattern, RENDER, DISPLAY, jitter.data(), zero);
    test.upscale_frame(fsr, images, {.color = &frame, .jitter = jitter});
  }
}

TEST_F(FsrTest, JitterFollowsTheSequenceOfTheContextSizes) {
  qm::Fsr fsr(device);
  EXPECT_EQ(fsr.get_jitter(5), (std::array<float, 2>{0.0f, 0.0f})) << "no context: no jitter";
  fsr.create_context({960, 540}, {1920, 1080});
  for (uint32_t n : {0u, 1u, 31u, 32u, 77u, 0xFFFFFFFFu}) {
    float x = 0.0f, y = 0.0f;
    ASSERT_EQ(qm::upscaler::get_jitter_offset(&x, &y, int32_t(n % 32u), 32), qm::upscaler::OK);
    EXPECT_EQ(fsr.get_jitter(n), (std::array<float, 2>{x, y})) << n;
  }
  EXPECT_EQ(fsr.get_jitter(3), fsr.get_jitter(35));
  EXPECT_NE(fsr.get_jitter(3), fsr.get_jitter(4));
}

TEST_F(FsrTest, RecreatingDestroysTheFirstContextAndServesTheNewSizes) {
  qm::Fsr fsr(device);
  fsr.create_context(RENDER, DISPLAY);
  const size_t images_before = qm::DeviceInternals::image_zombies(*device).size();
  const size_t pipelines_before = qm::DeviceInternals::pipeline_zombies(*device).size();
  const size_t samplers_before = qm::DeviceInternals::sampler_zombies(*device).size();

  const VkExtent2D render{24, 20};
  const VkExtent2D display{48, 40};
  fsr.create_context(render, display);
  // The first context's nine images (luma and chroma history, linear depth,
  // each twice, the prepared samples, the change moments and the frame
  // summary), two samplers and three pipelines were queued.
  EXPECT_EQ(qm::DeviceInternals::image_zombies(*device).size(), images_before + 9);
  EXPECT_EQ(qm::DeviceInternals::sampler_zombies(*device).size(), samplers_before + 2);
  EXPECT_EQ(qm::DeviceInternals::pipeline_zombies(*device).size(), pipelines_before + 3);
  EXPECT_NE(fsr.context.state, nullptr);
  EXPECT_EQ(fsr.render_size.width, 24u);
  EXPECT_EQ(fsr.display_size.height, 40u);
  EXPECT_EQ(fsr.description.max_render_size.width, 24u);
  EXPECT_EQ(fsr.description.display_size.height, 40u);
  EXPECT_EQ(fsr.description.flags, 25u);

  const FrameImages images = create_frame_images(render, display);
  const float zero[2] = {0.0f, 0.0f};
  const std::vector<float> color = render_frame(fine_checker, render, display, zero, zero);
  const std::vector<float> out = upscale_frame(fsr, images, {.color = &color, .read_back = true});
  ASSERT_EQ(out.size(), size_t(48 * 40 * 4));
  EXPECT_GT(psnr(out, reference_frame(fine_checker, display, zero), display), 5.0);

  // An output of the first context's display size no longer fits.
  const FrameImages old_sizes = create_frame_images(RENDER, DISPLAY);
  EXPECT_EQ(error_of([&] { upscale_frame(fsr, old_sizes, {.color = &color}); }),
            "[ERROR][Fsr::upscale()] FSR2 failed to dispatch");
}

TEST_F(FsrTest, CreationFailuresEndWithTheContextMessage) {
  qm::Fsr fsr(device);
  const FrameImages images = create_frame_images(RENDER, DISPLAY);
  const std::vector<float> color(size_t(RENDER.width) * RENDER.height * 4, 0.5f);
  for (const auto& sizes : {std::pair{VkExtent2D{0, 32}, DISPLAY}, std::pair{VkExtent2D{65, 32}, DISPLAY}}) {
    EXPECT_EQ(error_of([&] { fsr.create_context(sizes.first, sizes.second); }),
              "[ERROR][Fsr::Fsr()] FSR Failed to create context");
    EXPECT_TRUE(fsr.scratch_memory.empty()) << "no context exists";
    EXPECT_EQ(error_of([&] { upscale_frame(fsr, images, {.color = &color}); }),
              "[ERROR][Fsr::upscale()] FSR Trying to upscale but Fsr state was not initialized");
  }
}

TEST_F(FsrTest, UpscaleErrorsInTheirOrder) {
  qm::Fsr fsr(device);
  const FrameImages images = create_frame_images(RENDER, DISPLAY);
  qm::CommandBuffer cmd(device);
  cmd.begin();
  const auto upscale = [&](qm::Fsr& f, const FrameImages& i) {
    return error_of([&] {
      f.upscale({.command_buffer = &cmd,
                 .color_image = i.color,
                 .depth_image = i.depth,
                 .motion_vector_image = i.motion,
                 .output_image = i.output});
    });
  };
  EXPECT_EQ(upscale(fsr, images), "[ERROR][Fsr::upscale()] FSR Trying to upscale but Fsr state was not initialized");
  fsr.create_context(RENDER, DISPLAY);

  // A stale id: a destroyed and collected image whose slot moved on.
  const qm::ImageId stale = create_image(VK_FORMAT_R8G8B8A8_UNORM, {4, 4}, VK_IMAGE_USAGE_SAMPLED_BIT,
                                         VK_IMAGE_ASPECT_COLOR_BIT, "stale");
  device->destroy_image(stale);
  device->wait_idle();
  device->cleanup_resources();
  const qm::ImageId beyond{999, 1};
  ASSERT_FALSE(device->is_valid(stale));

  for (const qm::ImageId bad : {beyond, stale}) {
    FrameImages i = images;
    i.color = bad;
    i.depth = bad;
    EXPECT_EQ(upscale(fsr, i), "[ERROR][Fsr::upscale()] Received invalid color image ID");
    i = images;
    i.depth = bad;
    i.output = bad;
    EXPECT_EQ(upscale(fsr, i), "[ERROR][Fsr::upscale()] Received invalid depth image ID");
    i = images;
    i.output = bad;
    i.motion = bad;
    EXPECT_EQ(upscale(fsr, i), "[ERROR][Fsr::upscale()] Received invalid target image ID");
    i = images;
    i.motion = bad;
    EXPECT_EQ(upscale(fsr, i), "[ERROR][Fsr::upscale()] Received invalid motion vectors image ID");
  }
  // Valid ids, but the output is not of the display size: the upscaler
  // refuses the dispatch.
  FrameImages swapped = images;
  swapped.output = images.color;
  EXPECT_EQ(upscale(fsr, swapped), "[ERROR][Fsr::upscale()] FSR2 failed to dispatch");
  EXPECT_EQ(error_of([&] {
              fsr.upscale({.command_buffer = nullptr,
                           .color_image = images.color,
                           .depth_image = images.depth,
                           .motion_vector_image = images.motion,
                           .output_image = images.output});
            }),
            "[ERROR][Fsr::upscale()] FSR2 failed to dispatch");
  cmd.end();
}

// Frames of content A, then a reset with content B: from the reset on the
// output equals that of a fresh context fed only B.
TEST_F(FsrTest, ResetForgetsEarlierFrames) {
  const FrameImages images = create_frame_images(RENDER, DISPLAY);
  qm::Fsr used(device);
  used.create_context(RENDER, DISPLAY);
  qm::Fsr fresh(device);
  fresh.create_context(RENDER, DISPLAY);
  const float zero[2] = {0.0f, 0.0f};

  upscale_along_jitter(*this, used, images, fine_checker, 8);
  std::vector<float> last_used;
  std::vector<float> last_fresh;
  for (uint32_t n = 8; n < 12; ++n) {
    const auto jitter = used.get_jitter(n);
    const std::vector<float> b = render_frame(thin_lines, RENDER, DISPLAY, jitter.data(), zero);
    const FrameInput input{.color = &b, .jitter = jitter, .reset = n == 8, .read_back = true};
    last_used = upscale_frame(used, images, input);
    last_fresh = upscale_frame(fresh, images, input);
    ASSERT_EQ(last_used, last_fresh) << "frame " << n;
  }
  // And the history did take part after the reset: B is resolved better
  // than a single frame does.
  const auto jitter = used.get_jitter(11);
  const std::vector<float> b = render_frame(thin_lines, RENDER, DISPLAY, jitter.data(), zero);
  qm::Fsr single(device);
  single.create_context(RENDER, DISPLAY);
  const std::vector<float> one = upscale_frame(single, images, {.color = &b, .jitter = jitter, .read_back = true});
  const std::vector<float> reference = reference_frame(thin_lines, DISPLAY, zero);
  EXPECT_GT(psnr(last_used, reference, DISPLAY), psnr(one, reference, DISPLAY));
}

// A surface that comes much nearer than last frame's depth at its previous
// position was hidden: its history is dropped, and the frame equals a first
// frame. A small depth change (the camera's own motion) keeps the history,
// and so does a change of a few percent where nothing moves (the jitter
// moving the samples across thin detail in front of a surface just behind
// it, as grass in front of the ground).
TEST_F(FsrTest, DisocclusionFromDepthDropsTheHistory) {
  const FrameImages far_images = create_frame_images(RENDER, DISPLAY, 0.25f);
  const FrameImages near_images = create_frame_images(RENDER, DISPLAY, 0.5f);
  const FrameImages slightly_nearer = create_frame_images(RENDER, DISPLAY, 0.252f);
  const FrameImages still_few_percent_nearer = create_frame_images(RENDER, DISPLAY, 0.27f);
  const float zero[2] = {0.0f, 0.0f};
  const auto jitter = std::array<float, 2>{0.125f, -0.25f};
  const std::vector<float> b = render_frame(thin_lines, RENDER, DISPLAY, jitter.data(), zero);

  qm::Fsr fresh(device);
  fresh.create_context(RENDER, DISPLAY);
  const std::vector<float> first = upscale_frame(fresh, near_images, {.color = &b, .jitter = jitter, .read_back = true});

  for (const FrameImages* next : {&near_images, &slightly_nearer, &still_few_percent_nearer}) {
    qm::Fsr fsr(device);
    fsr.create_context(RENDER, DISPLAY);
    upscale_along_jitter(*this, fsr, far_images, fine_checker, 6);
    const std::vector<float> out = upscale_frame(fsr, *next, {.color = &b, .jitter = jitter, .read_back = true});
    if (next == &near_images) {
      EXPECT_EQ(out, first) << "twice as near: disoccluded";
    } else if (next == &slightly_nearer) {
      EXPECT_NE(out, first) << "1 % nearer: the history stays";
    } else {
      EXPECT_NE(out, first) << "7 % nearer without motion: the history stays";
    }
  }
}

// On a still view the jitter alone moves thin detail (a grass blade) by a
// render pixel from one frame to the next; the surface next to it, which the
// blade's depth spreads to, was not uncovered and keeps its history.
TEST_F(FsrTest, AStillViewKeepsTheHistoryWhereThinDetailMovedByAPixel) {
  const float zero[2] = {0.0f, 0.0f};
  const std::array<float, 2> no_jitter{0.0f, 0.0f};
  const auto blade_at = [&](uint32_t column) {
    std::vector<float> depth(size_t(RENDER.width) * RENDER.height, 0.25f);
    for (uint32_t y = 0; y < RENDER.height; ++y) depth[size_t(y) * RENDER.width + column] = 0.5f;
    return depth;
  };
  const FrameImages before = create_frame_images(RENDER, DISPLAY, 0.25f);
  const FrameImages after = create_frame_images(RENDER, DISPLAY, 0.25f);
  upload_depth(before, blade_at(12));
  upload_depth(after, blade_at(13));
  const std::vector<float> a = render_frame(fine_checker, RENDER, DISPLAY, no_jitter.data(), zero);
  const std::vector<float> b = render_frame(thin_lines, RENDER, DISPLAY, no_jitter.data(), zero);

  qm::Fsr fresh(device);
  fresh.create_context(RENDER, DISPLAY);
  const std::vector<float> without_history =
      upscale_frame(fresh, after, {.color = &b, .jitter = no_jitter, .read_back = true});

  const auto upscale_after_history = [&](const FrameImages& last) {
    qm::Fsr fsr(device);
    fsr.create_context(RENDER, DISPLAY);
    for (uint32_t n = 0; n < 6; ++n) upscale_frame(fsr, before, {.color = &a, .jitter = no_jitter});
    return upscale_frame(fsr, last, {.color = &b, .jitter = no_jitter, .read_back = true});
  };
  // Where the depth did not change at all, every pixel keeps its history.
  const std::vector<float> kept = upscale_after_history(before);
  const std::vector<float> out = upscale_after_history(after);
  // A pixel whose history was dropped shows this frame alone, as a context
  // without history does; where the frame's own neighbourhood clips the kept
  // history down to the frame's value, the two cannot be told apart.
  uint32_t telling = 0;
  uint32_t dropped = 0;
  const auto same = [](const std::vector<float>& x, const std::vector<float>& y, size_t i) {
    return std::equal(x.begin() + i, x.begin() + i + 3, y.begin() + i);
  };
  for (size_t i = 0; i < out.size(); i += 4) {
    if (same(kept, without_history, i)) continue;
    telling += 1;
    dropped += same(out, without_history, i) ? 1u : 0u;
  }
  EXPECT_GT(telling, out.size() / 8);
  EXPECT_EQ(dropped, 0u);
}

// Thin detail that this frame's samples miss at their jitter position (a
// spruce tip against the sky) on a still view: the history keeps it, though
// the frame's own neighbourhood is flat. When the view moves, a pixel
// without motion is background without motion vectors (the sky) that the
// detail has just left, and its history is clipped to the frame.
TEST_F(FsrTest, AStillViewKeepsThinDetailTheFrameMissesButAMovingViewDropsIt) {
  const float zero[2] = {0.0f, 0.0f};
  const std::array<float, 2> no_jitter{0.0f, 0.0f};
  // A line 0.8 display pixels wide, hit by the samples of render column 20.
  const auto line = [](float x, float) { return x >= 40.6f && x < 41.4f ? 0.95f : 0.05f; };
  const auto flat = [](float, float) { return 0.05f; };
  const std::vector<float> seen = render_frame(line, RENDER, DISPLAY, no_jitter.data(), zero);
  const std::vector<float> missed = render_frame(flat, RENDER, DISPLAY, no_jitter.data(), zero);
  // The line's display pixels, away from the moving rows below.
  const auto line_red = [&](const std::vector<float>& rgba) {
    double sum = 0.0;
    for (uint32_t y = 16; y < DISPLAY.height - 4; ++y) {
      for (uint32_t x = 40; x < 42; ++x) sum += rgba[(size_t(y) * DISPLAY.width + x) * 4];
    }
    return sum / (2.0 * (DISPLAY.height - 20));
  };

  const FrameImages still = create_frame_images(RENDER, DISPLAY, 0.25f);
  // The top four render rows move; the rest, the line among it, has no motion.
  const FrameImages moving = create_frame_images(RENDER, DISPLAY, 0.25f);
  std::vector<float> motion(size_t(RENDER.width) * RENDER.height * 2, 0.0f);
  for (size_t i = 0; i < size_t(RENDER.width) * 4; ++i) motion[2 * i] = 0.02f;
  upload_motion(moving, motion);

  struct Case {
    const char* name;
    const FrameImages* images;
    bool kept;
  };
  for (const Case& c : {Case{"still view", &still, true}, Case{"moving view", &moving, false}}) {
    qm::Fsr fsr(device);
    fsr.create_context(RENDER, DISPLAY);
    std::vector<float> with_line;
    for (uint32_t n = 0; n < 6; ++n) {
      with_line = upscale_frame(fsr, *c.images, {.color = &seen, .jitter = no_jitter, .read_back = n == 5});
    }
    const std::vector<float> out = upscale_frame(fsr, *c.images, {.color = &missed, .jitter = no_jitter, .read_back = true});
    const double background = 0.05;
    const double kept = (line_red(out) - background) / (line_red(with_line) - background);
    if (c.kept) {
      EXPECT_GT(kept, 0.5) << c.name;
    } else {
      EXPECT_LT(kept, 0.1) << c.name;
    }
  }
}

// On a still view the jitter moves the samples of the last column and row
// past the last samples of the frame before: the points they show were on
// screen all the same, and their history stays.
TEST_F(FsrTest, AStillViewKeepsTheHistoryAtTheRightAndBottomEdges) {
  const float zero[2] = {0.0f, 0.0f};
  const std::array<float, 2> before_jitter{0.3f, 0.3f};
  const std::array<float, 2> jitter{-0.3f, -0.3f};
  const FrameImages images = create_frame_images(RENDER, DISPLAY, 0.25f);
  const std::vector<float> a = render_frame(fine_checker, RENDER, DISPLAY, before_jitter.data(), zero);
  const std::vector<float> b = render_frame(fine_checker, RENDER, DISPLAY, jitter.data(), zero);

  qm::Fsr fresh(device);
  fresh.create_context(RENDER, DISPLAY);
  const std::vector<float> without_history = upscale_frame(fresh, images, {.color = &b, .jitter = jitter, .read_back = true});
  qm::Fsr fsr(device);
  fsr.create_context(RENDER, DISPLAY);
  // Frames along the jitter sequence give every texel some history; the
  // last one before this frame has the jitter of `a`.
  upscale_along_jitter(*this, fsr, images, fine_checker, 6);
  upscale_frame(fsr, images, {.color = &a, .jitter = before_jitter});
  const std::vector<float> out = upscale_frame(fsr, images, {.color = &b, .jitter = jitter, .read_back = true});
  // A pixel whose history was dropped shows this frame alone.
  uint32_t dropped = 0;
  for (uint32_t y = 0; y < DISPLAY.height; ++y) {
    for (uint32_t x = 0; x < DISPLAY.width; ++x) {
      if (x < DISPLAY.width - 2 && y < DISPLAY.height - 2) continue;
      const size_t i = (size_t(y) * DISPLAY.width + x) * 4;
      dropped += std::equal(out.begin() + i, out.begin() + i + 3, without_history.begin() + i) ? 1u : 0u;
    }
  }
  EXPECT_EQ(dropped, 0u);
}

}  // namespace
}  // namespace qm_upscaler_test
