#include <gtest/gtest.h>

#include "ui/dnd/convert.hpp"

TEST(DroppedPaths, Conversions) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"file:///tmp/a%20b.png", "/tmp/a b.png"},
      {"file://localhost/tmp/x", "/tmp/x"},
      {"file:///tmp/%00x", "file:///tmp/%00x"},
      {"& 'C:\\Users\\me\\file one.png'", "C:\\Users\\me\\file one.png"},
      {"  '/tmp/q.txt' ", "/tmp/q.txt"},
      {"/plain/path.md", "/plain/path.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(dorv::dnd::convert_dropped_paths(c.in), c.out) << c.in;
}
