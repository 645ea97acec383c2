// Reading ahead: runs a reader on a thread of its own, a few blocks ahead of its caller, so that
// inflating a gzip trace overlaps with the tool's work on it. Private to libs/prv.
#pragma once

#include "libs/prv/trace_io.h"

namespace prv::internal {

/// A reader that gives what `source` gives, failures included, read on a thread of its own into
/// a bounded queue of blocks.
ByteReaderPtr make_read_ahead_reader(ByteReaderPtr source);

}  // namespace prv::internal
