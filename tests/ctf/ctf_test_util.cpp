/*
 * Turns C fixtures into raw CTF bytes by running gcc and then llvm-objcopy in a scratch directory,
 * and opens, byte-swaps, patches or lists such bytes. Dictionaries travel between the helpers as
 * plain byte vectors, whether a compiler, dict_builder or the archive writer made them, and
 * open_bytes turns a vector into a handle that has to be closed. Tool and library failures are
 * reported through EXPECT checks, so a helper still returns a value after one and the calling test
 * goes on. The cached result of the compiler probe is the one piece of state kept between calls.
 */
#include "ctf_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ctftest {

bool have_gcc_ctf() {
  static int known = -1;
  // Runs the compiler on the first call and keeps the answer for the life of the process; -1 means
  // not probed yet.
  if (known < 0) {
    vktest::scratch_dir dir;
    vktest::write_file(dir.file("probe.c"), "int probe_variable;\n");
    vktest::run_result r =
        vktest::gcc_ctf_object(dir.file("probe.c"), dir.file("probe.o"));
    known = r.status == 0 ? 1 : 0;
  }
  return known == 1;
}

std::string gcc_ctf_object(const vktest::scratch_dir& dir, const std::string& source) {
  // The suffix is appended, not substituted: "a.c" gives "a.c.o".
  std::string out = dir.file(source + ".o");
  vktest::run_result r = vktest::gcc_ctf_object(vktest::fixture(source), out);
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

bytes dump_ctf(const vktest::scratch_dir& dir, const std::string& object) {
  std::string out = object + ".ctf";
  // The copy goes to scratch.o so that the object itself is not rewritten; the dumped section is
  // the wanted result.
  vktest::run_result r =
      vktest::run({"llvm-objcopy", "--dump-section", ".ctf=" + out, object, dir.file("scratch.o")});
  EXPECT_EQ(r.status, 0) << r.err;
  return vktest::read_bytes(out);
}

bytes fixture_ctf(const vktest::scratch_dir& dir, const std::string& source) {
  return dump_ctf(dir, gcc_ctf_object(dir, source));
}

ctf_dict* open_bytes(const bytes& b, int* err) {
  // The section descriptor points into the storage of b and does not copy it.
  ctf_section sect = {".ctf", b.data(), b.size(), 1};
  return ctf_bufopen(&sect, nullptr, nullptr, err);
}

bytes foreign_copy(const bytes& host_order) {
  int err = 0;
  ctf_dict* fp = open_bytes(host_order, &err);
  EXPECT_NE(fp, nullptr) << ctf_error_text(err);
  if (fp == nullptr) return {};
  // The swap works on a copy, body first and header last, while fp still supplies the host-order
  // header that flip_types needs. The body is taken to start right after a ctf_header_t, so the
  // input must carry a header of exactly that size.
  bytes out = host_order;
  const size_t hdrsz = sizeof(ctf_header_t);
  EXPECT_EQ(flip_types(fp, fp->ctf_header, out.data() + hdrsz, 1), 0);
  ctf_header_t hdr;
  memcpy(&hdr, out.data(), hdrsz);
  ctf_header_swap(&hdr);
  memcpy(out.data(), &hdr, hdrsz);
  ctf_dict_close(fp);
  return out;
}

namespace {
std::string hex(uint64_t v) {
  // The longest result is 0x and 16 digits plus the NUL, 19 bytes; zero prints as plain 0, without
  // the prefix.
  char buf[32];
  snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(v));
  return buf;
}
}  // namespace

std::string describe(ctf_dict* fp) {
  std::string out;
  const bool child = (fp->ctf_flags & LWEND_CHILD) != 0;
  for (uint64_t i = 1; i <= fp->ctf_typemax; ++i) {
    // Ids in a child carry the bit just above the parent's range. With a parent limit of 0x7fff,
    // index 1 becomes 0x8001.
    uint64_t id = child ? (i | (static_cast<uint64_t>(fp->ctf_parent_limit) + 1)) : i;
    // The lookup gets the address of ofp and may change it, so the record's strings, version
    // operations and variable data are read through ofp from here on.
    ctf_dict* ofp = fp;
    const ctf_type_t* tp = ctf_type_record_of(&ofp, id);
    // A bad record still gets its own line, so the listing goes on and later types stay visible in
    // a comparison.
    if (tp == nullptr) {
      out += hex(id) + " unreadable\n";
      continue;
    }
    const ctf_version_ops* ops = ofp->ctf_vops;
    uint32_t kind = ops->ctfo_get_kind(tp->ctt_info);
    uint32_t vlen = ops->ctfo_get_vlen(tp->ctt_info);
    int64_t size = 0;
    ops->ctfo_get_ctt_size(ofp, tp, &size, nullptr);
    int64_t vbytes = 0;
    const unsigned char* vp = ctf_vardata_of(ofp, tp, &vbytes);
    out += hex(id) + " kind " + std::to_string(kind) + " root " +
           std::to_string(ops->ctfo_get_root(tp->ctt_info)) + " '" + ctf_string(ofp, tp->ctt_nameoff) +
           "' size/ref " + hex(static_cast<uint64_t>(size)) + " vlen " + std::to_string(vlen);
    switch (kind) {
      case CTF_K_INTEGER:
      case CTF_K_FLOAT: {
        uint32_t w = ctf_get32(vp);
        out += " enc " + std::to_string(ctf_int_encoding(w)) + "/" + std::to_string(ctf_int_offset(w)) +
               "/" + std::to_string(ctf_int_bits(w));
        break;
      }
      case CTF_K_ARRAY:
        // Three words: the element type at 0, the index type at 4 and the element count at 8.
        out += " array " + hex(ctf_get32(vp)) + " index " + hex(ctf_get32(vp + 4)) + " n " +
               std::to_string(ctf_get32(vp + 8));
        break;
      case CTF_K_FUNCTION:
        out += " args";
        for (uint32_t a = 0; a < vlen; ++a) out += " " + hex(ctf_get32(vp + 4 * a));
        break;
      case CTF_K_STRUCT:
      case CTF_K_UNION: {
        // Types added to a writable dictionary hold long members.
        bool lng = static_cast<uint64_t>(size) >= CTF_LSTRUCT_THRESH ||
                   ctf_index_of(ofp, id) > ofp->ctf_static_types;
        for (uint32_t m = 0; m < vlen; ++m) {
          // A short member is 12 bytes: name, offset, type. A long one is 16: name, high half of
          // the offset, type, low half. A high half of 1 and a low half of 8 give 0x100000008.
          const unsigned char* mp = vp + m * (lng ? 16 : 12);
          uint64_t off = lng ? (static_cast<uint64_t>(ctf_get32(mp + 4)) << 32) | ctf_get32(mp + 12)
                             : ctf_get32(mp + 4);
          uint32_t type = ctf_get32(mp + 8);
          out += " {" + std::string(ctf_string(ofp, ctf_get32(mp))) + " " + hex(type) + " @" +
                 std::to_string(off) + "}";
        }
        break;
      }
      case CTF_K_ENUM:
        // Enumerators are pairs of words, name and value; the signed cast prints 0xffffffff as -1.
        for (uint32_t e = 0; e < vlen; ++e)
          out += " " + std::string(ctf_string(ofp, ctf_get32(vp + 8 * e))) + "=" +
                 std::to_string(static_cast<int32_t>(ctf_get32(vp + 8 * e + 4)));
        break;
      case CTF_K_SLICE:
        out += " slice " + hex(ctf_get32(vp)) + " " + std::to_string(ctf_get16(vp + 4)) + "/" +
               std::to_string(ctf_get16(vp + 6));
        break;
      default:
        break;
    }
    out += "\n";
  }
  for (uint64_t v = 0; v < fp->ctf_nstatic_vars; ++v)
    out += "var '" + std::string(ctf_string(fp, fp->ctf_static_vars[v].ctv_name)) + "' " +
           hex(fp->ctf_static_vars[v].ctv_type) + "\n";
  const ctf_header_t* h = fp->ctf_header;
  // The index has one word per symbol, so its byte length over 4 is the count, and entry k names
  // the type id in word k of the data section. Offsets 8 and 16 give two entries.
  if (fp->ctf_obj_name_index != nullptr)
    for (uint32_t k = 0; k < (h->cth_fnidxoff - h->cth_objidxoff) / 4; ++k)
      out += "object '" + std::string(ctf_string(fp, fp->ctf_obj_name_index[k])) + "' " +
             hex(ctf_get32(fp->ctf_buf + h->cth_objoff + 4 * k)) + "\n";
  // The function index ends where the variables begin; otherwise it pairs up like the object
  // index.
  if (fp->ctf_fn_name_index != nullptr)
    for (uint32_t k = 0; k < (h->cth_varoff - h->cth_fnidxoff) / 4; ++k)
      out += "function '" + std::string(ctf_string(fp, fp->ctf_fn_name_index[k])) + "' " +
             hex(ctf_get32(fp->ctf_buf + h->cth_fnoff + 4 * k)) + "\n";
  return out;
}

uint32_t type_named(ctf_dict* fp, uint32_t kind, const char* name) {
  return ctf_name_table_find(fp, kind, name);
}

std::vector<std::string> drain_global() {
  std::vector<std::string> out;
  ctf_iter* it = nullptr;
  int err = 0;
  char* text;
  // The null dictionary selects the global queue. The texts belong to the caller, hence the free
  // after copying.
  while ((text = ctf_next_diagnostic(nullptr, &it, nullptr, &err)) != nullptr) {
    out.push_back(text);
    free(text);
  }
  return out;
}

uint32_t get32(const bytes& b, size_t off) {
  uint32_t v;
  // memcpy allows offsets that are not aligned. Nothing checks the range, so off + 4 must not pass
  // the end.
  memcpy(&v, b.data() + off, 4);
  return v;
}
void put32(bytes& b, size_t off, uint32_t v) { memcpy(b.data() + off, &v, 4); }
void put16(bytes& b, size_t off, uint16_t v) { memcpy(b.data() + off, &v, 2); }
uint64_t get64le(const bytes& b, size_t off) {
  uint64_t v = 0;
  // Goes from the highest byte down, so the result does not depend on the host's byte order: 01 02
  // followed by zeros reads as 0x0201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[off + i];
  return v;
}
void put64le(bytes& b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t dict_builder::str(const std::string& s) {
  size_t pos = 0;
  while (pos < strings.size()) {
    if (strings.compare(pos, std::string::npos, s.c_str(), s.size() + 1) == 0 && !s.empty())
      return static_cast<uint32_t>(pos);
    // Steps to the start of the next string. The table must end in a NUL, or find returns npos and
    // the scan restarts at 0.
    pos = strings.find('\0', pos) + 1;
  }
  // Offset 0 is the NUL that the table starts with.
  if (s.empty()) return 0;
  // With a fresh table, "int" lands at 1 and the next new string at 5.
  uint32_t off = static_cast<uint32_t>(strings.size());
  strings += s;
  strings += '\0';
  return off;
}

void dict_builder::word(bytes& section, uint32_t v) {
  size_t n = section.size();
  section.resize(n + 4);
  memcpy(section.data() + n, &v, 4);
}

void dict_builder::half(bytes& section, uint16_t v) {
  size_t n = section.size();
  section.resize(n + 2);
  memcpy(section.data() + n, &v, 2);
}

// Lays out the body first, because the header stores section offsets counted from the end of the
// header. With 8 bytes of objts and 4 of funcs, fnoff is 8 and objidxoff 12.
bytes dict_builder::build() const {
  const bool v4 = version >= 4;
  bytes body;
  auto append = [&body](const bytes& s) { body.insert(body.end(), s.begin(), s.end()); };
  uint32_t objoff = 0;
  append(objts);
  uint32_t fnoff = static_cast<uint32_t>(body.size());
  append(funcs);
  uint32_t objidxoff = static_cast<uint32_t>(body.size());
  if (v4) append(objidx);
  uint32_t fnidxoff = static_cast<uint32_t>(body.size());
  if (v4) append(funcidx);
  uint32_t varoff = static_cast<uint32_t>(body.size());
  append(vars);
  uint32_t typeoff = static_cast<uint32_t>(body.size());
  append(types);
  uint32_t stroff = static_cast<uint32_t>(body.size());
  body.insert(body.end(), strings.begin(), strings.end());

  bytes out;
  auto w = [&out](uint32_t v) {
    size_t n = out.size();
    out.resize(n + 4);
    memcpy(out.data() + n, &v, 4);
  };
  uint16_t magic = CTF_MAGIC;
  // Magic, version and flags take 4 bytes; 12 words follow for version 4 (52 bytes) and 9 before
  // it (40 bytes).
  out.resize(2);
  memcpy(out.data(), &magic, 2);
  out.push_back(static_cast<uint8_t>(version));
  out.push_back(flags);
  w(0);            // parent label
  w(parent_name);  // parent name
  if (v4) {
    w(0);  // unit name
    // Label and object sections get the same offset, which makes the label section empty.
    w(objoff);  // label section
    w(objoff);
    w(fnoff);
    w(objidxoff);
    w(fnidxoff);
    w(varoff);
  } else {
    w(objoff);  // label section
    w(objoff);
    w(fnoff);
    w(varoff);
  }
  w(typeoff);
  w(stroff);
  w(static_cast<uint32_t>(strings.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bytes make_archive(const vktest::scratch_dir& dir, const std::vector<ctf_dict*>& dicts,
                   const std::vector<std::string>& names, uint64_t threshold) {
  std::string path = dir.file("archive.ctfa");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  // These pointers borrow from names, which must have an entry for each dictionary.
  std::vector<const char*> cnames;
  for (const std::string& n : names) cnames.push_back(n.c_str());
  std::vector<ctf_dict*> d = dicts;
  EXPECT_EQ(ctf_arc_store_fd(fd, d.data(), d.size(), cnames.data(), threshold), 0);
  close(fd);
  return vktest::read_bytes(path);
}

}  // namespace ctftest
