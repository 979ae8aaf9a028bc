/*
 * Describes I/O failures as a kind, an errno, a text and an optional inner cause. Errors built
 * from an errno derive their kind from it, while custom ones state their kind and carry code 0.
 * The kind is coarse, and errno_kind_name gives a finer name for the same errno. Causes form a
 * chain that callers walk from the outer failure inwards.
 */
#include "common/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using common::IoError;
using common::IoKind;

// Callers compare the errno through `code`; the error does not read as a number by itself.
static_assert(!std::is_convertible_v<IoError, int>);

TEST(IoError, EachFormKeepsItsKindCodeAndMessage) {
  struct Case {
    const char* name;
    IoError error;
    IoKind kind;
    int code;
    std::string message;
  };
  // from_errno takes the system's text unless given its own, os_error adds the number in brackets
  // (EPIPE is 32 on Linux), and for_path puts the path and ": " in front of either text. EFBIG has
  // no kind of its own, so it reads as Other, but its code is kept.
  const Case cases[] = {
      {"errno", IoError::from_errno(ENOENT), IoKind::NotFound, ENOENT, "No such file or directory"},
      {"errno outside the map", IoError::from_errno(EFBIG), IoKind::Other, EFBIG, "File too large"},
      {"errno with a text of its own", IoError::from_errno(EPERM, "not a private folder"),
       IoKind::PermissionDenied, EPERM, "not a private folder"},
      {"errno with its number", IoError::os_error(EPIPE), IoKind::BrokenPipe, EPIPE,
       "Broken pipe (os error 32)"},
      {"custom", IoError::custom(IoKind::TimedOut, "HTTP connect timed out"), IoKind::TimedOut, 0,
       "HTTP connect timed out"},
      {"custom without a text", IoError::custom(IoKind::Other, ""), IoKind::Other, 0, ""},
      {"path", IoError::for_path("/state/x.json", ENOENT), IoKind::NotFound, ENOENT,
       "/state/x.json: No such file or directory"},
      {"path with detail", IoError::for_path("/state/x.json", EFBIG, "larger than 8 bytes"),
       IoKind::Other, EFBIG, "/state/x.json: larger than 8 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind, c.kind) << c.name;
    EXPECT_EQ(c.error.code, c.code) << c.name;
    EXPECT_EQ(c.error.message(), c.message) << c.name;
  }
}

TEST(IoError, ErrnoMapsToTheStandardKinds) {
  // Several errnos share a kind, such as EACCES and EPERM, so the errno can't be worked out from
  // the kind. Unmapped values and 0 fall to Other.
  const std::pair<int, IoKind> cases[] = {
      {ENOENT, IoKind::NotFound},
      {EACCES, IoKind::PermissionDenied},
      {EPERM, IoKind::PermissionDenied},
      {ECONNREFUSED, IoKind::ConnectionRefused},
      {ECONNRESET, IoKind::ConnectionReset},
      {EPIPE, IoKind::BrokenPipe},
      {EEXIST, IoKind::AlreadyExists},
      {EAGAIN, IoKind::WouldBlock},
      {EINVAL, IoKind::InvalidInput},
      {ETIMEDOUT, IoKind::TimedOut},
      {EINTR, IoKind::Interrupted},
      {ENOSYS, IoKind::Unsupported},
      {ENOTSUP, IoKind::Unsupported},
      {EBUSY, IoKind::ResourceBusy},
      {0, IoKind::Other},
      {EIO, IoKind::Other},
  };
  for (auto [code, kind] : cases) EXPECT_EQ(common::io_kind_of(code), kind) << code;
  // interrupted() goes by the kind: the custom error below has code 0 and still counts, and a text
  // of its own doesn't hide EINTR.
  EXPECT_TRUE(IoError::from_errno(EINTR, "selection cancelled").interrupted());
  EXPECT_TRUE(IoError::custom(IoKind::Interrupted, "interrupted").interrupted());
  EXPECT_FALSE(IoError::from_errno(EIO).interrupted());
}

// Stored failure records name the kind; the finer names stay under Other for callers that branch.
TEST(IoError, EveryErrnoHasOneKindAndOneStoredName) {
  struct Case {
    int code;
    IoKind kind;
    std::string_view name;
  };
  // In the first four rows the name equals the kind. In the next five the kind is Other and the
  // name alone tells the errnos apart. The last two have neither, so they are "Uncategorized".
  const Case cases[] = {
      {ENOENT, IoKind::NotFound, "NotFound"},
      {EPERM, IoKind::PermissionDenied, "PermissionDenied"},
      {EOPNOTSUPP, IoKind::Unsupported, "Unsupported"},
      {EBUSY, IoKind::ResourceBusy, "ResourceBusy"},
      {ENOSPC, IoKind::Other, "StorageFull"},
      {ENOTDIR, IoKind::Other, "NotADirectory"},
      {EFBIG, IoKind::Other, "FileTooLarge"},
      {EXDEV, IoKind::Other, "CrossesDevices"},
      {ENAMETOOLONG, IoKind::Other, "InvalidFilename"},
      {EIO, IoKind::Other, "Uncategorized"},
      {0, IoKind::Other, "Uncategorized"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::io_kind_of(c.code), c.kind) << c.code;
    EXPECT_EQ(common::errno_kind_name(c.code), c.name) << c.code;
  }
}

// The HTTP classifiers walk from the outer failure to the socket's: each link keeps its own kind,
// errno and text.
TEST(IoError, CauseChainKeepsEveryLink) {
  // Built from the inside out: the third argument is the cause, so the refused socket is the
  // innermost link.
  const IoError e = IoError::custom(
      IoKind::Other, "request failed",
      IoError::custom(IoKind::Other, "tcp connect error",
                      IoError::from_errno(ECONNREFUSED, "tcp connect error: refused")));
  std::vector<std::pair<IoKind, std::string>> seen;
  // The innermost link has a null cause, which ends the loop. The pointer borrows from e, so e
  // must outlive the walk.
  for (const IoError* at = &e; at; at = at->cause.get()) seen.emplace_back(at->kind, at->message());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::pair(IoKind::Other, std::string("request failed")));
  EXPECT_EQ(seen[2],
            std::pair(IoKind::ConnectionRefused, std::string("tcp connect error: refused")));
  EXPECT_EQ(e.cause->cause->code, ECONNREFUSED);
  EXPECT_EQ(e.message(), "request failed");  // the outer text alone, as users read it
}

}  // namespace
