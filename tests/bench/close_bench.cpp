// Opening 2,000 objects, reading their symbols and closing them: the cost
// of releasing each file's memory pool shows in the system time (the C
// library shrinking the heap) as much as in the wall time.  Reports the
// wall time per loop and the system time it took.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/io.h"

namespace {

constexpr int kFiles = 2000;

const std::string& object_path() {
  static vktest::scratch_dir* dir = new vktest::scratch_dir;
  static const std::string path = [] {
    std::string source;
    for (int i = 0; i < 200; i++)
      source += "int value_" + std::to_string(i) + " = " + std::to_string(i) +
                ";\nint function_" + std::to_string(i) + "(int x) { return x + value_" +
                std::to_string(i) + "; }\n";
    const std::string p = dir->file("many_symbols.o");
    if (vktest::compile_c("powerpc64-unknown-freebsd15.1", source, p).status != 0) abort();
    return p;
  }();
  return path;
}

double system_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// How the files are closed: each right after its symbols are read, or all
// at the end (as a link holds its inputs) in the order they were opened or
// in the reverse order.
enum class closing { each, in_order, reversed };

void read_and_close(benchmark::State& state, closing how) {
  const bool open_all = how != closing::each;
  const std::string& path = object_path();
  double system = 0;
  std::vector<kam*> files(open_all ? kFiles : 1);
  for (auto _ : state) {
    const double before = system_seconds();
    for (int i = 0; i < kFiles; i++) {
      kam*& abfd = files[open_all ? i : 0];
      abfd = kam_open_for_reading(path.c_str(), nullptr);
      if (!abfd || !kam_recognize_format(abfd, kam_kind_object)) abort();
      const long bytes = abfd->target->symtab_space_needed(abfd);
      auto** syms = static_cast<asymbol**>(kam_obj_alloc(abfd, static_cast<uint64_t>(bytes)));
      if (!syms || abfd->target->read_symbols(abfd, syms) <= 0) abort();
      if (!open_all) kam_close_after_done(abfd);
    }
    if (how == closing::in_order)
      for (kam* abfd : files) kam_close_after_done(abfd);
    if (how == closing::reversed)
      for (auto it = files.rbegin(); it != files.rend(); ++it) kam_close_after_done(*it);
    system += system_seconds() - before;
  }
  state.counters["system_s_per_loop"] = system / static_cast<double>(state.iterations());
}

void BM_CloseEach(benchmark::State& state) { read_and_close(state, closing::each); }
void BM_CloseAllInOrder(benchmark::State& state) { read_and_close(state, closing::in_order); }
void BM_CloseAllReversed(benchmark::State& state) { read_and_close(state, closing::reversed); }
BENCHMARK(BM_CloseEach)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CloseAllInOrder)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CloseAllReversed)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
