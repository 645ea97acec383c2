// Writing a gzip-compressed file as one zlib stream on the writing thread: the encoder for
// callers that ask for no deflate threads. Private to libs/prv.
#pragma once

#include "libs/prv/trace_io.h"
#include "libs/support/result.h"

namespace prv::internal {

/// A writer of one gzip member into the file open at `fd`, which it owns (closed on failure
/// too); fails with "out of memory" when zlib has none for its encoder, "cannot start the gzip
/// encoder" otherwise.
support::Result<ByteWriterPtr> make_gzip_writer(int fd);

}  // namespace prv::internal
