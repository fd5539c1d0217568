// The program's embedded resources: icon group 2 with ten PNG images and the
// manifest, read back from this executable, which carries the same ones.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/windows/win32.h"

namespace quillmar::platform {
namespace {

std::string_view resource(LPCWSTR name, LPCWSTR type) {
  HRSRC found = FindResourceW(nullptr, name, type);
  if (!found) return {};
  HGLOBAL loaded = LoadResource(nullptr, found);
  if (!loaded) return {};
  return {static_cast<const char*>(LockResource(loaded)), SizeofResource(nullptr, found)};
}

#pragma pack(push, 2)
struct GroupHeader {
  WORD reserved, type, count;
};
struct GroupEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bitCount;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

uint32_t bigEndian(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

TEST(Resources, IconGroupTwoHoldsTenPNGImages) {
  auto group = resource(MAKEINTRESOURCEW(2), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  ASSERT_GE(group.size(), sizeof(GroupHeader));
  GroupHeader header;
  std::memcpy(&header, group.data(), sizeof header);
  EXPECT_EQ(header.type, 1);
  ASSERT_EQ(header.count, 10);
  ASSERT_EQ(group.size(), sizeof(GroupHeader) + 10 * sizeof(GroupEntry));

  const int sizes[] = {16, 20, 24, 32, 40, 48, 64, 96, 128, 256};
  for (int i = 0; i < 10; ++i) {
    GroupEntry e;
    std::memcpy(&e, group.data() + sizeof header + i * sizeof e, sizeof e);
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(e.width == 0 ? 256 : e.width, sizes[i]);
    EXPECT_EQ(e.height == 0 ? 256 : e.height, sizes[i]);
    EXPECT_EQ(e.bitCount, 32);
    auto image = resource(MAKEINTRESOURCEW(e.id), MAKEINTRESOURCEW(3));  // RT_ICON
    ASSERT_EQ(image.size(), e.bytes);
    ASSERT_GE(image.size(), 33u);
    EXPECT_EQ(image.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(image.substr(12, 4), "IHDR");
    EXPECT_EQ(bigEndian(image.data() + 16), static_cast<uint32_t>(sizes[i]));
    EXPECT_EQ(bigEndian(image.data() + 20), static_cast<uint32_t>(sizes[i]));
    EXPECT_EQ(image[24], 8);  // 8 bits per channel
    EXPECT_EQ(image[25], 6);  // RGBA: 32 bits per pixel
  }
  // Windows loads it as an icon at a size it must pick from the group.
  HICON icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(2), IMAGE_ICON, 48, 48, 0));
  EXPECT_NE(icon, nullptr);
  if (icon) DestroyIcon(icon);
}

TEST(Resources, ManifestStatesIdentityRightsAndAwareness) {
  auto manifest = std::string(resource(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)));  // RT_MANIFEST
  ASSERT_FALSE(manifest.empty());
  for (const char* needle : {
           R"(name="Quillmar.Desktop" version="1.4.0.0" processorArchitecture="amd64" type="win32")",
           "<description>Quillmar Desktop</description>",
           R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
           R"(level="asInvoker" uiAccess="false")",
           "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
           ">true/pm</dpiAware>",
           ">PerMonitorV2, PerMonitor</dpiAwareness>",
           ">true</longPathAware>",
       }) {
    EXPECT_NE(manifest.find(needle), std::string::npos) << needle;
  }
}

}  // namespace
}  // namespace quillmar::platform
