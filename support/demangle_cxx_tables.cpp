// Vocabulary of the C++ demangler: operators, builtin types, standard-library
// abbreviations and destructor kinds.
#include "support/demangle_cxx.h"

// Holds the constant tables that turn mangling codes into printable C++ text, with one search
// function over them. cxx_find_operator runs a binary search on two-letter codes, so the row order
// of the operator table is part of its contract. Short-lived macros build the rows from string
// literals and take lengths with sizeof, which counts the terminating NUL, hence the - 1: "&="
// gets length 2. The data is const and the search keeps no state, so calls may come in any order.
#define OP(code, name, arity) {code, name, sizeof(name) - 1, arity}

// Sorted by code in byte order (upper case before lower case).
const cxx_operator_row cxx_operator_table[CXX_OPERATOR_COUNT + 1] = {
    OP("aN", "&=", 2),         OP("aS", "=", 2),
    OP("aa", "&&", 2),         OP("ad", "&", 1),
    OP("an", "&", 2),          OP("at", "alignof ", 1),
    OP("aw", "co_await ", 1),  OP("az", "alignof ", 1),
    OP("cc", "const_cast", 2), OP("cl", "()", 2),
    OP("cm", ",", 2),          OP("co", "~", 1),
    OP("dV", "/=", 2),         OP("dX", "[...]=", 3),
    OP("da", "delete[] ", 1),  OP("dc", "dynamic_cast", 2),
    OP("de", "*", 1),          OP("di", "=", 2),
    OP("dl", "delete ", 1),    OP("ds", ".*", 2),
    OP("dt", ".", 2),          OP("dv", "/", 2),
    OP("dx", "]=", 2),         OP("eO", "^=", 2),
    OP("eo", "^", 2),          OP("eq", "==", 2),
    OP("fL", "...", 3),        OP("fR", "...", 3),
    OP("fl", "...", 2),        OP("fr", "...", 2),
    OP("ge", ">=", 2),         OP("gs", "::", 1),
    OP("gt", ">", 2),          OP("ix", "[]", 2),
    OP("lS", "<<=", 2),        OP("le", "<=", 2),
    OP("li", "operator\"\" ", 1), OP("ls", "<<", 2),
    OP("lt", "<", 2),          OP("mI", "-=", 2),
    OP("mL", "*=", 2),         OP("mi", "-", 2),
    OP("ml", "*", 2),          OP("mm", "--", 1),
    OP("na", "new[]", 3),      OP("ne", "!=", 2),
    OP("ng", "-", 1),          OP("nt", "!", 1),
    OP("nw", "new", 3),        OP("nx", "noexcept", 1),
    OP("oR", "|=", 2),         OP("oo", "||", 2),
    OP("or", "|", 2),          OP("pL", "+=", 2),
    OP("pl", "+", 2),          OP("pm", "->*", 2),
    OP("pp", "++", 1),         OP("ps", "+", 1),
    OP("pt", "->", 2),         OP("qu", "?", 3),
    OP("rM", "%=", 2),         OP("rS", ">>=", 2),
    OP("rc", "reinterpret_cast", 2), OP("rm", "%", 2),
    OP("rs", ">>", 2),         OP("sP", "sizeof...", 1),
    OP("sZ", "sizeof...", 1),  OP("sc", "static_cast", 2),
    OP("ss", "<=>", 2),        OP("st", "sizeof ", 1),
    OP("sz", "sizeof ", 1),    OP("tr", "throw", 0),
    OP("tw", "throw ", 1),     {nullptr, nullptr, 0, 0},
};
#undef OP

// Narrows the half-open range [low, high) and returns a pointer into the table, or nullptr for an
// unknown code. A row added out of byte order can make the search miss it or its neighbours. With
// the count at the 73 operator rows listed, "pl" probes "li", "pm", "ng", "oo", "pL" and then
// "pl".
const cxx_operator_row* cxx_find_operator(char c1, char c2) {
  int low = 0;
  // The range stops before the closing null row, whose code pointer must not be dereferenced, so
  // the count has to equal the number of real rows.
  int high = CXX_OPERATOR_COUNT;
  // Unsigned bytes give the table's byte order even where plain char is signed.
  auto u1 = static_cast<unsigned char>(c1);
  auto u2 = static_cast<unsigned char>(c2);
  while (low < high) {
    int mid = low + (high - low) / 2;
    const cxx_operator_row* row = &cxx_operator_table[mid];
    auto r1 = static_cast<unsigned char>(row->code[0]);
    auto r2 = static_cast<unsigned char>(row->code[1]);
    if (u1 == r1 && u2 == r2) return row;
    // The second letter decides only when the first letters tie: "pL" sorts before "pl" because
    // 'L' is 76 and 'l' is 108.
    if (u1 < r1 || (u1 == r1 && u2 < r2))
      high = mid;
    else
      low = mid + 1;
  }
  return nullptr;
}

// Both spellings must be string literals, since sizeof on a pointer would yield the pointer's size
// and not the text length.
#define BT(name, java, cls) {name, sizeof(name) - 1, java, sizeof(java) - 1, cls}
// Fills an unused position so that later rows keep their index. Its name is nullptr, so code that
// indexes the table must test for that.
#define BT_EMPTY {nullptr, 0, nullptr, 0, 0}

// The first 26 rows follow the Itanium ABI type letters a to z: 'd' - 'a' is 3, the row for
// double, while k, p, q, r and u are empty. Inserting or removing a row shifts the meaning of each
// later index.
const cxx_builtin_row cxx_builtin_type_table[CXX_BUILTIN_COUNT] = {
    BT("signed char", "signed char", CXX_PRINT_DEFAULT),
    BT("bool", "boolean", CXX_PRINT_BOOL),
    BT("char", "byte", CXX_PRINT_DEFAULT),
    BT("double", "double", CXX_PRINT_FLOAT),
    BT("long double", "long double", CXX_PRINT_FLOAT),
    BT("float", "float", CXX_PRINT_FLOAT),
    BT("__float128", "__float128", CXX_PRINT_FLOAT),
    BT("unsigned char", "unsigned char", CXX_PRINT_DEFAULT),
    BT("int", "int", CXX_PRINT_INT),
    BT("unsigned int", "unsigned", CXX_PRINT_UNSIGNED),
    BT_EMPTY,
    BT("long", "long", CXX_PRINT_LONG),
    BT("unsigned long", "unsigned long", CXX_PRINT_UNSIGNED_LONG),
    BT("__int128", "__int128", CXX_PRINT_DEFAULT),
    BT("unsigned __int128", "unsigned __int128", CXX_PRINT_DEFAULT),
    BT_EMPTY,
    BT_EMPTY,
    BT_EMPTY,
    BT("short", "short", CXX_PRINT_DEFAULT),
    BT("unsigned short", "unsigned short", CXX_PRINT_DEFAULT),
    BT_EMPTY,
    BT("void", "void", CXX_PRINT_VOID),
    BT("wchar_t", "char", CXX_PRINT_DEFAULT),
    BT("long long", "long", CXX_PRINT_LONG_LONG),
    BT("unsigned long long", "unsigned long long", CXX_PRINT_UNSIGNED_LONG_LONG),
    BT("...", "...", CXX_PRINT_DEFAULT),
    BT("decimal32", "decimal32", CXX_PRINT_DEFAULT),
    BT("decimal64", "decimal64", CXX_PRINT_DEFAULT),
    BT("decimal128", "decimal128", CXX_PRINT_DEFAULT),
    BT("half", "half", CXX_PRINT_FLOAT),
    BT("char8_t", "char8_t", CXX_PRINT_DEFAULT),
    BT("char16_t", "char16_t", CXX_PRINT_DEFAULT),
    BT("char32_t", "char32_t", CXX_PRINT_DEFAULT),
    BT("decltype(nullptr)", "decltype(nullptr)", CXX_PRINT_DEFAULT),
    BT("_Float", "_Float", CXX_PRINT_FLOAT),
    BT("std::bfloat16_t", "std::bfloat16_t", CXX_PRINT_FLOAT),
};
#undef BT
#undef BT_EMPTY

#define AB(letter, plain, full, last) \
  {letter, plain, sizeof(plain) - 1, full, sizeof(full) - 1, last, sizeof(last) - 1}

// The 't' row is written by hand because it has no last name: the macro would apply sizeof to
// nullptr and store a wrong length instead of 0.
const cxx_std_abbreviation_row cxx_std_abbreviation_table[CXX_STD_ABBREVIATION_COUNT] = {
    {'t', "std", 3, "std", 3, nullptr, 0},
    AB('a', "std::allocator", "std::allocator", "allocator"),
    AB('b', "std::basic_string", "std::basic_string", "basic_string"),
    AB('s', "std::string",
       "std::basic_string<char, std::char_traits<char>, std::allocator<char> >", "basic_string"),
    AB('i', "std::istream", "std::basic_istream<char, std::char_traits<char> >", "basic_istream"),
    AB('o', "std::ostream", "std::basic_ostream<char, std::char_traits<char> >", "basic_ostream"),
    AB('d', "std::iostream", "std::basic_iostream<char, std::char_traits<char> >",
       "basic_iostream"),
};
#undef AB

// Indexes run from 0 to 5 with no end marker, so the index must be range-checked before the
// lookup.
const int32_t cxx_dtor_kind_table[6] = {1, 2, 3, 1, 4, 5};
