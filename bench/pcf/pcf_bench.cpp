// Times the .pcf path on a generated file with one EVENT_TYPE block of many value lines (the
// shape of a large MPI or user-function table): parse, convert to the model, print it back.
// Usage: pcf_bench [VALUE_LINES] [RUNS]; prints the median of each step in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libs/pcf/grammar.h"
#include "libs/pcf/pcf.h"

namespace {

std::string generate(std::size_t value_lines) {
  std::string text =
      "DEFAULT_OPTIONS\n\nLEVEL               THREAD\nUNITS               NANOSEC\n"
      "LOOK_BACK           100\nSPEED               1\nFLAG_ICONS          ENABLED\n"
      "NUM_OF_STATE_COLORS 1000\nYMAX_SCALE          37\n\n\n"
      "STATES\n0 Idle\n1 Running\n\n\nSTATES_COLOR\n0 {117,195,255}\n1 {0,0,255}\n\n\n"
      "EVENT_TYPE\n0 60000019 User function\nVALUES\n";
  for (std::size_t i = 0; i < value_lines; ++i) {
    text += std::to_string(i);
    text += "   user_function_number_";
    text += std::to_string(i);
    text += " [libapp.so:1234]\n";
  }
  return text;
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument gives 0 from strtoull or atoi, with no error. Without arguments the run
  // is 100000 value lines and 11 runs.
  const std::size_t lines = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 11;
  const std::string text = generate(lines);
  using Clock = std::chrono::steady_clock;
  // Converts a clock duration to fractional milliseconds, so steps shorter than one millisecond
  // still show.
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };

  std::vector<double> parse_ms, convert_ms, print_ms;
  // Each run parses the same text again and moves its pairs into a new model. No step reuses the
  // work of an earlier run.
  for (int run = 0; run < runs; ++run) {
    const auto t0 = Clock::now();
    auto pairs = pcf::PcfParser::parse(pcf::PcfRule::pcf, text);
    const auto t1 = Clock::now();
    if (!pairs) {
      // A parse error prints its display form, while a conversion error below prints its debug
      // form. Either one ends the benchmark with status 1 before any time is printed.
      std::fprintf(stderr, "%s\n", pairs.error().display().c_str());
      return 1;
    }
    auto model = pcf::Pcf::from_pairs(std::move(*pairs));
    const auto t2 = Clock::now();
    if (!model) {
      std::fprintf(stderr, "%s\n", model.error().debug().c_str());
      return 1;
    }
    // The printed text only goes into this sink and is dropped with it, so only the printing is
    // timed.
    pcf::StringSink sink;
    // A failed print ends with status 1 and prints no message.
    if (!model->print(sink)) return 1;
    const auto t3 = Clock::now();
    parse_ms.push_back(ms(t1 - t0));
    convert_ms.push_back(ms(t2 - t1));
    print_ms.push_back(ms(t3 - t2));
  }
  // Megabytes here are decimal, text size divided by 1e6.
  std::printf("pcf with %zu value lines (%.1f MB), median of %d runs:\n", lines,
              static_cast<double>(text.size()) / 1e6, runs);
  std::printf("  parse   %8.2f ms\n  convert %8.2f ms\n  print   %8.2f ms\n", median(parse_ms),
              median(convert_ms), median(print_ms));
  return 0;
}
