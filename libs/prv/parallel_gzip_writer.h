// Writing a gzip-compressed file as pigz does: one member deflated in independent blocks on a
// deflate pool, written in order by an output thread of the writer's own. Private to libs/prv.
#pragma once

#include "libs/prv/deflate_pool.h"
#include "libs/prv/trace_io.h"
#include "libs/support/result.h"

namespace prv::internal {

/// A writer of one gzip member into the file open at `fd`, which it owns (closed on failure
/// too), deflated on `pool`. Short of threads it does their work itself: the blocks of a pool
/// without threads are deflated on the writing thread, and without an output thread the
/// writing thread writes them, in order; the file's bytes are the same. Fails with "out of
/// memory" (its first block, or the encoder of a pool without threads) or "cannot start the
/// gzip encoder".
support::Result<ByteWriterPtr> make_parallel_gzip_writer(int fd, DeflatePool& pool);

}  // namespace prv::internal
