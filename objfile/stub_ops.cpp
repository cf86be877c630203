// Constant-result operations of the target vectors.

#include "objfile/stub_ops.h"

// Ready-made operations for formats that lack a feature. The refusing ones set an error and return
// the failure value of their type, while the rest report success, zero or nothing and leave the
// error alone.
bool _kam_stub_refuse(kam*) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return false;
}

bool _kam_stub_refuse_link(kam*, kam_link_info*) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return false;
}

long _kam_stub_refuse_count(kam*) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return -1;
}

void* _kam_stub_no_member_header(kam*) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return nullptr;
}

// Sets the error for an unrecognised format, not the one for a bad operation, so a probe can tell
// the two apart.
kam_probe_cleanup _kam_stub_not_this_format(kam*) {
  kam_set_error(KAM_E_NOT_THIS_FORMAT);
  return nullptr;
}

char* _kam_stub_core_command(kam*) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return nullptr;
}

// Zero comes with an error set, so the result alone does not show the refusal.
int _kam_stub_core_signal(kam*) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return 0;
}

int _kam_stub_core_pid(kam*) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return 0;
}

bool _kam_stub_core_fits(kam*, kam*) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return false;
}

bool _kam_stub_true(kam*) { return true; }
bool _kam_stub_true_combine(kam*, kam_link_info*) { return true; }
bool _kam_stub_true_clone_file(kam*, kam*) { return true; }
bool _kam_stub_true_assign_flags(kam*, flagword) { return true; }
bool _kam_stub_true_clone_section(kam*, asection*, kam*, asection*) { return true; }
bool _kam_stub_true_clone_symbol(kam*, asymbol*, kam*, asymbol*) { return true; }
bool _kam_stub_true_dump(kam*, void*) { return true; }
bool _kam_generic_prepare_private_section_data(kam*, asection*, kam*, asection*,
                                               kam_link_info*) {
  return true;
}

long _kam_stub_zero(kam*) { return 0; }
long _kam_stub_zero_symtab(kam*) { return 0; }
// Even without relocations, the caller's array needs one slot for the terminator that
// _kam_stub_read_no_relocs writes.
long _kam_stub_reloc_space(kam*, asection*) { return sizeof(arelent*); }

// The array must have at least one slot, as the NULL is stored without a check.
long _kam_stub_read_no_relocs(kam*, asection*, arelent** array, asymbol**) {
  array[0] = nullptr;
  return 0;
}

void _kam_stub_assign_relocs(kam*, asection*, arelent**, unsigned) {}
void _kam_stub_nothing(kam*) {}
void _kam_probe_cleanup_none(kam*) {}
