#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace kavrel {

/// What writeAll returns when the system took no byte and gave no reason
/// (a write that returned 0).
constexpr int kNothingWritten = -1;

/// Writes all of `data` to `fd`, again after an interrupted or short write.
/// 0 when all of it was written; else the errno of the write that failed,
/// or kNothingWritten.
int writeAll(int fd, std::string_view data);

/// How a read up to a limit ended.
struct ReadEnd {
  /// The errno of the read that failed; 0 when none did.
  int error = 0;
  /// A read brought more than the limit allows; what it brought was not kept.
  bool overLimit = false;
};

/// Appends what `fd` holds up to its end to `out`, again after an
/// interrupted read, in reads of up to 64 KiB; `out` never grows past
/// `limit` bytes: the read that would take it there ends the reading with
/// overLimit.
ReadEnd readUpTo(int fd, std::string& out, std::size_t limit);

/// Reads into `room` until it is full or `fd` is at its end, again after an
/// interrupted or short read; `got` says how many bytes arrived. 0, or the
/// errno of the read that failed.
int readInto(int fd, std::span<char> room, std::size_t& got);

}  // namespace kavrel
