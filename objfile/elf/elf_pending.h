// Hooks and vector slots whose routines belong to parts of the library not
// built yet: ELF linking (symbol hiding, dynamic symbols, relocation
// output).  Until their code arrives
// each one refuses: it sets KAM_E_BAD_OPERATION and returns false, NULL,
// 0, or -1 for the count-returning (long) slots.  Every refusing hook is
// its own function, named by its slot, so the slot tables can be checked
// entry by entry; this is the one list of them, and a part that arrives
// replaces its entries here.
#pragma once

#include <type_traits>

#include "objfile/elf/elf_backend.h"
#include "objfile/errors.h"
#include "objfile/kam.h"

enum class elf_pending_hook {
  // ELF linking's defaults.
  discarded_reference_action,
};

// elf_pending<H, Slot>::op refuses with Slot's signature; a distinct
// function for every hook H.
template <elf_pending_hook H, typename Fn>
struct elf_pending;
template <elf_pending_hook H, typename R, typename... A>
struct elf_pending<H, R (*)(A...)> {
  static R op(A...) {
    kam_set_error(KAM_E_BAD_OPERATION);
    if constexpr (std::is_void_v<R>)
      return;
    else if constexpr (std::is_same_v<R, long>)
      return -1;
    else
      return R{};
  }
};

template <elf_pending_hook H, typename Fn>
constexpr Fn elf_pending_op = elf_pending<H, Fn>::op;

constexpr void elf_install_pending_hooks(elf_backend_data& b) {
  using H = elf_pending_hook;
  b.discarded_reference_action =
      elf_pending_op<H::discarded_reference_action, elf_slot::discarded_reference_action>;
}
