// Readying the heap for a link: runs in a forked child, since it changes how
// the whole process allocates.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "support/child_process.h"
#include "support/host.h"

#if defined(__SANITIZE_ADDRESS__)
#define VK_HEAP_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VK_HEAP_TEST_ASAN 1
#endif
#endif

namespace {

#ifndef VK_HEAP_TEST_ASAN
// Is P within the heap's mapping, by /proc/self/maps?
bool in_heap(const void* p) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("[heap]") == std::string::npos) continue;
    unsigned long long low = 0, high = 0;
    if (sscanf(line.c_str(), "%llx-%llx", &low, &high) != 2) continue;
    const auto at = reinterpret_cast<uintptr_t>(p);
    if (at >= low && at < high) return true;
  }
  return false;
}
#endif

// Blocks of every size still come and go, the large ones included; where
// the C library is the system's own, a block of a few megabytes now comes
// from the heap set aside (it used to be a mapping of its own).
TEST(HostHeap, PreparedHeapServesBlocksFromTheReservedRange) {
  vktest::child_outcome r = vktest::run_in_child([] {
    char* const before = static_cast<char*>(sbrk(0));
    host_prepare_heap(uint64_t{64} << 20);
    for (size_t size : {size_t{16}, size_t{4000}, size_t{200} << 10, size_t{4} << 20,
                        size_t{40} << 20}) {
      char* p = static_cast<char*>(malloc(size));
      if (p == nullptr) _exit(1);
      memset(p, 0x5a, size);
      if (p[size - 1] != 0x5a) _exit(2);
      free(p);
    }
#ifndef VK_HEAP_TEST_ASAN
    char* const top = static_cast<char*>(sbrk(0));
    if (top - before < (ptrdiff_t{64} << 20)) _exit(3);  // the range is set aside
    char* p = static_cast<char*>(malloc(size_t{4} << 20));
    if (p == nullptr || !in_heap(p)) _exit(4);
    free(p);
    if (static_cast<char*>(sbrk(0)) != top) _exit(5);  // and kept after frees
#else
    (void)before;
#endif
    _exit(0);
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
