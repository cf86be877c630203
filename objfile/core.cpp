/*
 * Guards each core-file query by checking the handle's kind before calling the target's function
 * table; the wrong kind sets an error and yields null, 0 or false.
 */
#include "objfile/core.h"

#include <cstring>

#include "objfile/errors.h"
#include "support/wildcard.h"

char* kam_core_crash_command(kam* abfd) {
  if (abfd->kind != kam_kind_core) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return nullptr;
  }
  return abfd->target->core_crash_command(abfd);
}

int kam_core_crash_signal(kam* abfd) {
  if (abfd->kind != kam_kind_core) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return 0;
  }
  return abfd->target->core_crash_signal(abfd);
}

int kam_core_process_id(kam* abfd) {
  if (abfd->kind != kam_kind_core) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return 0;
  }
  return abfd->target->core_process_id(abfd);
}

bool kam_core_fits_executable(kam* core, kam* exec) {
  if (core->kind != kam_kind_core || exec->kind != kam_kind_object) {
    kam_set_error(KAM_E_NOT_THIS_FORMAT);
    return false;
  }
  return core->target->core_fits_executable(core, exec);
}

bool _kam_generic_core_fits_executable(kam* core, kam* exec) {
  // With nothing to compare, be it a null handle, no recorded command or no file name, the answer
  // is true.
  if (core == nullptr || exec == nullptr) return true;
  if (core->kind != kam_kind_core) {
    kam_set_error(KAM_E_BAD_OPERATION);
    return true;
  }
  const char* command = core->target->core_crash_command(core);
  if (command == nullptr || exec->filename == nullptr) return true;
  const char* a = strrchr(command, '/');
  const char* b = strrchr(exec->filename, '/');
  // Just the last path components are compared, so a command of /usr/bin/ls fits an executable
  // opened as ./ls.
  return fname_compare(a != nullptr ? a + 1 : command, b != nullptr ? b + 1 : exec->filename) == 0;
}
