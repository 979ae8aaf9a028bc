#pragma once
// Blocking byte streams: the interface the frame codec reads and writes, a descriptor-backed
// implementation (pipes and Unix sockets), and a buffered reader.
#include <cstddef>
#include <expected>
#include <string>
#include "common/error.hpp"

#include "common/io_error.hpp"
#include "ravelproc/fd.hpp"

namespace ravelproc {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to `n` bytes; 0 at end of stream.
  virtual common::Result<std::size_t, common::IoError> read(char* buf, std::size_t n) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Bytes accepted (possibly fewer than `n`).
  virtual common::Result<std::size_t, common::IoError> write(const char* buf, std::size_t n) = 0;
};

// Repeats interrupted and partial writes; a write of 0 bytes is "failed to write whole buffer".
common::Result<void, common::IoError> write_all(ByteWriter& w, const char* buf, std::size_t n);

class FdStream : public ByteReader, public ByteWriter {
 public:
  FdStream() = default;
  explicit FdStream(Fd fd) : fd_(std::move(fd)) {}
  common::Result<std::size_t, common::IoError> read(char* buf, std::size_t n) override;
  // Writes never raise SIGPIPE (MSG_NOSIGNAL on sockets, the signal held back on pipes).
  common::Result<std::size_t, common::IoError> write(const char* buf, std::size_t n) override;
  int fd() const { return fd_.get(); }
  Fd& handle() { return fd_; }

 private:
  Fd fd_;
};

class BufferedReader : public ByteReader {
 public:
  BufferedReader(ByteReader& inner, std::size_t capacity = 8192)
      : inner_(inner), buf_(capacity, '\0') {}
  common::Result<std::size_t, common::IoError> read(char* buf, std::size_t n) override;
  std::size_t buffered() const { return end_ - pos_; }

 private:
  ByteReader& inner_;
  std::string buf_;
  std::size_t pos_ = 0, end_ = 0;
};

}  // namespace ravelproc
