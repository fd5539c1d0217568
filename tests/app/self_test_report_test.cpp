// The self-test's frame-size rule, its JPEG header reader and its reports.
#include <gtest/gtest.h>

#include <vector>

#include "app/self_test_report.h"

namespace quillmar::app {
namespace {

// Frames must fit within 1920 × 1080 keeping the aspect ratio, without upscaling, with fractions
// dropped: 1080 × 1920 scales by 1080/1920 to a width of 607.5, recorded as 607, while 5000 × 1
// still gives height 1.
TEST(SelfTestReport, ExpectedFrameSizeFollowsTheCaptureLimits) {
  struct Case {
    int w, h;
    FrameSize want;
  } cases[] = {
      {2560, 1440, {1920, 1080}}, {1280, 1024, {1280, 1024}}, {1920, 1080, {1920, 1080}},
      {3840, 1600, {1920, 800}},  {1080, 1920, {607, 1080}},  {5000, 1, {1920, 1}},
      {1, 5000, {1, 1080}},
  };
  for (const auto& c : cases) EXPECT_EQ(expectedFrameSize(c.w, c.h), c.want) << c.w << " x " << c.h;
}

// Builds a JPEG marker segment: 0xFF, the marker, then a big-endian length that counts its own two
// bytes and the body but not the marker, e.g. a 15-byte body gives length 17.
std::vector<std::uint8_t> segment(std::uint8_t marker, std::vector<std::uint8_t> body) {
  const auto length = body.size() + 2;
  body.insert(body.begin(), {0xFF, marker, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
  return body;
}

TEST(SelfTestReport, ReadsTheSizeFromTheFrameHeader) {
  const std::vector<std::uint8_t> soi{0xFF, 0xD8};
  auto jpeg = [&](std::initializer_list<std::vector<std::uint8_t>> parts) {
    auto out = soi;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const auto app0 = segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
  const auto dht = segment(0xC4, std::vector<std::uint8_t>(20, 0));
  const auto sof0 = segment(0xC0, {8, 0x04, 0x38, 0x07, 0x80, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
  const auto sof2 = segment(0xC2, {8, 0x00, 0x10, 0x00, 0x20, 1, 1, 0x11, 0});
  const auto sos = segment(0xDA, {1, 1, 0, 0, 0x3F, 0});

  EXPECT_EQ(jpegSize(jpeg({app0, dht, sof0, sos})), (FrameSize{1920, 1080}));
  EXPECT_EQ(jpegSize(jpeg({sof2})), (FrameSize{32, 16}));
  // The reader stops at start-of-scan, so a frame header after it is never seen.
  EXPECT_EQ(jpegSize(jpeg({app0, sos, sof0})), std::nullopt);  // no size before the image data
  auto truncated = jpeg({app0, sof0});
  // Cutting 12 bytes leaves the SOF0 segment shorter than its length field says, which must yield
  // no size.
  truncated.resize(truncated.size() - 12);
  EXPECT_EQ(jpegSize(truncated), std::nullopt);
  EXPECT_EQ(jpegSize(std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}), std::nullopt);
  EXPECT_EQ(jpegSize({}), std::nullopt);
}

TEST(SelfTestReport, ReportsReadAsTheirConsumersExpect) {
  EXPECT_EQ(captureMismatch("smooth", {0, 0}, {1280, 1024}), "smooth capture produced 0 × 0, expected 1280 × 1024");
  EXPECT_EQ(brandingReport(std::nullopt), R"({"ok":true,"window_icons":true,"hide_restore":true})");
  EXPECT_EQ(brandingReport("Quillmar window did not minimize"),
            R"({"ok":false,"window_icons":false,"hide_restore":false,"error":"Quillmar window did not minimize"})");
  nlohmann::json full{{"version", appVersion}, {"platform", "windows"}, {"ok", true}, {"display", "1280x1024"}};
  // nlohmann::json objects keep keys sorted, so the report lists them alphabetically with
  // two-space indentation.
  EXPECT_EQ(reportText(full),
            "{\n  \"display\": \"1280x1024\",\n  \"ok\": true,\n  \"platform\": \"windows\",\n  \"version\": \"1.9.0-beta.19\"\n}");
}

}  // namespace
}  // namespace quillmar::app
