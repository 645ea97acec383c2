// Writing a gzip-compressed file as one zlib stream on the writing thread: the encoder for
// callers that ask for no deflate threads. Private to libs/prv.
#pragma once

#include "libs/prv/trace_io.h"
#include "libs/support/result.h"

namespace prv::internal {

/// A writer of one gzip member into the file open at `fd`, which it owns (closed on failure
/// too); fails with "cannot start the gzip encoder".
support::Result<ByteWriterPtr> make_gzip_writer(int fd);

}  // namespace prv::internal
