// Parsing and printing of trace records on lines shaped like a real trace: half states, half
// events of one to nine pairs (hardware counters with ten-digit values), a few communications.
// Bytes per second are those of the line text. Run: build/bench/record_bench
// (--benchmark_filter=Parse to pick some).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/prv/block_scan.h"
#include "libs/prv/record.h"

namespace {

// A small deterministic generator, so every run times the same lines.
class Random {
 public:
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }

 private:
  std::uint64_t state_ = 88172645463325252u;
};

void add_field(std::string& line, std::uint64_t value) {
  line += ':';
  line += std::to_string(value);
}

std::string make_line(Random& random, std::uint64_t time) {
  const std::uint64_t thread = random.below(64);
  std::string line;
  const std::uint64_t kind = random.below(100);
  line += kind < 50 ? '1' : kind < 98 ? '2' : '3';
  add_field(line, thread + 1);
  add_field(line, 1);
  add_field(line, thread / 4 + 1);
  add_field(line, thread % 4 + 1);
  add_field(line, time);
  if (kind < 50) {
    add_field(line, time + 1000 + random.below(200000));
    add_field(line, random.below(4) == 0 ? random.below(16) : 1);
  } else if (kind < 98) {
    const std::uint64_t pairs = 1 + random.below(9);
    for (std::uint64_t i = 0; i < pairs; ++i) {
      const bool counter = random.below(3) != 0;
      add_field(line, counter ? 42000050 + random.below(10) : 50000001 + random.below(5));
      add_field(line, counter ? random.below(5000000000) : random.below(60));
    }
  } else {
    add_field(line, time + random.below(1000));
    add_field(line, random.below(64) + 1);
    add_field(line, 1);
    add_field(line, random.below(16) + 1);
    add_field(line, 1);
    add_field(line, time + random.below(100000));
    add_field(line, time + random.below(100000));
    add_field(line, random.below(100000));
    add_field(line, random.below(10));
  }
  return line;
}

// Lines of about 80 bytes on average, as in generated traces; enough of them to leave the
// branch predictor no pattern to learn.
const std::vector<std::string>& sample_lines() {
  static const std::vector<std::string> lines = [] {
    Random random;
    std::vector<std::string> out;
    std::uint64_t time = 90000000;
    for (int i = 0; i < 20000; ++i) {
      time += random.below(3000);
      out.push_back(make_line(random, time));
    }
    return out;
  }();
  return lines;
}

std::size_t total_bytes(const std::vector<std::string>& lines) {
  std::size_t bytes = 0;
  for (const std::string& line : lines) bytes += line.size() + 1;
  return bytes;
}

void BM_ParseInto(benchmark::State& state) {
  const auto& lines = sample_lines();
  prv::TraceRecord record;
  for (auto _ : state) {
    for (const std::string& line : lines) {
      auto error = prv::TraceRecord::parse_into(line, record);
      benchmark::DoNotOptimize(error);
      benchmark::DoNotOptimize(record);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(lines)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_ParseInto);

// Lines in one buffer with the padding the reader guarantees, as RecordFields reads them.
struct PaddedLines {
  std::string text;
  std::vector<std::string_view> views;
};

const PaddedLines& padded_lines() {
  static const PaddedLines padded = [] {
    PaddedLines out;
    const auto& lines = sample_lines();
    out.text.assign(prv::RecordFields::padding_before, '\n');
    for (const std::string& line : lines) {
      out.text += line;
      out.text += '\n';
    }
    out.text.append(prv::RecordFields::padding_after, '\n');
    std::size_t at = prv::RecordFields::padding_before;
    for (const std::string& line : lines) {
      out.views.emplace_back(out.text.data() + at, line.size());
      at += line.size() + 1;
    }
    return out;
  }();
  return padded;
}

// Locating and checking the fields, as the check tool does for every line.
void BM_ScanFields(benchmark::State& state) {
  const auto& lines = padded_lines();
  prv::RecordFields fields;
  for (auto _ : state) {
    for (std::string_view line : lines.views) {
      bool taken = fields.scan(line);
      benchmark::DoNotOptimize(taken);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(sample_lines())));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.views.size()));
}
BENCHMARK(BM_ScanFields);

// The same check of every line, done for the whole buffer at once on the given path (0 the byte
// loop, 1 SSE2, 2 AVX2), with the first `wanted` fields located (the second argument).
void BM_ScanBlock(benchmark::State& state) {
  const auto path = static_cast<prv::ScanPath>(state.range(0));
  if (!prv::scan_path_available(path)) {
    state.SkipWithError("path not available on this CPU");
    return;
  }
  const auto wanted = static_cast<std::size_t>(state.range(1));
  const auto& lines = padded_lines();
  const std::string_view text = std::string_view(lines.text).substr(
      prv::RecordFields::padding_before,
      lines.text.size() - prv::RecordFields::padding_before - prv::RecordFields::padding_after);
  prv::RecordFields fields;
  for (auto _ : state) {
    std::size_t taken = 0;
    prv::internal::BlockScanner scanner(text.data(), text.size(), wanted, path);
    while (const std::size_t count = scanner.next_batch()) {
      for (std::size_t i = 0; i < count; ++i) {
        const auto& line = scanner.line(i);
        if (!line.taken) continue;
        scanner.locate(line, fields);
        ++taken;
      }
    }
    benchmark::DoNotOptimize(taken);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(sample_lines())));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.views.size()));
}
BENCHMARK(BM_ScanBlock)->ArgsProduct({{0, 1, 2}, {0, 11}});

// Scanning and then converting the time fields only, as the chop tool does.
void BM_ScanFieldsAndTimes(benchmark::State& state) {
  const auto& lines = padded_lines();
  prv::RecordFields fields;
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::string_view line : lines.views) {
      if (!fields.scan(line)) continue;
      sum += fields.value(4);
      if (fields.kind() == prv::TraceRecord::Kind::State) sum += fields.value(5);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(sample_lines())));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.views.size()));
}
BENCHMARK(BM_ScanFieldsAndTimes);

// Scanning and converting every field: what a full parse costs this way.
void BM_ScanFieldsAndAllValues(benchmark::State& state) {
  const auto& lines = padded_lines();
  prv::RecordFields fields;
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::string_view line : lines.views) {
      if (!fields.scan(line)) continue;
      for (std::size_t i = 0; i < fields.size(); ++i) sum += fields.value(i);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(sample_lines())));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.views.size()));
}
BENCHMARK(BM_ScanFieldsAndAllValues);

void BM_Print(benchmark::State& state) {
  const auto& lines = sample_lines();
  std::vector<prv::TraceRecord> records;
  for (const std::string& line : lines) records.push_back(*prv::TraceRecord::parse(line));
  std::string out;
  for (auto _ : state) {
    for (const prv::TraceRecord& record : records) {
      out.clear();
      record.print(out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(lines)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_Print);

// Numbers of one digit count at a time: the printer's cost by magnitude.
void BM_AppendU64(benchmark::State& state) {
  const int digits = static_cast<int>(state.range(0));
  std::vector<std::uint64_t> values;
  Random random;
  std::uint64_t low = 1;
  for (int i = 1; i < digits; ++i) low *= 10;
  for (int i = 0; i < 1024; ++i) values.push_back(digits == 1 ? random.below(10) : low + random.below(low));
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (std::uint64_t value : values) prv::append_u64(out, value);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_AppendU64)->Arg(1)->Arg(2)->Arg(8)->Arg(10)->Arg(19);

}  // namespace

BENCHMARK_MAIN();
