// The layout engine's pass state shared with the expression evaluator.

#include "linker/lang.h"

int lang_statement_iteration;
