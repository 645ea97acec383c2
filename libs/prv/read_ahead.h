// Reading ahead: runs a reader on a thread of its own, a few blocks ahead of its caller, so that
// inflating a gzip trace overlaps with the tool's work on it. Private to libs/prv.
#pragma once

#include "libs/prv/trace_io.h"

namespace prv::internal {

/// A reader that gives what `source` gives, failures included, read on a thread of its own into
/// a bounded queue of blocks; `source` itself, read by the caller, when that thread does not
/// start. Short of memory the queue stays shorter; without memory for one block, reading fails
/// with "out of memory" after the bytes before it, as it does when the source runs out.
ByteReaderPtr make_read_ahead_reader(ByteReaderPtr source);

}  // namespace prv::internal
