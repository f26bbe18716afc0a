#pragma once

#include <cstddef>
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

/// Appends what `fd` holds up to its end to `out`, again after an
/// interrupted read, in reads of 64 KiB; stops early once `out` holds more
/// than `limit` bytes (the caller tells a source too large by its size).
/// 0, or the errno of the read that failed.
int readUpTo(int fd, std::string& out, std::size_t limit);

}  // namespace kavrel
