// Inserting and merging one million symbols into the link table: each name
// is first referenced (undefined) by one file and then defined by another,
// so every symbol goes through two lookups and two merges.  Reports the
// time per symbol.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "objfile/handle.h"
#include "objfile/link_info.h"
#include "objfile/linkhash.h"
#include "objfile/section.h"
#include "objfile/symbol.h"
#include "objfile/targets.h"

namespace {

constexpr size_t kSymbols = 1000000;

std::vector<std::string> make_names() {
  std::vector<std::string> names;
  names.reserve(kSymbols);
  char buf[48];
  for (size_t i = 0; i < kSymbols; i++) {
    // The index makes each name unique and the product varies its tail: i = 1 ends in
    // "1_9e3779b1". The longest name has 40 characters, which fits buf.
    snprintf(buf, sizeof buf, "_ZN4vk_bench6symbolE%zu_%zx", i, i * 2654435761u);
    names.emplace_back(buf);
  }
  return names;
}

void BM_InsertAndMerge(benchmark::State& state) {
  // Built before the loop and kept across runs, so formatting the names is never timed.
  static const std::vector<std::string> names = make_names();
  kam_format_vector v = kam_vector_defaults({"bench", kam_flavour_elf, KAM_ENDIAN_BIG, 0,
                                             0xffffffff, '/', 15, 0});
  v.begin_format[kam_kind_object] = [](kam*) { return true; };
  kam template_handle{};
  template_handle.target = &v;
  kam_link_callback_table callbacks{};
  for (auto _ : state) {
    state.PauseTiming();
    kam* out = kam_new_named_handle("out", &template_handle);
    kam* in = kam_new_named_handle("in", &template_handle);
    asection* text = kam_create_section(in, ".text");
    kam_link_info info{};
    info.callbacks = &callbacks;
    info.output = out;
    // Each round needs a new table; in a used one the references would find symbols already
    // defined.
    info.hash = _kam_generic_new_link_table(out);
    state.ResumeTiming();
    for (const auto& n : names)
      _kam_generic_link_add_one_symbol(&info, in, n.c_str(), 0, kam_und_section(), 0, nullptr,
                                       false, false, nullptr);
    // Starts only after every name has been referenced, so each definition is looked up in a table
    // of full size.
    for (size_t i = 0; i < names.size(); i++)
      _kam_generic_link_add_one_symbol(&info, in, names[i].c_str(), KAM_SYM_GLOBAL, text, i,
                                       nullptr, false, false, nullptr);
    state.PauseTiming();
    // The table was made for out, so it is released while out is still open.
    info.hash->release(out);
    kam_close_after_done(in);
    kam_close_after_done(out);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kSymbols));
  // Rate plus invert gives seconds per symbol: a round of 0.2 s yields 2e-7, printed as 200n.
  state.counters["ns_per_symbol"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kSymbols,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_InsertAndMerge)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
