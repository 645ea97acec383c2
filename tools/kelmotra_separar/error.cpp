/*
 * Supplies the text and the cause chain for the separator tool's error types. print gives the user
 * message, print_debug a nested "Kind(inner)" form, and source the next error in the chain.
 * SepararError picks its variant alternative with std::get by kind(), so kind() must name the
 * alternative that value_ actually holds, or std::get throws std::bad_variant_access.
 */
#include "tools/kelmotra_separar/error.h"

namespace kelmotra_separar {

// Only the Io kind carries an OsError, and its text follows the prefix. The other two kinds are
// fixed messages.
void PrepareDirError::print(std::string& out) const {
  switch (kind_) {
    case Kind::AlreadyExists: out += "output path exists: consider using --reuse, --force, or --sufix"; return;
    case Kind::ItsNotADir: out += "output path exists but its not a directory"; return;
    case Kind::Io:
      out += "preparing output dir: ";
      os_.print(out);
      return;
  }
}

void PrepareDirError::print_debug(std::string& out) const {
  switch (kind_) {
    case Kind::AlreadyExists: out += "AlreadyExists"; return;
    case Kind::ItsNotADir: out += "ItsNotADir"; return;
    case Kind::Io:
      out += "Io(";
      os_.print_debug(out);
      out += ')';
      return;
  }
}

// Only Io has a cause; AlreadyExists and ItsNotADir end the chain.
const support::ErrorValue* PrepareDirError::source() const { return kind_ == Kind::Io ? &os_ : nullptr; }

// Whichever alternative cause_ holds, it is returned through its ErrorValue base, so callers need
// not know which one it is.
const support::ErrorValue& CopyAuxFilesError::cause() const {
  return std::visit([](const auto& cause) -> const support::ErrorValue& { return cause; }, cause_);
}

void CopyAuxFilesError::print_debug(std::string& out) const {
  out += "CopyAuxFilesError(";
  cause().print_debug(out);
  out += ')';
}

// CopyingAuxFiles prints only a fixed text and leaves its cause to be reached through source().
// The other kinds print their inner error's text.
void SepararError::print(std::string& out) const {
  switch (kind()) {
    case Kind::CreatingDirectory: std::get<PrepareDirError>(value_).print(out); return;
    case Kind::ReadingParaverTrace: std::get<prv::TraceFilesError>(value_).print(out); return;
    case Kind::CopyingAuxFiles: out += "copying auxiliary files (pcf, row)"; return;
    case Kind::Io:
      out += "creating the output directory: ";
      std::get<support::OsError>(value_).print(out);
      return;
    case Kind::Anyhow:
      out += "handled error: ";
      std::get<support::Error>(value_).print(out);
      return;
  }
}

// Each branch opens "Name(" and falls out of the switch, so the single ')' below closes all five
// kinds.
void SepararError::print_debug(std::string& out) const {
  switch (kind()) {
    case Kind::CreatingDirectory:
      out += "CreatingDirectory(";
      std::get<PrepareDirError>(value_).print_debug(out);
      break;
    case Kind::ReadingParaverTrace:
      out += "ReadingParaverTrace(";
      std::get<prv::TraceFilesError>(value_).print_debug(out);
      break;
    case Kind::CopyingAuxFiles:
      out += "CopyingAuxFiles(";
      std::get<CopyAuxFilesError>(value_).print_debug(out);
      break;
    case Kind::Io:
      out += "Io(";
      std::get<support::OsError>(value_).print_debug(out);
      break;
    case Kind::Anyhow:
      out += "Anyhow(";
      std::get<support::Error>(value_).print_debug(out);
      break;
  }
  out += ')';
}

// CreatingDirectory, ReadingParaverTrace and Anyhow skip the inner error, whose text print already
// includes, and go on to its source. CopyingAuxFiles and Io return the inner error itself.
const support::ErrorValue* SepararError::source() const {
  switch (kind()) {
    case Kind::CreatingDirectory: return std::get<PrepareDirError>(value_).source();
    case Kind::ReadingParaverTrace: return std::get<prv::TraceFilesError>(value_).source();
    case Kind::CopyingAuxFiles: return &std::get<CopyAuxFilesError>(value_).cause();
    case Kind::Io: return &std::get<support::OsError>(value_);
    case Kind::Anyhow: return std::get<support::Error>(value_).source();
  }
  // Reached only when kind() holds none of the five enumerators.
  return nullptr;
}

}  // namespace kelmotra_separar
