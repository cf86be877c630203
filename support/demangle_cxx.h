// The C++ (Itanium ABI) demangler: component tree, vocabulary tables, the
// parser and the printer.  Parsing builds a tree of components in a pool that
// the entry point reserves for one call; printing walks the tree and hands
// the text to a callback in pieces.  Java names use the same grammar with a
// different printing mode.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/demangle.h"

enum cxx_component_kind : int32_t {
  CK_NAME = 0,
  CK_QUALIFIED_NAME = 1,
  CK_LOCAL_NAME = 2,
  CK_TYPED_NAME = 3,
  CK_TEMPLATE = 4,
  CK_TEMPLATE_PARAM = 5,
  CK_FUNCTION_PARAM = 6,
  CK_CTOR = 7,
  CK_DTOR = 8,
  CK_VTABLE = 9,
  CK_VTT = 10,
  CK_CONSTRUCTION_VTABLE = 11,
  CK_TYPEINFO = 12,
  CK_TYPEINFO_NAME = 13,
  CK_TYPEINFO_FN = 14,
  CK_THUNK = 15,
  CK_VIRTUAL_THUNK = 16,
  CK_COVARIANT_THUNK = 17,
  CK_JAVA_CLASS = 18,
  CK_GUARD = 19,
  CK_TLS_INIT = 20,
  CK_TLS_WRAPPER = 21,
  CK_REFTEMP = 22,
  CK_HIDDEN_ALIAS = 23,
  CK_STD_ABBREVIATION = 24,
  CK_RESTRICT = 25,
  CK_VOLATILE = 26,
  CK_CONST = 27,
  CK_RESTRICT_THIS = 28,
  CK_VOLATILE_THIS = 29,
  CK_CONST_THIS = 30,
  CK_REF_THIS = 31,
  CK_RVALUE_REF_THIS = 32,
  CK_EXPLICIT_OBJECT_FN = 33,
  CK_VENDOR_QUALIFIER = 34,
  CK_POINTER = 35,
  CK_REFERENCE = 36,
  CK_RVALUE_REFERENCE = 37,
  CK_COMPLEX = 38,
  CK_IMAGINARY = 39,
  CK_BUILTIN_TYPE = 40,
  CK_VENDOR_TYPE = 41,
  CK_FUNCTION_TYPE = 42,
  CK_ARRAY_TYPE = 43,
  CK_MEMBER_POINTER_TYPE = 44,
  CK_RESERVED_45 = 45,
  CK_VECTOR_TYPE = 46,
  CK_ARGLIST = 47,
  CK_TEMPLATE_ARGLIST = 48,
  CK_TEMPLATE_PARAM_OBJECT = 49,
  CK_INIT_LIST = 50,
  CK_OPERATOR = 51,
  CK_VENDOR_OPERATOR = 52,
  CK_CAST = 53,
  CK_CONVERSION = 54,
  CK_NULLARY = 55,
  CK_UNARY = 56,
  CK_BINARY = 57,
  CK_BINARY_ARGS = 58,
  CK_TRINARY = 59,
  CK_TRINARY_ARG1 = 60,
  CK_TRINARY_ARG2 = 61,
  CK_LITERAL = 62,
  CK_LITERAL_NEG = 63,
  CK_VENDOR_EXPRESSION = 64,
  CK_JAVA_RESOURCE = 65,
  CK_COMPOUND_NAME = 66,
  CK_CHARACTER = 67,
  CK_NUMBER = 68,
  CK_DECLTYPE = 69,
  CK_GLOBAL_CTORS = 70,
  CK_GLOBAL_DTORS = 71,
  CK_LAMBDA = 72,
  CK_DEFAULT_ARG = 73,
  CK_UNNAMED_TYPE = 74,
  CK_TRANSACTION_CLONE = 75,
  CK_NONTRANSACTION_CLONE = 76,
  CK_PACK_EXPANSION = 77,
  CK_ABI_TAG = 78,
  CK_TRANSACTION_SAFE = 79,
  CK_CLONE = 80,
  CK_FRIEND = 81,
  CK_NOEXCEPT = 82,
  CK_THROW_SPEC = 83,
  CK_STRUCTURED_BINDING = 84,
  CK_MODULE_NAME = 85,
  CK_MODULE_PARTITION = 86,
  CK_MODULE_ENTITY = 87,
  CK_MODULE_INIT = 88,
  CK_TEMPLATE_HEAD = 89,
  CK_TYPE_PARM_DECL = 90,
  CK_NONTYPE_PARM_DECL = 91,
  CK_TEMPLATE_PARM_DECL = 92,
  CK_PACK_PARM_DECL = 93,
  CK_CONSTRAINTS = 94,
  CK_EXTENDED_BUILTIN = 95,
};

// ---- Vocabulary tables --------------------------------------------------

struct cxx_operator_row {
  const char* code;  // two characters
  const char* name;
  int32_t length;
  int32_t arity;
};

enum : int32_t {
  CXX_PRINT_DEFAULT = 0,
  CXX_PRINT_INT = 1,
  CXX_PRINT_UNSIGNED = 2,
  CXX_PRINT_LONG = 3,
  CXX_PRINT_UNSIGNED_LONG = 4,
  CXX_PRINT_LONG_LONG = 5,
  CXX_PRINT_UNSIGNED_LONG_LONG = 6,
  CXX_PRINT_BOOL = 7,
  CXX_PRINT_FLOAT = 8,
  CXX_PRINT_VOID = 9,
};

struct cxx_builtin_row {
  const char* name;
  int32_t length;
  const char* java_name;
  int32_t java_length;
  int32_t print_class;
};

struct cxx_std_abbreviation_row {
  char letter;
  const char* plain;
  int32_t plain_length;
  const char* full;
  int32_t full_length;
  const char* last_name;  // NULL when the row sets no last name
  int32_t last_name_length;
};

constexpr int CXX_OPERATOR_COUNT = 73;
constexpr int CXX_BUILTIN_COUNT = 36;
constexpr int CXX_STD_ABBREVIATION_COUNT = 7;

extern const cxx_operator_row cxx_operator_table[CXX_OPERATOR_COUNT + 1];
extern const cxx_builtin_row cxx_builtin_type_table[CXX_BUILTIN_COUNT];
extern const cxx_std_abbreviation_row cxx_std_abbreviation_table[CXX_STD_ABBREVIATION_COUNT];
extern const int32_t cxx_dtor_kind_table[6];

// Binary search of the operator table; NULL when no row has the code.
const cxx_operator_row* cxx_find_operator(char c1, char c2);

// ---- Components ---------------------------------------------------------

struct cxx_component {
  cxx_component_kind kind;
  int32_t printing;  // prints of this component now in progress
  int32_t counting;  // visits by the printer's counting pass
  int32_t scope_slot;  // printer: 1 + index of the saved scope, 0 when none
  union {
    struct {
      cxx_component* left;
      cxx_component* right;
    } s_binary;
    struct {
      const char* text;
      int32_t length;
    } s_name;
    struct {
      int64_t number;
    } s_number;
    struct {
      const cxx_operator_row* row;
    } s_operator;
    struct {
      const cxx_builtin_row* row;
    } s_builtin;
    struct {
      int32_t sub_kind;  // ctor/dtor kind, or a vendor operator's arity
      cxx_component* name;
    } s_kinded;
    struct {
      int32_t character;
    } s_character;
    struct {
      const cxx_builtin_row* row;
      int16_t bits;
      char suffix;
    } s_extended;
    struct {
      cxx_component* sub;
      int32_t number;
    } s_unary_num;
  } u;
};
static_assert(sizeof(cxx_component) == 32, "components are 32 bytes");

// ---- Parser -------------------------------------------------------------

struct cxx_parse_state {
  const char* text;
  const char* end;
  demangle_options options;
  const char* cursor;
  cxx_component* components;
  int32_t next_component;
  int32_t component_capacity;
  cxx_component** subst_table;
  int32_t subst_count;
  int32_t subst_capacity;
  cxx_component* last_name;
  bool is_expression;
  bool is_conversion;
  int32_t unresolved_state;
  int32_t function_depth;
  int32_t nesting;  // our own guard on parser recursion
};

void cxx_parse_state_init(const char* name, demangle_options options, size_t length,
                          cxx_parse_state* state);
// Top-level parses used by the entry points; NULL on failure.
cxx_component* cxx_parse_mangled_name(cxx_parse_state* state, bool top_level);
cxx_component* cxx_parse_type(cxx_parse_state* state);
cxx_component* cxx_parse_encoding(cxx_parse_state* state, bool top_level);
cxx_component* cxx_make_component(cxx_parse_state* state, cxx_component_kind kind,
                                  cxx_component* left, cxx_component* right);
cxx_component* cxx_make_name(cxx_parse_state* state, const char* text, int32_t length);

int itanium_demangle_cb(const char* mangled, demangle_options options,
                        demangle_output_fn callback, void* opaque);
int itanium_demangle_cb_entry(const char* mangled, demangle_options options,
                              demangle_output_fn callback, void* opaque);
int java_name_demangle_cb(const char* mangled, demangle_output_fn callback, void* opaque);

// Growing heap text used as the callback record of itanium_demangle.
struct growing_text {
  char* text;
  size_t length;
  size_t allocated;
  int failed;
};
void growing_text_append(const char* piece, size_t length, void* record);

int cxx_ctor_kind_of(const char* name);
int cxx_dtor_kind_of(const char* name);
int cxx_ctor_dtor_kinds(const char* name, int* ctor_kind, int* dtor_kind);

int cxx_fill_name(cxx_component* component, const char* text, int length);
int cxx_fill_extended_operator(cxx_component* component, int arity, cxx_component* name);
int cxx_fill_ctor(cxx_component* component, int kind, cxx_component* name);
int cxx_fill_dtor(cxx_component* component, int kind, cxx_component* name);

// ---- Printer ------------------------------------------------------------

// Limits of our own on top of the recursion and cycle guards: the printed
// text and the printer's work (component prints and pack searches) are
// capped, so that substitutions cannot make a short name print for ever.
constexpr size_t CXX_OUTPUT_LIMIT = size_t(1) << 20;
constexpr uint64_t CXX_PRINT_WORK_LIMIT = uint64_t(1) << 22;

int cxx_print_tree_cb(demangle_options options, cxx_component* root, demangle_output_fn callback,
                      void* opaque);
char* cxx_print_to_buffer(demangle_options options, cxx_component* root, size_t estimate,
                          size_t* out_size);
