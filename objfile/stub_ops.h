// Constant-result operations for the target-vector slots of formats that
// lack a feature, and a refusing operation of any slot type for slots whose
// format has not filled them.
#pragma once

#include <type_traits>

#include "objfile/errors.h"
#include "objfile/kam.h"

bool _kam_stub_refuse(kam* abfd);
bool _kam_stub_refuse_link(kam* abfd, kam_link_info* info);
long _kam_stub_refuse_count(kam* abfd);
void* _kam_stub_no_member_header(kam* abfd);
kam_probe_cleanup _kam_stub_not_this_format(kam* abfd);
char* _kam_stub_core_command(kam* abfd);
int _kam_stub_core_signal(kam* abfd);
int _kam_stub_core_pid(kam* abfd);
bool _kam_stub_core_fits(kam* core, kam* exec);

bool _kam_stub_true(kam* abfd);
bool _kam_stub_true_combine(kam* ibfd, kam_link_info* info);
bool _kam_stub_true_clone_file(kam* ibfd, kam* obfd);
bool _kam_stub_true_assign_flags(kam* abfd, flagword flags);
bool _kam_stub_true_clone_section(kam* ibfd, asection* isec, kam* obfd, asection* osec);
bool _kam_stub_true_clone_symbol(kam* ibfd, asymbol* isym, kam* obfd, asymbol* osym);
bool _kam_stub_true_dump(kam* abfd, void* stream);
bool _kam_generic_prepare_private_section_data(kam* ibfd, asection* isec, kam* obfd,
                                               asection* osec, kam_link_info* info);

long _kam_stub_zero(kam* abfd);
long _kam_stub_zero_symtab(kam* abfd);
long _kam_stub_reloc_space(kam* abfd, asection* sec);
long _kam_stub_read_no_relocs(kam* abfd, asection* sec, arelent** array, asymbol** symbols);
void _kam_stub_assign_relocs(kam* abfd, asection* sec, arelent** relocs, unsigned count);
void _kam_stub_nothing(kam* abfd);
void _kam_probe_cleanup_none(kam* abfd);

// kam_refusing<kam_slot::X>::op: sets KAM_E_BAD_OPERATION and returns
// false, NULL, 0, or -1 for the count-returning (long) slots.
template <typename Fn>
struct kam_refusing;
template <typename R, typename... A>
struct kam_refusing<R (*)(A...)> {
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

// kam_answering<kam_slot::X, V>::op: returns V and sets no error.
template <typename Fn, auto V>
struct kam_answering;
template <typename R, typename... A, auto V>
struct kam_answering<R (*)(A...), V> {
  static R op(A...) { return static_cast<R>(V); }
};
