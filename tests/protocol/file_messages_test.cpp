// The files channel's messages and the names a transfer may carry.
#include "protocol/file_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmar::protocol {
namespace {

TEST(SafeTransferName, AcceptsOnlyPlainMediaNames) {
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {
      {"Report.PDF", true},
      {"holiday photo.jpeg", true},
      {"clip.webm", true},
      {"IMG_0001.HEIC", true},
      {"世界.png", true},
      {std::string(156, 'a').append(".pdf"), true},   // 160 bytes
      {std::string(157, 'a').append(".pdf"), false},  // 161 bytes
      {"notes.txt", false},
      {"pdf", false},
      {".pdf", true},  // the extension alone is still a name
      {"report.pdf.exe", false},
      {" report.pdf", false},
      {"report.pdf ", false},
      {"\xC2\xA0report.pdf", false},  // no-break space
      {"report.pdf\xE3\x80\x80", false},  // ideographic space
      {"a/b.pdf", false},
      {"a\\b.pdf", false},
      {"c:.pdf", false},
      {"what?.pdf", false},
      {"a*b.pdf", false},
      {"\"q\".pdf", false},
      {"<a>.pdf", false},
      {"a|b.pdf", false},
      {"tab\there.pdf", false},
      {"bad\xFF.pdf", false},
      {"", false},
      {"..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safeTransferName(c.name), c.safe) << c.name;
}

// Names that Windows would turn into something else: a device, an alternate
// data stream, or a shorter name. Refused on every platform alike.
TEST(SafeTransferName, RefusesWhatWindowsWouldReinterpret) {
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {
      {"CON.pdf", false},
      {"con.png", false},
      {"Prn.jpg", false},
      {"AUX.mp4", false},
      {"nul.webm", false},
      {"NUL.tar.pdf", false},  // everything after the first dot is ignored
      {"CON .pdf", false},     // and so are spaces before it
      {"COM1.pdf", false},
      {"com9.png", false},
      {"COM0.pdf", false},
      {"LPT1.pdf", false},
      {"lpt9.gif", false},
      {"COM\u00b9.pdf", false},  // superscript one
      {"LPT\u00b3.pdf", false},
      {"CONIN$.pdf", false},
      {"conout$.png", false},
      {"CONSOLE.pdf", true},
      {"COM10.pdf", true},
      {"LPT.pdf", true},
      {"icon.pdf", true},
      {"my CON.pdf", true},
      {"CON-notes.pdf", true},
      {"report.pdf:secret", false},  // an alternate data stream
      {"report:x.pdf", false},
      {"report.pdf.", false},
      {"report.pdf. ", false},
      {"report.pdf...", false},
      {"report .pdf", true},  // only the end of the whole name is trimmed
      {"a\x7f.pdf", true},
      {"a\x1f.pdf", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safeTransferName(c.name), c.safe) << c.name;
}

}  // namespace
}  // namespace quillmar::protocol
