// The window's QR image read back by a real decoder.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "app/qr_image.h"
#include "support/temp_dir.h"

namespace quillmar::app {
namespace {

// Writes the image as a binary PGM (P5 header, size by size, maxval 255, one gray byte per pixel)
// and reads it back with zbarimg; if zbarimg cannot run, the result is empty and the comparison
// fails.
std::string decode(const QrImage& image, const testing::TempDir& dir) {
  const auto file = dir / "qr.pgm";
  {
    std::ofstream out(file, std::ios::binary);
    out << "P5\n" << image.size << " " << image.size << "\n255\n";
    out.write(reinterpret_cast<const char*>(image.gray.data()), static_cast<std::streamsize>(image.gray.size()));
  }
  std::string text;
  // --raw prints only the decoded text; stderr is discarded, and trailing newlines are stripped
  // below.
  if (FILE* p = popen(("zbarimg --quiet --raw '" + file.string() + "' 2>/dev/null").c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p)) text += buffer;
    pclose(p);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(QrImage, DecodesToTheLinkAndFitsTheView) {
  testing::TempDir dir;
  const std::string links[] = {
      "https://relay.test/app#connect=AAAAAAAAAAAAAAAAAAAAAA.BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB",
      "https://quillmar.example/app#connect=x",
  };
  for (const auto& link : links) {
    auto image = qrImage(link, 224);
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ(image->gray.size(), 224u * 224u);
    EXPECT_EQ(image->gray.front(), 255);  // the quiet zone is light
    EXPECT_EQ(decode(*image, dir), link);
  }
}

TEST(QrImage, TextBeyondAQrCodeOrTheViewIsAnError) {
  // Both come back as failed results: one text is too long for a QR code, the other needs more
  // modules across than 64 pixels give.
  EXPECT_FALSE(qrImage(std::string(3000, 'a'), 224));  // more than a QR code holds
  EXPECT_FALSE(qrImage(std::string(500, 'a'), 64));     // under a pixel per module
}

}  // namespace
}  // namespace quillmar::app
