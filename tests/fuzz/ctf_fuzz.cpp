// libFuzzer target: CTF dictionaries and CTF archives from arbitrary bytes.
// The first byte chooses how the rest is handed over (with or without an
// ELF symbol table and string table, at an odd address or aligned); every
// dictionary that opens has each of its types, names, encodings,
// enumerators, members and variables read.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ctf/ctf_archive.h"
#include "ctf/ctf_dict.h"

namespace {

void read_types(ctf_dict* fp) {
  const bool child = (fp->ctf_flags & LWEND_CHILD) != 0;
  volatile uint64_t sink = 0;
  for (uint64_t i = 1; i <= fp->ctf_typemax; ++i) {
    uint64_t id = child ? (i | (static_cast<uint64_t>(fp->ctf_parent_limit) + 1)) : i;
    ctf_dict* ofp = fp;
    const ctf_type_t* tp = ctf_type_record_of(&ofp, id);
    if (tp == nullptr) continue;
    sink = sink + strlen(ctf_string(ofp, tp->ctt_nameoff));
    ctf_encoding enc;
    if (ctf_encoding_of(fp, id, &enc) == 0) sink = sink + enc.cte_bits;
    sink = sink + static_cast<uint64_t>(ctf_kind_of(fp, id));
    int64_t vbytes = 0;
    const unsigned char* vp = ctf_vardata_of(ofp, tp, &vbytes);
    uint32_t kind = ofp->ctf_vops->ctfo_get_kind(tp->ctt_info);
    if (kind == CTF_K_STRUCT || kind == CTF_K_UNION) {
      int64_t size = 0;
      ofp->ctf_vops->ctfo_get_ctt_size(ofp, tp, &size, nullptr);
      const int64_t width = static_cast<uint64_t>(size) >= CTF_LSTRUCT_THRESH ? 16 : 12;
      for (int64_t off = 0; off + width <= vbytes; off += width)
        sink = sink + strlen(ctf_string(ofp, ctf_get32(vp + off))) + ctf_get32(vp + off + 8);
    }
    if (kind == CTF_K_ENUM || kind == CTF_K_SLICE) {
      ctf_iter* it = nullptr;
      int value;
      while (const char* name = ctf_enumerator_step(fp, id, &it, &value)) sink = sink + strlen(name) + value;
      ctf_iter_free(it);
    }
  }
  for (uint64_t v = 0; v < fp->ctf_nstatic_vars; ++v)
    sink = sink + strlen(ctf_string(fp, fp->ctf_static_vars[v].ctv_name));
  for (uint64_t s = 0; s < fp->ctf_nsymbols && fp->ctf_symxlate != nullptr; ++s)
    if (fp->ctf_symxlate[s] != 0xffffffff) sink = sink + ctf_get32(fp->ctf_buf + fp->ctf_symxlate[s]);
  const ctf_header_t* h = fp->ctf_header;
  if (fp->ctf_obj_name_index != nullptr)
    for (uint32_t k = 0; k < (h->cth_fnidxoff - h->cth_objidxoff) / 4; ++k)
      sink = sink + strlen(ctf_string(fp, fp->ctf_obj_name_index[k]));
  (void)sink;
}


// The queries that walk type graphs (sizes, alignments, members with
// descent, walks, compatibility, copying) and a write and reopen.
void query_types(ctf_dict* fp) {
  volatile uint64_t sink = 0;  // unsigned: the sums may wrap
  ctf_iter* it = nullptr;
  ctf_id_t id;
  int err = 0;
  ctf_dict* dst = ctf_dict_new_writable(&err);
  while ((id = ctf_type_step(fp, &it, nullptr, 1)) != CTF_ERR) {
    sink = sink + ctf_size_of(fp, id) + ctf_align_of(fp, id) + ctf_type_unalias(fp, id);
    ctf_iter* mit = nullptr;
    int steps = 0;
    while (ctf_member_step(fp, id, &mit, nullptr, nullptr, CTF_MN_RECURSE) >= 0 && ++steps < 4096) {
    }
    ctf_iter_free(mit);
    ctf_membinfo mi;
    sink = sink + ctf_member_named(fp, id, "x", &mi);
    ctf_funcinfo fi;
    if (ctf_function_of(fp, id, &fi) == 0) {
      ctf_id_t args[4];
      sink = sink + ctf_function_args_of(fp, id, 4, args);
    }
    ctf_arinfo ai;
    sink = sink + ctf_array_of(fp, id, &ai);
    sink = sink + ctf_types_compatible(fp, id, fp, id == 1 ? 2 : 1);
    sink = sink + ctf_type_walk(fp, id, [](const char*, ctf_id_t, uint64_t, int, void*) { return 0; }, nullptr);
    if (dst != nullptr) sink = sink + ctf_add_type(dst, fp, id);
  }
  for (const char* n : {"int", "struct a *", "char **", "const int", "enum b"}) sink = sink + ctf_type_by_name(fp, n);
  uint64_t len = 0;
  if (unsigned char* buf = ctf_write_mem(fp, &len, 0)) {
    ctf_section sect = {".ctf", buf, len, 1};
    ctf_dict* back = ctf_bufopen(&sect, nullptr, nullptr, &err);
    ctf_dict_close(back);
    free(buf);
  }
  if (dst != nullptr) {
    if (unsigned char* buf = ctf_write_mem(dst, &len, 0)) free(buf);
    ctf_dict_close(dst);
  }
  (void)sink;
}

void drain_global() {
  ctf_iter* it = nullptr;
  while (char* text = ctf_next_diagnostic(nullptr, &it, nullptr, nullptr)) free(text);
}

// Two little-endian ELF64 symbols and their string table: a data object
// and a function, both defined.
const unsigned char kSymbols[72] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    1, 0, 0, 0, 0x11, 0, 1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0,
    3, 0, 0, 0, 0x12, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0,
};
const char kStrings[] = "\0a\0f";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  // An exact-size copy, so that reads past the end are caught; at an odd
  // address when asked, so that unaligned data is tried too.
  const size_t shift = (mode & 2) ? 1 : 0;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size + shift]);
  if (size != 0) memcpy(copy.get() + shift, data, size);
  ctf_section sect = {".ctf", copy.get() + shift, size, 1};
  ctf_section sym = {".symtab", kSymbols, sizeof kSymbols, 24};
  ctf_section str = {".strtab", kStrings, sizeof kStrings, 0};
  const bool with_symbols = (mode & 1) != 0;

  int err = 0;
  ctf_arc_handle* arc = ctf_arc_bufopen(&sect, with_symbols ? &sym : nullptr,
                                        with_symbols ? &str : nullptr, &err);
  if (arc != nullptr) {
    if (mode & 4) ctf_arc_set_symsect_byte_order(arc, 0);
    ctf_iter* it = nullptr;
    ctf_dict* fp;
    while ((fp = ctf_arc_next_member(arc, &it, nullptr, 0, &err)) != nullptr) {
      read_types(fp);
      query_types(fp);
      ctf_iter* dit = nullptr;
      while (char* text = ctf_next_diagnostic(fp, &dit, nullptr, nullptr)) free(text);
      ctf_dict_close(fp);
    }
    ctf_iter_free(it);
    ctf_arc_dispose(arc);
  }
  drain_global();
  return 0;
}
