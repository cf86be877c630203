// The C declaration text of a type: a stack of declaration nodes by
// precedence (base, pointer, array, function), printed base first with the
// parentheses that pointers to arrays and functions need.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ctf/ctf_dict.h"
#include "ctf/ctf_errors.h"

namespace {

// The values serve both as indexes and as the printing order. decl_print also compares them with
// the order in which the levels were met, so renumbering them would change where parentheses go.
enum { kPrecBase = 0, kPrecPointer = 1, kPrecArray = 2, kPrecFunction = 3, kPrecMax = 4 };

// Type graphs deeper than this are damaged (or loop).
constexpr int kMaxDeclDepth = 1024;

// The links must stay the first member, because the chain functions are handed the node's own
// address.
struct decl_node {
  ctf_chain_links cd_links;
  ctf_id_t cd_type;
  uint32_t cd_kind;
  uint32_t cd_n;
};

}  // namespace

// State of one declaration. cd_order tells when each precedence was first met, or -1 if it was
// not; cd_ordp is the next such number; cd_qualp is the level that a qualifier attaches to. Once
// cd_err or cd_enomem is set, later steps stop adding to the result.
struct ctf_decl_stack {
  ctf_chain cd_nodes[kPrecMax];
  int cd_order[kPrecMax];
  int cd_qualp;
  int cd_ordp;
  char* cd_buf;
  int cd_err;
  int cd_enomem;
};

namespace {

void decl_init(ctf_decl_stack* cd) {
  memset(cd, 0, sizeof *cd);
  // Zero is a real position in the order, so unused levels need -1.
  for (int& o : cd->cd_order) o = -1;
  cd->cd_qualp = kPrecBase;
  cd->cd_ordp = 0;
}

void decl_fini(ctf_decl_stack* cd) {
  for (ctf_chain& list : cd->cd_nodes)
    while (list.first != nullptr) {
      void* e = list.first;
      ctf_chain_unlink(&list, e);
      free(e);
    }
  free(cd->cd_buf);
  cd->cd_buf = nullptr;
}

void decl_append(ctf_decl_stack* cd, const char* format, ...) __attribute__((format(printf, 2, 3)));
void decl_append(ctf_decl_stack* cd, const char* format, ...) {
  if (cd->cd_enomem) return;
  va_list ap;
  va_start(ap, format);
  char* text = nullptr;
  const int n = vasprintf(&text, format, ap);
  va_end(ap);
  if (n < 0) {
    cd->cd_enomem = 1;
    return;
  }
  char* joined = ctf_str_append(cd->cd_buf, text);
  free(text);
  if (joined == nullptr) {
    cd->cd_enomem = 1;
    return;
  }
  cd->cd_buf = joined;
}

// Pushes the referenced type before the type itself, so the base is numbered first and the
// outermost type last. An array of pointers to int numbers base 0, pointer 1, array 2; a pointer
// to an array of int numbers base 0, array 1, pointer 2.
void decl_push(ctf_decl_stack* cd, ctf_dict* fp, ctf_id_t type, int depth) {
  if (cd->cd_err != 0) return;
  if (depth > kMaxDeclDepth) {
    cd->cd_err = ECTF_CORRUPT;
    return;
  }
  ctf_dict* ofp = fp;
  const ctf_type_t* tp = ctf_type_record_of(&ofp, static_cast<uint64_t>(type));
  if (tp == nullptr) {
    cd->cd_err = ctf_last_error(ofp);
    return;
  }
  const uint32_t info = ctf_get32(&tp->ctt_info);
  const uint32_t kind = ofp->ctf_vops->ctfo_get_kind(info);
  const uint32_t ref = ctf_get32(&tp->ctt_sizetype);
  int prec;
  uint32_t n = 0;
  bool is_qual = false;
  switch (kind) {
    case CTF_K_POINTER:
      decl_push(cd, fp, ref, depth + 1);
      prec = kPrecPointer;
      break;
    case CTF_K_ARRAY: {
      ctf_arinfo ai;
      if (ctf_array_of(fp, static_cast<uint64_t>(type), &ai) < 0) {
        cd->cd_err = ctf_last_error(fp);
        return;
      }
      decl_push(cd, fp, ai.ctr_contents, depth + 1);
      n = ai.ctr_nelems;
      prec = kPrecArray;
      break;
    }
    case CTF_K_FUNCTION:
      decl_push(cd, fp, ref, depth + 1);
      prec = kPrecFunction;
      break;
    case CTF_K_TYPEDEF:
      // A typedef without a name has nothing to print, so the type behind it is shown instead.
      if (ctf_string(ofp, ctf_get32(&tp->ctt_nameoff))[0] == '\0') {
        decl_push(cd, fp, ref, depth + 1);
        return;
      }
      prec = kPrecBase;
      break;
    case CTF_K_VOLATILE:
    case CTF_K_CONST:
    case CTF_K_RESTRICT:
      decl_push(cd, fp, ref, depth + 1);
      // A qualifier joins the level of the latest base or pointer. Arrays do not change that
      // level, so a const array of int prints the const beside int.
      prec = cd->cd_qualp;
      is_qual = true;
      break;
    case CTF_K_SLICE: {
      ctf_id_t sliced = ctf_referent_of(fp, static_cast<uint64_t>(type));
      if (sliced == CTF_ERR) {
        cd->cd_err = ctf_last_error(fp);
        return;
      }
      decl_push(cd, fp, sliced, depth + 1);
      return;
    }
    default:
      prec = kPrecBase;
      break;
  }
  // A nested push reports failure only through cd_err, so it must be checked before this level
  // adds its node.
  if (cd->cd_err != 0) return;
  decl_node* node = static_cast<decl_node*>(calloc(1, sizeof(decl_node)));
  if (node == nullptr) {
    cd->cd_err = EAGAIN;
    return;
  }
  node->cd_type = type;
  node->cd_kind = kind;
  node->cd_n = n;
  if (cd->cd_order[prec] == -1) cd->cd_order[prec] = cd->cd_ordp++;
  if (prec == kPrecBase || prec == kPrecPointer) cd->cd_qualp = prec;
  // Base qualifiers go in front, giving "const int", while pointer qualifiers follow the star,
  // giving "int *const".
  if (is_qual && prec == kPrecBase)
    ctf_chain_push_front(&cd->cd_nodes[prec], node);
  else
    ctf_chain_push_back(&cd->cd_nodes[prec], node);
}

char* decl_text(ctf_dict* fp, ctf_id_t type, int depth);

// A pointer or array met later than its precedence suggests needs parentheses. For a pointer to an
// array of 5 ints the pointer has order 2, above its value 1, so the result is "int (*)[5]". An
// array of pointers has no such difference and prints as "int *[5]".
void decl_print(ctf_decl_stack* cd, ctf_dict* fp, int depth) {
  const bool ptr = cd->cd_order[kPrecPointer] > kPrecPointer;
  const bool arr = cd->cd_order[kPrecArray] > kPrecArray;
  const int rp = arr ? kPrecArray : ptr ? kPrecPointer : -1;
  const int lp = ptr ? kPrecPointer : arr ? kPrecArray : -1;
  bool first = true;
  uint32_t prev_kind = CTF_K_UNKNOWN;
  for (int prec = kPrecBase; prec < kPrecMax && cd->cd_err == 0; ++prec) {
    bool open_paren = lp == prec;
    for (void* e = cd->cd_nodes[prec].first; e != nullptr; e = ctf_chain_next_of(e)) {
      const decl_node* node = static_cast<const decl_node*>(e);
      if (!first && prev_kind != CTF_K_POINTER && prev_kind != CTF_K_ARRAY) decl_append(cd, " ");
      if (open_paren) decl_append(cd, "(");
      open_paren = false;
      first = false;
      prev_kind = node->cd_kind;
      ctf_dict* ofp = fp;
      const ctf_type_t* tp = ctf_type_record_of(&ofp, static_cast<uint64_t>(node->cd_type));
      if (tp == nullptr) {
        cd->cd_err = ctf_last_error(ofp);
        return;
      }
      const char* name = ctf_string(ofp, ctf_get32(&tp->ctt_nameoff));
      switch (node->cd_kind) {
        case CTF_K_UNKNOWN:
          if (name[0] != '\0')
            decl_append(cd, "(nonrepresentable type %s)", name);
          else
            decl_append(cd, "(nonrepresentable type)");
          break;
        case CTF_K_POINTER:
          decl_append(cd, "*");
          break;
        case CTF_K_ARRAY:
          decl_append(cd, "[%u]", node->cd_n);
          break;
        case CTF_K_FUNCTION: {
          ctf_funcinfo fi;
          if (ctf_function_of(fp, static_cast<uint64_t>(node->cd_type), &fi) < 0) {
            cd->cd_err = ctf_last_error(fp);
            return;
          }
          decl_append(cd, "(*) (");
          // One extra element keeps the request above zero for a function without arguments, where
          // calloc could otherwise return null and look like a failure.
          ctf_id_t* args = static_cast<ctf_id_t*>(calloc(fi.ctc_argc + 1, sizeof(ctf_id_t)));
          if (args == nullptr) {
            cd->cd_enomem = 1;
            return;
          }
          ctf_function_args_of(fp, static_cast<uint64_t>(node->cd_type), fi.ctc_argc, args);
          for (uint32_t i = 0; i < fi.ctc_argc && cd->cd_err == 0; ++i) {
            // Each argument is a complete declaration with its own stack. The depth passed on
            // limits how far functions can nest inside argument lists.
            char* arg = decl_text(fp, args[i], depth + 1);
            if (arg == nullptr) {
              cd->cd_err = ctf_last_error(fp);
              break;
            }
            decl_append(cd, "%s%s", i == 0 ? "" : ", ", arg);
            free(arg);
          }
          free(args);
          if (fi.ctc_flags & CTF_FUNC_VARARG) decl_append(cd, "%s...", fi.ctc_argc == 0 ? "" : ", ");
          decl_append(cd, ")");
          break;
        }
        case CTF_K_STRUCT:
          decl_append(cd, "struct %s", name);
          break;
        case CTF_K_UNION:
          decl_append(cd, "union %s", name);
          break;
        case CTF_K_ENUM:
          decl_append(cd, "enum %s", name);
          break;
        case CTF_K_FORWARD:
          // A forward prints like the kind it stands for, so the text does not show whether the
          // type has been defined.
          switch (ctf_get32(&tp->ctt_sizetype)) {
            case CTF_K_STRUCT:
              decl_append(cd, "struct %s", name);
              break;
            case CTF_K_UNION:
              decl_append(cd, "union %s", name);
              break;
            case CTF_K_ENUM:
              decl_append(cd, "enum %s", name);
              break;
            default:
              cd->cd_err = ECTF_CORRUPT;
              return;
          }
          break;
        case CTF_K_VOLATILE:
          decl_append(cd, "volatile");
          break;
        case CTF_K_CONST:
          decl_append(cd, "const");
          break;
        case CTF_K_RESTRICT:
          decl_append(cd, "restrict");
          break;
        default:
          // Integers, floats and typedefs are printed by name alone, so a missing name leaves
          // nothing to show and counts as damage.
          if (name[0] == '\0') {
            cd->cd_err = ECTF_CORRUPT;
            return;
          }
          decl_append(cd, "%s", name);
          break;
      }
    }
    if (open_paren) decl_append(cd, "(");
    if (rp == prec) decl_append(cd, ")");
  }
}

char* decl_text(ctf_dict* fp, ctf_id_t type, int depth) {
  if (depth > kMaxDeclDepth) return static_cast<char*>(ctf_set_errno_null(fp, ECTF_CORRUPT));
  ctf_decl_stack cd;
  decl_init(&cd);
  decl_push(&cd, fp, type, 0);
  if (cd.cd_err == 0) decl_print(&cd, fp, depth);
  if (cd.cd_err != 0 || cd.cd_enomem) {
    const int err = cd.cd_enomem ? ENOMEM : cd.cd_err;
    decl_fini(&cd);
    return static_cast<char*>(ctf_set_errno_null(fp, err));
  }
  // The text is taken out of the stack before decl_fini, which would free it. The caller owns the
  // result and must free it.
  char* text = cd.cd_buf;
  cd.cd_buf = nullptr;
  decl_fini(&cd);
  if (text == nullptr) text = strdup("");
  if (text == nullptr) ctf_set_errno(fp, ENOMEM);
  return text;
}

}  // namespace

char* ctf_decl_text(ctf_dict* fp, ctf_id_t type) { return decl_text(fp, type, 0); }

// Returns the full length even if the text was cut, so a caller can size a buffer. With "int *"
// and len 4, buf gets "int", the result is 5 and ECTF_NAMELEN is set. With len 0 buf is not
// touched.
int64_t ctf_decl_text_len(ctf_dict* fp, ctf_id_t type, char* buf, uint64_t len) {
  char* text = ctf_decl_text(fp, type);
  if (text == nullptr) return -1;
  const uint64_t n = strlen(text);
  if (len != 0) {
    const uint64_t copy = n < len - 1 ? n : len - 1;
    memcpy(buf, text, copy);
    buf[copy] = '\0';
  }
  free(text);
  if (n >= len) ctf_set_errno(fp, ECTF_NAMELEN);
  return static_cast<int64_t>(n);
}

// Returns null when the text did not fit, although buf then still holds the shortened, terminated
// text if len was not 0.
char* ctf_decl_text_buf(ctf_dict* fp, ctf_id_t type, char* buf, uint64_t len) {
  int64_t n = ctf_decl_text_len(fp, type, buf, len);
  if (n < 0 || static_cast<uint64_t>(n) >= len) return nullptr;
  return buf;
}
