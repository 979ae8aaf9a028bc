/*
 * Computes BLAKE3 hashes of strings and files, as a 32-byte digest or as output of a chosen
 * length. update() gathers input into 64-byte blocks and 1024-byte chunks, while stack_ holds the
 * chaining values of finished subtrees until a sibling of equal size arrives. The newest block
 * stays uncompressed until more input shows it is not the last, because the final compression
 * needs flags the earlier ones must not carry. finalize_xof() folds the open chunk and stack_ into
 * one root node and leaves the hasher unchanged.
 */
#include "ravelproc/blake3.hpp"
#include "common/error.hpp"
#include "common/hex.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace ravelproc::blake3 {

namespace {

constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// Word i of the next round's message is word kPerm[i] of the current one, so the new m[0] is the
// old m[2].
constexpr std::uint8_t kPerm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
// Each flag is its own bit so that one compression can carry several: a message that fits in one
// block uses 1 | 2 | 8 = 11.
constexpr std::uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;

// n must lie in 1..31, because shifting a 32-bit value by 32 is undefined; g() passes 16, 12, 8
// and 7.
inline std::uint32_t rotr(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

inline void g(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// Mixes one block into cv. The first eight output words are the next chaining value; the other
// eight matter only for root output, which uses all 64 bytes. block_len enters the state so that
// zero padding is distinguished from real zero bytes.
void compress(const std::uint32_t cv[8], const std::uint32_t block[16], std::uint64_t counter,
              std::uint32_t block_len, std::uint32_t flags, std::uint32_t out[16]) {
  std::uint32_t s[16] = {cv[0],
                         cv[1],
                         cv[2],
                         cv[3],
                         cv[4],
                         cv[5],
                         cv[6],
                         cv[7],
                         kIv[0],
                         kIv[1],
                         kIv[2],
                         kIv[3],
                         std::uint32_t(counter),
                         std::uint32_t(counter >> 32),
                         block_len,
                         flags};
  std::uint32_t m[16];
  std::memcpy(m, block, sizeof m);
  for (int r = 0; r < 7; ++r) {
    // Four calls mix the columns of the 4x4 state, then four mix its diagonals, so a change in one
    // word spreads across the rows and columns.
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    // Seven rounds need only six permutations. The copy p is required because permuting m in place
    // would overwrite words still to be read.
    if (r < 6) {
      std::uint32_t p[16];
      for (int i = 0; i < 16; ++i) p[i] = m[kPerm[i]];
      std::memcpy(m, p, sizeof m);
    }
  }
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

// Assembles little-endian words whatever the host's byte order: bytes 01 02 03 04 become
// 0x04030201.
void words_of(const std::uint8_t* bytes, std::uint32_t w[16]) {
  for (int i = 0; i < 16; ++i) {
    w[i] = std::uint32_t(bytes[4 * i]) | std::uint32_t(bytes[4 * i + 1]) << 8 |
           std::uint32_t(bytes[4 * i + 2]) << 16 | std::uint32_t(bytes[4 * i + 3]) << 24;
  }
}

// The inputs of a compression not yet run. Keeping them lets the caller decide later whether the
// node is an inner one (chaining_value) or the root (root_bytes).
struct Output {
  std::uint32_t cv[8];
  std::uint32_t block[16];
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  std::array<std::uint32_t, 8> chaining_value() const {
    std::uint32_t out[16];
    compress(cv, block, counter, block_len, flags, out);
    std::array<std::uint32_t, 8> r;
    std::memcpy(r.data(), out, 32);
    return r;
  }
  // Repeats the root compression with a rising output counter, 64 bytes at a time, and may stop
  // inside a word. A len of 100 takes two compressions, giving 64 bytes and then 36.
  void root_bytes(std::uint8_t* dst, std::size_t len) const {
    std::uint64_t n = 0;
    while (len > 0) {
      std::uint32_t out[16];
      compress(cv, block, n++, block_len, flags | kRoot, out);
      for (int i = 0; i < 16 && len > 0; ++i) {
        for (int b = 0; b < 4 && len > 0; ++b, --len) *dst++ = std::uint8_t(out[i] >> (8 * b));
      }
    }
  }
};

// The left child fills the first half of the block, so swapping l and r changes the hash.
Output parent_output(const std::array<std::uint32_t, 8>& l, const std::array<std::uint32_t, 8>& r) {
  Output o;
  std::memcpy(o.cv, kIv, sizeof o.cv);
  std::memcpy(o.block, l.data(), 32);
  std::memcpy(o.block + 8, r.data(), 32);
  o.counter = 0;
  o.block_len = 64;
  o.flags = kParent;
  return o;
}

}  // namespace

Hasher::Hasher() {
  std::memcpy(chunk_.cv.data(), kIv, 32);
}

void Hasher::update(std::string_view data) {
  auto* in = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t n = data.size();
  while (n > 0) {
    if (chunk_.len() == 1024) {
      // The chunk is complete and more input follows: it is not the root.
      std::uint32_t w[16];
      words_of(chunk_.block.data(), w);
      Output o;
      std::memcpy(o.cv, chunk_.cv.data(), 32);
      std::memcpy(o.block, w, sizeof w);
      o.counter = chunk_.counter;
      o.block_len = chunk_.block_len;
      o.flags = kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
      auto cv = o.chaining_value();
      std::uint64_t total = chunk_.counter + 1;
      // Each trailing zero bit of the chunk count means two subtrees of equal size are complete
      // and can merge. After the fourth chunk total is 4 (binary 100), so two merges run and one
      // entry remains; after the third, total is 3 and nothing merges.
      while ((total & 1) == 0) {
        cv = parent_output(stack_.back(), cv).chaining_value();
        stack_.pop_back();
        total >>= 1;
      }
      stack_.push_back(cv);
      std::uint64_t next = chunk_.counter + 1;
      chunk_ = ChunkState{};
      std::memcpy(chunk_.cv.data(), kIv, 32);
      chunk_.counter = next;
    }
    // A full block is compressed only here, when more input is waiting, so the last block is still
    // available for finalize_xof() to flag.
    if (chunk_.block_len == 64) {
      std::uint32_t w[16], out[16];
      words_of(chunk_.block.data(), w);
      compress(chunk_.cv.data(), w, chunk_.counter, 64,
               chunk_.blocks_compressed == 0 ? kChunkStart : 0, out);
      std::memcpy(chunk_.cv.data(), out, 32);
      ++chunk_.blocks_compressed;
      // The zeros serve as padding if the next block ends up short.
      chunk_.block.fill(0);
      chunk_.block_len = 0;
    }
    std::size_t want = std::min<std::size_t>(64 - chunk_.block_len, n);
    // Never let a chunk grow past 1024 bytes.
    want = std::min(want, 1024 - chunk_.len());
    std::memcpy(chunk_.block.data() + chunk_.block_len, in, want);
    chunk_.block_len = std::uint8_t(chunk_.block_len + want);
    in += want;
    n -= want;
  }
}

std::string Hasher::finalize_xof(std::size_t len) const {
  Output o;
  std::memcpy(o.cv, chunk_.cv.data(), 32);
  words_of(chunk_.block.data(), o.block);
  o.counter = chunk_.counter;
  o.block_len = chunk_.block_len;
  o.flags = kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
  // Works from the top of the stack, the smallest and rightmost subtree, down to the leftmost. The
  // last node stays uncompressed so that root_bytes() can add kRoot; with an empty stack the open
  // chunk itself is the root.
  for (std::size_t i = stack_.size(); i-- > 0;) o = parent_output(stack_[i], o.chaining_value());
  std::string out(len, '\0');
  o.root_bytes(reinterpret_cast<std::uint8_t*>(out.data()), len);
  return out;
}

Digest Hasher::finalize() const {
  std::string s = finalize_xof(32);
  Digest d;
  std::memcpy(d.data(), s.data(), 32);
  return d;
}

Digest hash(std::string_view data) {
  Hasher h;
  h.update(data);
  return h.finalize();
}

common::Result<Digest, common::IoError> hash_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(common::IoError::os_error());
  Hasher h;
  std::string buf(1 << 16, '\0');
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Captured before close(), which may overwrite errno.
      auto e = common::IoError::os_error();
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    h.update(std::string_view(buf.data(), std::size_t(n)));
  }
  ::close(fd);
  return h.finalize();
}

std::string to_hex(const Digest& d) {
  return common::hex::encode(d);
}

}  // namespace ravelproc::blake3
