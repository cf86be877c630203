// The record of the front end's calls into the program's other parts; the
// start-up fills it in.

#include "linker/front_hooks.h"

frontend_hooks front_hooks;
