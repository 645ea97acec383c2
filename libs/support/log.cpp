/*
 * Keeps the one sink in an atomic pointer, swapped without a lock; while it is null, write drops
 * every record.
 */
#include "libs/support/log.h"

#include <atomic>

namespace support::log {
namespace {
std::atomic<Sink> current_sink{nullptr};
}

void set_sink(Sink sink) { current_sink.store(sink); }
bool enabled() { return current_sink.load() != nullptr; }

void write(Level level, std::string_view message) {
  Sink sink = current_sink.load();
  if (sink != nullptr) sink(level, message);
}

}  // namespace support::log
