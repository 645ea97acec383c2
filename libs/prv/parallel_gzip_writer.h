// Writing a gzip-compressed file as pigz does: one member deflated in independent blocks on a
// deflate pool, written in order by an output thread of the writer's own. Private to libs/prv.
#pragma once

#include "libs/prv/deflate_pool.h"
#include "libs/prv/trace_io.h"

namespace prv::internal {

/// A writer of one gzip member into the file open at `fd`, which it owns, deflated on `pool`.
ByteWriterPtr make_parallel_gzip_writer(int fd, DeflatePool& pool);

}  // namespace prv::internal
