/*
 * Runs the external protoc tool on given bytes and returns the text it prints, so that tests can
 * check encodings against an independent decoder.
 */
#pragma once
// protoc as an oracle of byte layouts: decodes bytes with --decode_raw or --decode=TYPE.
#include <cstdio>
#include <fstream>
#include <string>

#include "test_util.hpp"

namespace rptest {

inline std::string protoc_decode(const std::string& bytes, const std::string& type = {}) {
  TempDir dir;
  auto in = dir.path() / "in.bin";
  {
    // The inner scope closes and flushes the stream before protoc opens the file.
    std::ofstream f(in, std::ios::binary);
    f.write(bytes.data(), std::streamsize(bytes.size()));
  }
  std::string proto_root = std::string(DORV_TEST_SOURCE_DIR) + "/proto";
  std::string cmd = type.empty() ? "protoc --decode_raw"
                                 : "protoc -I" + proto_root + " --decode=" + type +
                                       " ravelproc/broker/v1/broker.proto";
  // Error output joins the result, so a failed decode shows up in the test's message.
  cmd += " < " + in.string() + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace rptest
