// Demangling speed: real names from the installed LLVM libraries (ns per
// name), and synthetic names of growing length to show linear cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "support/demangle.h"

namespace {

// The list is built once, on the first call, so the llvm-nm runs stay outside the timed loop.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const char* lib : {"/usr/lib/x86_64-linux-gnu/libLLVM-14.so.1",
                            "/usr/lib/llvm-14/lib/libclang-cpp.so.14"}) {
      vktest::run_result r =
          vktest::run({"llvm-nm", "-D", "--defined-only", "--no-sort", "--format=just-symbols", lib});
      std::istringstream in(r.out);
      for (std::string line; std::getline(in, line);) {
        // Cuts a symbol version off: "_Z1fv@@V1" becomes "_Z1fv". Without an '@', find gives npos
        // and the whole line stays.
        line = line.substr(0, line.find('@'));
        if (line.compare(0, 2, "_Z") == 0) out.push_back(line);
      }
    }
    // The benchmark reads names[0] and wraps at size(), so the list must not be empty when nm
    // yields nothing.
    if (out.empty())
      out = {"_ZNSt6vectorIiSaIiEE9push_backERKi", "_ZN4llvm5APInt12tcMultiplyPartEPmPKmmmjb",
             "_ZNK4llvm5Value7getNameEv", "_ZZ1fvENKUlvE_clEv"};
    std::sort(out.begin(), out.end());
    // unique drops only adjacent repeats, hence the sort before it.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }();
  return names;
}

void BM_DemangleLlvmCorpus(benchmark::State& state) {
  const auto& names = corpus();
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& n = names[i];
    char* r = itanium_demangle(n.c_str(), DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_ANSI);
    benchmark::DoNotOptimize(r);
    free(r);
    bytes += n.size();
    if (++i == names.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["names"] = static_cast<double>(names.size());
}
BENCHMARK(BM_DemangleLlvmCorpus);

// A function of N parameters of a few shapes, some referring back to
// earlier substitutions.
std::string synthetic(int n) {
  // The order matters: "S_" and "RKS0_" refer back to components that the first two shapes have
  // already introduced. Six parameters add 33 characters, so synthetic(6) is 37 long.
  static const char* const shapes[] = {"PKc", "N3abc3defE", "S_", "RKS0_", "i", "St6vectorIiE"};
  std::string s = "_Z1f";
  for (int i = 0; i < n; ++i) s += shapes[i % 6];
  return s;
}

void BM_DemangleByLength(benchmark::State& state) {
  std::string name = synthetic(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    char* r = itanium_demangle(name.c_str(), DEMANGLE_OPT_PARAMS | DEMANGLE_OPT_NO_DEPTH_LIMIT);
    benchmark::DoNotOptimize(r);
    free(r);
  }
  // N is the length of the mangled name, not the parameter count: 8 parameters give 4 + 33 + 13 =
  // 50.
  state.SetComplexityN(static_cast<int64_t>(name.size()));
}
BENCHMARK(BM_DemangleByLength)->RangeMultiplier(4)->Range(8, 512)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
