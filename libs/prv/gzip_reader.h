// Reading a gzip-compressed record file: every member in turn, as `gzip -d` does, inflated by
// isa-l, with zlib's checks and failures. Private to libs/prv.
#pragma once

#include "libs/prv/trace_io.h"

namespace prv::internal {

/// A reader of the gzip file open at `fd`, which it owns. It inflates on the caller's thread;
/// the read-ahead reader moves that work to a thread of its own.
ByteReaderPtr make_gzip_reader(int fd);

}  // namespace prv::internal
