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

#ifndef VK_HEAP_TEST_ASAN
// The VmFlags of the mapping that holds P (/proc/self/smaps), or "".
std::string vm_flags_of(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long long low = 0, high = 0;
    // (A mapping's first line starts with its range; no field line does.)
    if (sscanf(line.c_str(), "%llx-%llx", &low, &high) == 2) {
      const auto at = reinterpret_cast<uintptr_t>(p);
      inside = at >= low && at < high;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return "";
}

bool has_large_page_flag(const std::string& flags) {
  return flags.find(" hg") != std::string::npos;
}

bool system_has_large_pages() {
  return access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) == 0;
}
#endif

// The heap set aside and mappings of a large page or more are asked to come
// in large pages (the kernel marks them so); a small mapping is not.
TEST(HostHeap, LargeMemoryIsAdvisedForLargePages) {
#ifdef VK_HEAP_TEST_ASAN
  GTEST_SKIP() << "the sanitizer's allocator replaces the heap";
#else
  if (!system_has_large_pages()) GTEST_SKIP() << "no transparent large pages here";
  vktest::child_outcome r = vktest::run_in_child([] {
    host_prepare_heap(uint64_t{64} << 20);
    char* block = static_cast<char*>(malloc(size_t{8} << 20));
    if (block == nullptr || !in_heap(block)) _exit(1);
    if (!has_large_page_flag(vm_flags_of(block + (size_t{4} << 20)))) _exit(2);
    void* big = host_map_anonymous(uint64_t{8} << 20);
    void* small = host_map_anonymous(uint64_t{64} << 10);
    if (big == nullptr || small == nullptr) _exit(3);
    if (!has_large_page_flag(vm_flags_of(big))) _exit(4);
    if (has_large_page_flag(vm_flags_of(small))) _exit(5);
    _exit(0);
  });
  EXPECT_EQ(r.status, 0) << r.err;
#endif
}

}  // namespace
