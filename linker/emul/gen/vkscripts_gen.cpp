// Writes the script files of the elf64ppc and elf32ppc emulations into the
// directory given as the only argument: "elf64ppc.<suffix>" and
// "elf32ppc.<suffix>" for every variant, from the same generator as the
// compiled-in scripts.
#include <cstdio>
#include <string>

#include "linker/emul/ppc_scripts.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 1;
  }
  struct emulation {
    const char* name;
    const ppc_script_params& params;
  };
  const emulation emulations[] = {{"elf64ppc", ppc64_script_params},
                                  {"elf32ppc", ppc32_script_params}};
  for (const emulation& e : emulations)
    for (const char* const* s = ppc_script_suffixes; *s != nullptr; ++s) {
      ppc_script_variant v;
      if (!ppc_script_variant_of(*s, &v)) return 1;
      const std::string text = ppc_script_compose(e.params, v);
      const std::string path = std::string(argv[1]) + "/" + e.name + "." + *s;
      FILE* f = fopen(path.c_str(), "wb");
      if (f == nullptr) {
        perror(path.c_str());
        return 1;
      }
      const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
      if (fclose(f) != 0 || !ok) {
        perror(path.c_str());
        return 1;
      }
    }
  return 0;
}
