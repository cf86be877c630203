// What a routine writes to a stdio stream, as text: the printing routines
// of the library and the front end take a FILE*.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vktest {

// What FN writes to the stream it is given.
template <typename F>
std::string capture(F fn) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  fn(f);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

}  // namespace vktest
