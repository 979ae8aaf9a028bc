// Every hook call starts the program anew, so what the loader maps at start-up is part of each
// decision's cost: the HTTP stack and its TLS libraries are opened only by a request.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

TEST(Smoke, StartUpMapsNoHttpOrTlsLibrary) {
  std::string out;
  FILE* p = popen("ldd " DORV_EXE, "r");
  ASSERT_NE(p, nullptr);
  std::array<char, 512> buf{};
  while (fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
  ASSERT_EQ(pclose(p), 0) << out;
  ASSERT_NE(out.find("libc.so"), std::string::npos) << out;
  for (const char* heavy : {"libcurl", "libssl", "libcrypto", "libnghttp2", "libgnutls"})
    EXPECT_EQ(out.find(heavy), std::string::npos) << heavy << " is mapped at start-up:\n" << out;
}
