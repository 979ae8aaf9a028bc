#include <gtest/gtest.h>

#include "ui/dnd/drop.hpp"

namespace dnd = dorv::dnd;

namespace {
std::string header(std::uint32_t files, bool wide) {
  std::string h(20, '\0');
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>((files >> (8 * i)) & 0xFF);
  h[16] = wide ? 1 : 0;
  return h;
}
std::string wide(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}
}  // namespace

TEST(DropFiles, ParsesWideAndNarrowLists) {
  auto block = header(20, true) + wide(u"C:\\a b.txt") + wide(std::u16string(1, u'\0')) +
               wide(u"D:\\\u00e9") + wide(std::u16string(2, u'\0'));
  EXPECT_EQ(dnd::parse_dropfiles_paths(block),
            (std::vector<std::string>{"C:\\a b.txt", "D:\\\xc3\xa9"}));
  // An unpaired surrogate becomes U+FFFD; an unterminated last name is dropped.
  block = header(20, true) + wide(u"x") + std::string("\x00\xD8\x00\x00", 4) + wide(u"cut");
  EXPECT_EQ(dnd::parse_dropfiles_paths(block), (std::vector<std::string>{"x\xef\xbf\xbd"}));
  block = header(24, false) + "pad!" + std::string("a\xff\0b\0\0", 6);
  EXPECT_EQ(dnd::parse_dropfiles_paths(block), (std::vector<std::string>{"a\xef\xbf\xbd", "b"}));
  for (const auto& bad :
       {header(19, false) + "a\0\0", header(40, false) + "a\0", std::string(10, '\0')})
    EXPECT_TRUE(dnd::parse_dropfiles_paths(bad).empty());
  std::vector<std::string> got;
  EXPECT_TRUE(dnd::inject_dropfiles(header(20, false) + std::string("/c/Users/x\0\0", 12),
                                    [&](const auto& p) { got = p; }));
  EXPECT_EQ(got, (std::vector<std::string>{"C:\\Users\\x"}));
  EXPECT_FALSE(dnd::inject_dropfiles(header(19, false), [&](const auto&) { FAIL(); }));
}

TEST(DropFiles, NormalisesWindowsPathForms) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  \"C:\\My Docs\\a.txt\" ", "C:\\My Docs\\a.txt"},
      {"& 'C:\\Program Files\\x.exe'", "C:\\Program Files\\x.exe"},
      {"&\"C:\\q\"", "C:\\q"},
      {"& \"C:\\q\"", "C:\\q"},
      {"&x", "&x"},
      {"file://host/C:/My%20Docs/a.txt", "C:\\My Docs\\a.txt"},
      {"file:///c/x%2", "C:\\x%2"},
      {"file://nohost", "nohost"},
      {"file:///tmp/%ff", "/tmp/\xef\xbf\xbd"},
      {"/c/Users/x", "C:\\Users\\x"},
      {"/c/", "C:\\"},
      {"/d:/a/b", "D:\\a\\b"},
      {"/1/x", "/1/x"},
      {"C:/x", "C:/x"},
      {"C:\\\\a\\\\b", "C:\\a\\b"},
      {"\\\\server\\\\share\\\\f", "\\\\server\\share\\f"},
      {"'", "'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(dnd::normalize_dropped_path(in), out) << in;
}

TEST(DropFiles, InjectorTexts) {
  const std::vector<std::string> two{"C:\\a", "C:\\b c"};
  EXPECT_EQ(dnd::injectors::joined_paths_text(two), "C:\\a\nC:\\b c ");
  const auto records = dnd::injectors::text_to_key_records("a\r\n");
  ASSERT_EQ(records.size(), 4u * 20);
  // Down then up for "a": event 1, down flag, repeat 1, no key code, the character.
  EXPECT_EQ(records.substr(0, 20),
            std::string("\x01\0\0\0\x01\0\0\0\x01\0\0\0\0\0a\0\0\0\0\0", 20));
  EXPECT_EQ(records[24], 0);  // the key-up
  EXPECT_EQ(records.substr(40, 20),
            std::string("\x01\0\0\0\x01\0\0\0\x01\0\x0d\0\0\0\0\0\0\0\0\0", 20));
  EXPECT_EQ(dnd::injectors::bracketed_frames({"C:\\a", "", "C:\\b c"}),
            "\x1b[200~C:\\a\x1b[201~\x1b[200~\"C:\\b c\"\x1b[201~");
}
