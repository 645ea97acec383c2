// The logging facade: diagnostic records (a rollback's steps, a tool's warnings) go here.
// No program installs a sink, so by default they produce no output.
#pragma once

#include <string_view>

namespace support::log {

enum class Level { Error, Warn, Info, Debug, Trace };

using Sink = void (*)(Level level, std::string_view message);

/// Installs `sink` for the rest of the process (nullptr removes it).
void set_sink(Sink sink);
/// True when a sink is installed: callers skip building costly messages otherwise.
bool enabled();
/// Hands the record to the sink, if any.
void write(Level level, std::string_view message);

inline void warn(std::string_view message) { write(Level::Warn, message); }
inline void info(std::string_view message) { write(Level::Info, message); }
inline void debug(std::string_view message) { write(Level::Debug, message); }

}  // namespace support::log
