/*
 * Computes SHA-256 over text, over data fed in pieces, or over a descriptor. Hasher passes whole
 * 64-byte blocks to a compress function and keeps the remainder in block_, with held_ as its
 * length, until more data or finish() completes it. The portable and the x86 compress functions
 * take the same arguments and update the same eight state words, so either can serve a hasher. The
 * one-shot helpers and digest_fd all run through Hasher.
 */
#include "common/sha256.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/hex.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

// Our own SHA-256, so that a process that hashes one text needs no crypto library mapped and no
// provider set-up. The x86 SHA extensions are used where the processor has them (large files are
// hashed too); the portable rounds serve everywhere else.
namespace common::sha256 {

namespace {

// One constant per round, in round order; the x86 code loads them four at a time from the same
// table.
constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::array<std::uint32_t, 8> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit value.
inline std::uint32_t rotr(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

void compress_portable(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    std::uint32_t w[64];
    // Words are big-endian in the message, so bytes 01 02 03 04 become 0x01020304 whatever the
    // host's byte order.
    for (int i = 0; i < 16; ++i)
      w[i] = std::uint32_t(data[4 * i]) << 24 | std::uint32_t(data[4 * i + 1]) << 16 |
             std::uint32_t(data[4 * i + 2]) << 8 | std::uint32_t(data[4 * i + 3]);
    // Each new word depends on words 2, 7, 15 and 16 places back, so they must be filled in
    // ascending order.
    for (int i = 16; i < 64; ++i) {
      std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      std::uint32_t t1 =
          h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
      std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The order matters: each value moves on before its variable is overwritten, and e takes the
      // old d before d becomes c.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The block's result is added to the state it started from; sums wrap modulo 2^32, as the
    // algorithm requires.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#if defined(__x86_64__)

// Tests all three instruction sets that compress_sha_ni is compiled for. A processor without CPUID
// leaf 7 counts as having no SHA extensions.
bool has_sha_extensions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & (1u << 29)) != 0;
}

__attribute__((target("sha,sse4.1,ssse3"))) void compress_sha_ni(std::uint32_t* state,
                                                                 const std::uint8_t* data,
                                                                 std::size_t blocks) {
  // Reverses the bytes inside each 32-bit lane, the vector form of the big-endian load above.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The instructions keep the state as the lanes ABEF and CDGH.
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i cdgh =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  // abef must be built before the next line overwrites cdgh, which still holds the reversed words
  // e to h here.
  __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);
  cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef_in = abef, cdgh_in = cdgh;
    __m128i w[4];
    // Unrolled, the four message words stay in registers.
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      // Only the last 16 message words are needed, so four vectors serve as a ring: group 5
      // overwrites group 1 in slot 1.
      __m128i& cur = w[g & 3];
      if (g < 4) {
        cur = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)),
                               byte_swap);
      } else {
        // cur holds the words of four groups back, w[(g+1)&3] three back, and so on.
        __m128i next = _mm_sha256msg1_epu32(cur, w[(g + 1) & 3]);
        // Shifting the pair by one word yields the words seven to four places back, the w[i - 7]
        // term for four words at once.
        next = _mm_add_epi32(next, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
        cur = _mm_sha256msg2_epu32(next, w[(g + 3) & 3]);
      }
      __m128i msg =
          _mm_add_epi32(cur, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g)));
      // Each instruction does two rounds, using the low two words of msg; 0x0E brings the upper
      // two down for the second call. The variables swap roles after the first call and are back
      // in place after the second.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(msg, 0x0E));
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }
  // Undoes the lane arrangement, so the state is stored again as plain words a to h.
  tmp = _mm_shuffle_epi32(abef, 0x1B);
  cdgh = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(tmp, cdgh, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(cdgh, tmp, 8));
}

#endif

using Compress = void (*)(std::uint32_t*, const std::uint8_t*, std::size_t);

Compress pick_compress() {
#if defined(__x86_64__)
  if (has_sha_extensions()) return compress_sha_ni;
#endif
  return compress_portable;
}

// Chosen once per process; the choice is a plain read after that.
const Compress kCompress = pick_compress();

}  // namespace

Hasher::Hasher() : Hasher(Mode::fastest) {}

Hasher::Hasher(Mode mode) : state_(kInitial), portable_(mode == Mode::portable) {}

// Any split of the input gives the same digest. With 10 bytes held and 200 arriving, 54 complete
// the held block, two blocks (128 bytes) are hashed straight from the input and 18 are kept.
void Hasher::update(std::string_view bytes) {
  const auto compress = portable_ ? compress_portable : kCompress;
  auto p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t n = bytes.size();
  length_ += n;
  if (held_ > 0) {
    std::size_t take = std::min(n, block_.size() - held_);
    std::memcpy(block_.data() + held_, p, take);
    held_ += take;
    p += take;
    n -= take;
    // Still short of a full block, so all input has been taken in.
    if (held_ < block_.size()) return;
    compress(state_.data(), block_.data(), 1);
    held_ = 0;
  }
  if (n >= 64) {
    compress(state_.data(), p, n / 64);
    p += n / 64 * 64;
    n %= 64;
  }
  if (n > 0) {
    std::memcpy(block_.data(), p, n);
    held_ = n;
  }
}

Digest Hasher::finish() {
  // Saved first, because the padding also goes through update() and adds to length_.
  const std::uint64_t bits = length_ * 8;
  // The padding runs from 1 to 64 bytes, so 72 always fits it and the length, and the 0x80 is
  // never overwritten. With 3 bytes held it is 53, filling one block; with 60 held it is also 60,
  // filling two.
  std::uint8_t tail[72] = {0x80};
  // Pad to 56 bytes past a block boundary, then the length in bits, big-endian.
  std::size_t pad = (held_ < 56 ? 56 - held_ : 120 - held_);
  for (int i = 0; i < 8; ++i) tail[pad + std::size_t(i)] = std::uint8_t(bits >> (56 - 8 * i));
  update(std::string_view(reinterpret_cast<const char*>(tail), pad + 8));
  Digest d{};
  for (std::size_t i = 0; i < 8; ++i) {
    d[4 * i] = std::uint8_t(state_[i] >> 24);
    d[4 * i + 1] = std::uint8_t(state_[i] >> 16);
    d[4 * i + 2] = std::uint8_t(state_[i] >> 8);
    d[4 * i + 3] = std::uint8_t(state_[i]);
  }
  // The hasher starts again, so a second finish() is the digest of nothing, not garbage.
  state_ = kInitial;
  length_ = 0;
  held_ = 0;
  return d;
}

Digest digest(std::string_view bytes) {
  Hasher h;
  h.update(bytes);
  return h.finish();
}

std::string to_hex(const Digest& digest) {
  return common::hex::encode(digest);
}

std::string hex(std::string_view bytes) {
  return to_hex(digest(bytes));
}

// Reads from the descriptor's current position to its end and leaves it open. A limit of
// UINT64_MAX means no cap.
Result<Digest, IoError> digest_fd(int fd, std::uint64_t limit) {
  Hasher h;
  std::vector<char> buf(1 << 16);
  std::uint64_t remaining = limit;
  for (;;) {
    // One byte past the cap is enough to know the input is too long.
    std::size_t want = remaining == UINT64_MAX
                           ? buf.size()
                           : std::size_t(std::min<std::uint64_t>(remaining + 1, buf.size()));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    if (n == 0) break;
    // With a limit of 10 the first read asks for 11 bytes. Once remaining is 0 a single byte is
    // still requested, which tells an input of exactly the limit from a longer one.
    if (std::uint64_t(n) > remaining)
      return std::unexpected(IoError::from_errno(EINVAL, "SHA-256 input exceeds byte limit"));
    h.update(std::string_view(buf.data(), std::size_t(n)));
    if (remaining != UINT64_MAX) remaining -= std::uint64_t(n);
  }
  return h.finish();
}

}  // namespace common::sha256
