// Fuzzes the .pcf parser, the model conversion and the writer. For any text: parsing and
// conversion either succeed or fail with an error (never a crash or a hang); a syntax error
// points inside the text; and a model that converts prints a text that parses and converts to an
// equal model, which prints the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/pcf/grammar.h"
#include "libs/pcf/pcf.h"

namespace {

using pcf::Pcf;
using pcf::PcfParser;
using pcf::PcfRule;

[[noreturn]] void fail(const char* what, std::string_view text, std::string_view printed = {}) {
  std::fprintf(stderr, "property failed: %s\ntext: '%.*s'\nprinted: '%.*s'\n", what,
               static_cast<int>(text.size()), text.data(), static_cast<int>(printed.size()),
               printed.data());
  std::abort();
}

support::Result<Pcf> load(std::string_view text) {
  auto parsed = PcfParser::parse(PcfRule::pcf, text);
  if (!parsed) {
    const pcf::PcfSyntaxError& error = parsed.error();
    if (error.position > text.size() || error.expected.empty()) fail("odd syntax error", text);
    std::string display;
    error.print(display);
    return std::move(parsed).error().into_context("Error parsing pcf");
  }
  return Pcf::from_pairs(std::move(*parsed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto model = load(text);
  if (!model) {
    std::string display;
    model.error().print(display);
    return 0;
  }
  pcf::StringSink sink;
  if (!model->print(sink)) fail("printing to a string failed", text);
  auto reloaded = load(sink.text);
  if (!reloaded) fail("the printed model does not load", text, sink.text);
  if (!(*reloaded == *model)) fail("the printed model loads as another model", text, sink.text);
  pcf::StringSink again;
  if (!reloaded->print(again) || again.text != sink.text) fail("printing is not stable", text, sink.text);
  return 0;
}
