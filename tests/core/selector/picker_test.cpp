#include "core/selector/picker.hpp"
#include "common/error.hpp"

#include <gtest/gtest.h>

#include "settings_support/pty_child.hpp"

namespace dorv::selector {
namespace {

SelectorView rows_view(std::size_t n, std::size_t selected) {
  SelectorView v;
  v.title = "T";
  for (std::size_t i = 0; i < n; ++i)
    v.rows.push_back({"", "row" + std::to_string(i), RowExtraNone{}, false, false, i == selected});
  return v;
}

TEST(SelectorRender, ListLayoutAndSanitizing) {
  SelectorView v = rows_view(2, 1);
  v.rows[0].label = "evil\x1b[31mred";
  v.rows[1].extra = RowExtraNote{"hidden in lists"};
  v.rows[1].is_latest = v.rows[1].is_current = true;
  auto r = render_view(v, 80, 24);
  EXPECT_EQ(r.text, "\r\n  T\r\n    evil[31mred\r\n  > row1  (latest)  (this copy)\r\n");
  EXPECT_EQ(r.rows, 4u);
  v.layout = ViewLayout::list_colour;
  v.unicode = true;
  EXPECT_NE(render_view(v, 80, 24).text.find("  \x1b[1m\xE2\x9D\xAF row1\x1b[0m"),
            std::string::npos);
}

TEST(SelectorRender, ScrollWindow) {
  // H 10, a one-line title and its blank line: 7 rows for choices, 5 after the two notices.
  auto r = render_view(rows_view(20, 10), 80, 10);
  EXPECT_NE(r.text.find("    ... 8 more above\r\n    row8\r\n"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("    row12\r\n    ... 7 more below\r\n"), std::string::npos) << r.text;
  auto all = render_view(rows_view(20, 10), 0, 0);
  EXPECT_EQ(all.rows, 22u);
  std::string wide(100, 'x');
  SelectorView one = rows_view(1, 0);
  one.rows[0].label = wide;
  EXPECT_EQ(render_view(one, 0, 0).rows, 3u);
  EXPECT_EQ(render_view(one, 50, 0).rows, 2u + 3u);
}

TEST(SelectorRender, TableLayoutWrappingAndPaths) {
  SelectorView t;
  t.layout = ViewLayout::table;
  t.title = "Pick";
  t.spacer = true;
  t.rows = {{"[x]", "One", RowExtraValue{"v"}, false, false, true},
            {"[ ]", "Three", RowExtraNote{"n"}, true, true, false}};
  EXPECT_EQ(render_view(t, 80, 24).text,
            "Pick\r\n\r\n> [x] One     v\r\n  [ ] Three     \x1b[33m<-- current\x1b[0m  "
            "\x1b[32m<-- latest\x1b[0m   n\r\n");
  EXPECT_EQ(wrap_words("aa bb cc", 5), (std::vector<std::string>{"aa bb", "cc"}));
  EXPECT_EQ(wrap_words("abc/defgh", 5), (std::vector<std::string>{"abc/", "defgh"}));
  EXPECT_EQ(wrap_words("漢字漢字", 4), (std::vector<std::string>{"漢字", "漢字"}));
  EXPECT_EQ(display_width("漢a"), 3u);
  EXPECT_EQ(shorten_path_middle("C:\\Users\\me\\projects\\deep\\file.txt", 24, true),
            "C:\\…\\deep\\file.txt");  // head and tail end at separators
  EXPECT_EQ(shorten_path_middle("short", 24, false), "short");
}

TEST(SelectorRender, Details) {
  std::vector<DetailEntry> d = {DetailField{"Key", "value", ValueKind::wrap, SpanStyle::plain},
                                DetailField{"Longer", "v2", ValueKind::below, SpanStyle::plain},
                                DetailBlank{}};
  EXPECT_EQ(render_details_plain(d, 80, false, false), "  Key     value\n  Longer\n    v2\n\n");
}

int exit_code_of(const common::Result<std::optional<std::size_t>, common::IoError>& r) {
  if (!r) return r.error().interrupted() ? 130 : 1;
  return r->has_value() ? static_cast<int>(**r) : 100;
}

TEST(ChoicePromptPty, KeysMoveAndChoose) {
  auto body = [](int fd) {
    return exit_code_of(prompt_choice(fd, fd, ChoicePromptSpec{"Select a model:", {"a", "b"}, 0}));
  };
  auto down = test::run_in_pty(body, {"j", "j", "x", " ", "\r"});
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_NE(down.output.find("Select a model:"), std::string::npos);
  EXPECT_NE(down.output.find("\x1b[?25h"), std::string::npos);  // the cursor comes back
  EXPECT_EQ(test::run_in_pty(body, {"\x1b[B", "k", "\r"}).exit_code, 0);
  EXPECT_EQ(test::run_in_pty(body, {"\x1b"}).exit_code, 100);
  EXPECT_EQ(test::run_in_pty(body, {"\x03"}).exit_code, 130);
  EXPECT_EQ(test::run_in_pty(body, {"\x04"}).exit_code, 130);
}

}  // namespace
}  // namespace dorv::selector
