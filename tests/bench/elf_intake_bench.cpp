// ELF symbol intake: one million global names, half of them first
// referenced by one object and then all of them defined by another, both
// made by llvm-mc for the default PowerPC64 target and added to a fresh
// ELF link table.  Reports the time per symbol-table entry taken in (1.5
// million entries per round).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "common/testutil.h"
#include "objfile/elflink/elflink.h"
#include "objfile/elflink/elflink_table.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/link_info.h"

namespace {

constexpr size_t kSymbols = 1000000;

std::string name_of(size_t i) {
  char buf[64];
  snprintf(buf, sizeof buf, "_ZN4vk_bench6symbolE%zu_%zx", i, i * 2654435761u);
  return buf;
}

struct inputs {
  vktest::scratch_dir dir;
  std::string refs, defs;
  inputs() {
    std::string r, d;
    r.reserve(kSymbols * 20);
    d.reserve(kSymbols * 60);
    for (size_t i = 0; i < kSymbols; i++) {
      const std::string n = name_of(i);
      if (i % 2 == 0) r += ".globl " + n + "\n";
      d += ".globl " + n + "\n" + n + ": .byte 0\n";
    }
    refs = dir.file("refs.o");
    defs = dir.file("defs.o");
    for (auto [text, out] : {std::pair{&r, &refs}, std::pair{&d, &defs}}) {
      auto res = vktest::assemble("powerpc64-unknown-freebsd15.1", *text, *out);
      if (res.status != 0) fprintf(stderr, "llvm-mc failed: %s\n", res.err.c_str());
    }
  }
};

kam* open_object(const std::string& path) {
  kam* f = kam_open_for_reading(path.c_str(), nullptr);
  if (f != nullptr && !kam_recognize_format(f, kam_kind_object)) {
    kam_close_after_done(f);
    return nullptr;
  }
  return f;
}

void BM_ElfSymbolIntake(benchmark::State& state) {
  static inputs in;
  kam_link_callback_table callbacks{};
  uint64_t entries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    kam* out = kam_open_for_writing("/dev/null", "elf64-powerpc-freebsd");
    kam_assign_format(out, kam_kind_object);
    kam* refs = open_object(in.refs);
    kam* defs = open_object(in.defs);
    if (out == nullptr || refs == nullptr || defs == nullptr) {
      state.SkipWithError("inputs");
      break;
    }
    kam_link_info info{};
    info.callbacks = &callbacks;
    info.output = out;
    info.keep_memory = 1;
    info.max_cache_size = ~uint64_t{0};
    info.hash = _kam_elf_new_link_hash_table(out);
    state.ResumeTiming();
    if (!elf_link_add_object_symbols(refs, &info) || !elf_link_add_object_symbols(defs, &info)) {
      state.SkipWithError("intake failed");
      break;
    }
    state.PauseTiming();
    entries += kSymbols + kSymbols / 2;
    info.hash->release(out);
    kam_close_after_done(defs);
    kam_close_after_done(refs);
    kam_close_after_done(out);
    state.ResumeTiming();
  }
  // Seconds per entry (shown with an SI prefix, "n" for nanoseconds).
  state.counters["per_symbol"] = benchmark::Counter(
      static_cast<double>(entries), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_ElfSymbolIntake)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
