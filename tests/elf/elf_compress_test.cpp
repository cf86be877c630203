// Compressed debugging sections: the ELF compression header with zlib and
// zstd, the legacy "ZLIB" header, and compression of held contents.

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "common/elf_patch.h"
#include "elf_test_util.h"
#include "objfile/byteorder.h"
#include "objfile/compress.h"
#include "objfile/elf/elf_records.h"
#include "objfile/errors.h"
#include "objfile/format.h"
#include "objfile/handle.h"
#include "objfile/section.h"

namespace {

using vktest::elf_patch;
using vktest::ehdr_field;
using vktest::shdr_field;

// Builds 200 null-terminated strings of which only 17 differ (i % 17), so the section repeats
// itself enough for a compressor to shrink it. Tests that need a compressed .debug_str rely on
// that.
std::string debug_strings_source() {
  std::string s = ".section .debug_str,\"MS\",@progbits,1\n";
  for (int i = 0; i < 200; i++) s += ".asciz \"string number " + std::to_string(i % 17) + " of many\"\n";
  return s;
}

// Copies the bytes as the file stores them, from sh_offset for sh_size bytes, so a compressed
// section yields its header and stream rather than its plain contents. The index must name an
// existing header and its range must lie within the image, because neither is checked here.
std::vector<uint8_t> section_bytes(const elf_patch& p, int index) {
  uint64_t off = p.get(static_cast<unsigned>(index), shdr_field::offset);
  uint64_t size = p.get(static_cast<unsigned>(index), shdr_field::size);
  return std::vector<uint8_t>(p.bytes().begin() + static_cast<long>(off),
                              p.bytes().begin() + static_cast<long>(off + size));
}

// Opens PATH as a linker input asking for decompression, and reads the whole
// of section NAME.
bool read_section(const std::string& path, const char* name, std::vector<uint8_t>* out,
                  kam_error_type* error = nullptr) {
  kam* abfd = kam_open_for_reading(path.c_str(), nullptr);
  if (abfd == nullptr) return false;
  // Both are set before kam_recognize_format so that they are in force while the sections are made
  // from the headers. The legacy test depends on this: it asks for .debug_str in a file that
  // stores .zdebug_str.
  abfd->file_flags |= KAM_FILE_DECOMPRESS;
  abfd->linker_input = 1;
  bool ok = kam_recognize_format(abfd, kam_kind_object);
  asection* sec = ok ? kam_find_section(abfd, name) : nullptr;
  kam_byte* buf = nullptr;
  // A failed recognition or lookup leaves sec null, which skips the read and leaves buf null, so
  // the free below is harmless on that path.
  ok = sec != nullptr && kam_full_section_bytes(abfd, sec, &buf);
  // Taken straight after the read, before the close has a chance to change the library's current
  // error.
  if (error != nullptr) *error = kam_current_error();
  // By now sec->size has to be the inflated size, since callers compare the result with plain
  // bytes. The copy is made before the close because sec belongs to the handle.
  if (ok) out->assign(buf, buf + sec->size);
  free(buf);
  kam_finish_and_close(abfd);
  return ok;
}

class ElfCompress : public ::testing::Test {
 protected:
  void SetUp() override { elftest::reset_library(); }
  vktest::scratch_dir dir;
};

TEST_F(ElfCompress, ClangZlibSectionsInflateToThePlainBytes) {
  const char* src = "int f(int a) { return a * 3; }\nconst char* g(void) { return \"text\"; }\n";
  for (const char* triple : {"powerpc64-unknown-freebsd15.1", "powerpc64le-unknown-freebsd15.1",
                             "powerpc-unknown-freebsd15.1"}) {
    SCOPED_TRACE(triple);
    // Both from the same source path, so that the debugging strings agree.
    std::string packed = dir.file("t.o");
    ASSERT_EQ(vktest::compile_c(triple, src, packed, {"-g"}).status, 0);
    // The plain object is held in memory here, because the next compile writes its compressed
    // object over the same path.
    elf_patch pl = elf_patch::load(packed);
    ASSERT_EQ(vktest::compile_c(triple, src, packed, {"-g", "-gz=zlib"}).status, 0);
    elf_patch pp = elf_patch::load(packed);
    int compressed = 0;
    // Index 0 is the reserved null header, so the walk starts at 1. The compiler decides which
    // sections get compressed; the test takes whichever carry SHF_COMPRESSED and finds their plain
    // counterparts by name, since indexes need not agree between the two objects.
    for (unsigned i = 1; i < pp.section_count(); i++) {
      if ((pp.get(i, shdr_field::flags) & SHF_COMPRESSED) == 0) continue;
      std::string name = pp.name_of(i);
      SCOPED_TRACE(name);
      compressed++;
      std::vector<uint8_t> got;
      ASSERT_TRUE(read_section(packed, name.c_str(), &got));
      EXPECT_EQ(got, section_bytes(pl, pl.find(name)));
    }
    // Without this, an object in which nothing was compressed would pass with no section checked.
    EXPECT_GT(compressed, 0);
  }
}

TEST_F(ElfCompress, LegacyZlibHeaderAndZdebugName) {
  std::string plain = dir.file("plain.o"), packed = dir.file("packed.o");
  std::string text = debug_strings_source();
  const char* triple = "powerpc64-unknown-freebsd15.1";
  ASSERT_EQ(vktest::assemble(triple, text, plain).status, 0);
  vktest::run_result r =
      vktest::assemble(triple, text, packed, {"--compress-debug-sections=zlib-gnu"});
  ASSERT_EQ(r.status, 0) << r.err;
  elf_patch pp = elf_patch::load(packed);
  int idx = pp.find(".zdebug_str");
  ASSERT_GT(idx, 0);
  std::vector<uint8_t> stored = section_bytes(pp, idx);
  // Proves that the assembler wrote the legacy form, so that the read below does go through the
  // legacy header and the renaming.
  ASSERT_EQ(std::string(stored.begin(), stored.begin() + 4), "ZLIB");
  std::vector<uint8_t> got;
  // A linker input sees the section under its plain name.
  ASSERT_TRUE(read_section(packed, ".debug_str", &got));
  elf_patch pl = elf_patch::load(plain);
  EXPECT_EQ(got, section_bytes(pl, pl.find(".debug_str")));
}

// Replaces the contents of section NAME by an ELF compression header and a
// zstd frame of its bytes (or of a damaged frame).
void zstd_compress_section(elf_patch& p, const std::string& name, bool damage) {
  int idx = p.find(name);
  ASSERT_GT(idx, 0);
  std::vector<uint8_t> data = section_bytes(p, idx);
  // ZSTD_compressBound gives the worst-case size, so compression cannot fail for lack of room; the
  // buffer is cut to the real frame length afterwards.
  std::vector<uint8_t> frame(ZSTD_compressBound(data.size()));
  size_t n = ZSTD_compress(frame.data(), frame.size(), data.data(), data.size(), 3);
  ASSERT_FALSE(ZSTD_isError(n));
  // Damage keeps only the first half of the frame, while the header below still promises the full
  // size. The header therefore reads well and the failure shows up only on inflating.
  frame.resize(damage ? n / 2 : n);
  // The 64-bit header is a 4-byte type, a reserved word of 4 bytes, then 8 bytes each for size and
  // alignment: 24 in all. The 32-bit one is three 4-byte words, 12 in all. Filling with zeros
  // takes care of the reserved word.
  unsigned hsize = p.is64() ? 24 : 12;
  std::vector<uint8_t> image(hsize, 0);
  image.insert(image.end(), frame.begin(), frame.end());
  // The new image goes at the end of the file and the section header is pointed at it, so the data
  // of the other sections need not move. The old bytes stay in place but this header no longer
  // refers to them.
  uint64_t at = p.append(image, 8);
  p.write(at, 4, ELFCOMPRESS_ZSTD);
  if (p.is64()) {
    p.write(at + 8, 8, data.size());
    p.write(at + 16, 8, 1);
  } else {
    p.write(at + 4, 4, data.size());
    p.write(at + 8, 4, 1);
  }
  unsigned i = static_cast<unsigned>(idx);
  p.set(i, shdr_field::offset, at);
  p.set(i, shdr_field::size, image.size());
  // The flag is added to those already set, so the section keeps its merge and string flags.
  p.set(i, shdr_field::flags, p.get(i, shdr_field::flags) | SHF_COMPRESSED);
}

TEST_F(ElfCompress, ZstdSectionsInflateToTheOriginalBytes) {
  for (const char* triple : {"powerpc64-unknown-freebsd15.1", "powerpc64le-unknown-freebsd15.1",
                             "powerpc-unknown-freebsd15.1"}) {
    SCOPED_TRACE(triple);
    std::string plain = dir.file("plain.o"), packed = dir.file("zstd.o");
    ASSERT_EQ(vktest::assemble(triple, debug_strings_source(), plain).status, 0);
    elf_patch p = elf_patch::load(plain);
    std::vector<uint8_t> original = section_bytes(p, p.find(".debug_str"));
    zstd_compress_section(p, ".debug_str", false);
    p.save(packed);
    // An outside reader's opinion of the patched headers: llvm-readelf must print no complaint.
    // Its listing itself is not compared.
    vktest::run_result r = vktest::run({"llvm-readelf", "-S", packed});
    EXPECT_EQ(r.err, "");
    std::vector<uint8_t> got;
    ASSERT_TRUE(read_section(packed, ".debug_str", &got));
    EXPECT_EQ(got, original);

    // Starts again from the plain file, because p already holds a compressed section and would be
    // compressed twice.
    elf_patch bad = elf_patch::load(plain);
    zstd_compress_section(bad, ".debug_str", true);
    bad.save(packed);
    kam_error_type error;
    EXPECT_FALSE(read_section(packed, ".debug_str", &got, &error));
    EXPECT_EQ(error, KAM_E_BAD_VALUE);
  }
}

TEST_F(ElfCompress, StyleNames) {
  // Lookup by name ignores case, and "zlib-gabi" is a second spelling of "zlib". The reverse
  // direction gives one lower-case name for each style, and null for the values 3 and 16, which
  // are no style.
  EXPECT_EQ(kam_compression_from_name("ZLIB-Zunt"), KAM_COMPRESS_ZLIB_LEGACY);
  EXPECT_EQ(kam_compression_from_name("zlib-gabi"), KAM_COMPRESS_ZLIB);
  EXPECT_EQ(kam_compression_from_name("ZSTD"), KAM_COMPRESS_ZSTD);
  EXPECT_EQ(kam_compression_from_name("lzma"), KAM_COMPRESS_UNKNOWN);
  EXPECT_STREQ(kam_compression_name(KAM_COMPRESS_ZLIB_LEGACY), "zlib-zunt");
  EXPECT_STREQ(kam_compression_name(KAM_COMPRESS_ZLIB), "zlib");
  EXPECT_EQ(kam_compression_name(3), nullptr);
  EXPECT_EQ(kam_compression_name(16), nullptr);
}

TEST_F(ElfCompress, InflateStreams) {
  std::string a(3000, 'a'), b(5000, 'b');
  auto deflate_text = [](const std::string& s) {
    std::vector<uint8_t> out(compressBound(s.size()));
    // n carries the buffer's capacity into compress and comes back as the length written, which is
    // what the resize uses.
    uLongf n = out.size();
    // An ASSERT macro returns void, which a lambda with a result cannot do, hence EXPECT.
    EXPECT_EQ(compress(out.data(), &n, reinterpret_cast<const Bytef*>(s.data()), s.size()), Z_OK);
    out.resize(n);
    return out;
  };
  std::vector<uint8_t> two = deflate_text(a);
  std::vector<uint8_t> second = deflate_text(b);
  two.insert(two.end(), second.begin(), second.end());
  std::vector<uint8_t> out(a.size() + b.size());
  // Two complete zlib streams lie end to end, so the inflater has to start afresh after the first
  // 3,000 bytes and go on until all 8,000 are filled. The first argument picks the format: false
  // for zlib, true for zstd.
  ASSERT_TRUE(_kam_inflate_section(false, two.data(), two.size(), out.data(), out.size()));
  EXPECT_EQ(std::string(out.begin(), out.end()), a + b);
  // A stream that inflates to fewer bytes than promised fails.
  std::vector<uint8_t> more(a.size() + 1);
  // Still whole for the first check, where 3,000 bytes come out and 3,001 are asked for. It is
  // halved only after that.
  std::vector<uint8_t> one = deflate_text(a);
  EXPECT_FALSE(_kam_inflate_section(false, one.data(), one.size(), more.data(), more.size()));
  // Damaged input fails rather than reading past it.
  one.resize(one.size() / 2);
  // The length passed is the 3,000 bytes that the whole stream would give, not the 8,000 of the
  // buffer, so the cut is the only reason to fail. The zstd call below fails for another reason:
  // these bytes are no zstd frame.
  EXPECT_FALSE(_kam_inflate_section(false, one.data(), one.size(), out.data(), a.size()));
  EXPECT_FALSE(_kam_inflate_section(true, one.data(), one.size(), out.data(), a.size()));
}

// Header recognition cases, made by patching the start of a plain section.
TEST_F(ElfCompress, HeaderExamination) {
  std::string plain = dir.file("plain.o"), patched = dir.file("p.o");
  ASSERT_EQ(vktest::assemble("powerpc64-unknown-freebsd15.1",
                             debug_strings_source() + ".section .debug_info,\"\",@progbits\n.space 64\n",
                             plain).status, 0);
  // elf_header decides which fields count: ch_type and align when true, legacy when false. result
  // only tells whether a header was seen; header_size tells whether it is usable, with -1 for an
  // ELF header that was seen but refused.
  struct hcase {
    const char* label;
    const char* section;
    bool elf_header;
    uint32_t ch_type;
    uint64_t align;
    const char* legacy;  // legacy header bytes (5)
    bool result;
    int header_size;
  };
  // In a string section "ZLIBx" is ordinary text, as a printable byte there would make the
  // big-endian size absurdly large. In the second case the bytes after "ZLIB" are zeros from
  // .space 64, so the stored size is 0. An alignment of 24 is refused because it is not a power of
  // two, while 0 is accepted and gives power 0.
  const hcase cases[] = {
      {"plain .debug_str starting ZLIB", ".debug_str", false, 0, 0, "ZLIBx", false, 0},
      {"legacy .debug_info", ".debug_info", false, 0, 0, "ZLIB\0", true, 0},
      {"ch_type 3", ".debug_info", true, 3, 1, nullptr, true, -1},
      {"ch_addralign 24", ".debug_info", true, 1, 24, nullptr, true, -1},
      {"ch_addralign 0", ".debug_info", true, 1, 0, nullptr, true, 24},
  };
  for (const hcase& c : cases) {
    SCOPED_TRACE(c.label);
    elf_patch p = elf_patch::load(plain);
    int idx = p.find(c.section);
    ASSERT_GT(idx, 0);
    uint64_t off = p.get(static_cast<unsigned>(idx), shdr_field::offset);
    if (c.elf_header) {
      p.write(off, 4, c.ch_type);
      p.write(off + 4, 4, 0);
      p.write(off + 8, 8, 32);
      p.write(off + 16, 8, c.align);
      // Replaces the flags outright, which loses nothing: the ELF header cases all use
      // .debug_info, assembled with no flags.
      p.set(static_cast<unsigned>(idx), shdr_field::flags, SHF_COMPRESSED);
    } else {
      memcpy(p.bytes().data() + off, c.legacy, 5);
    }
    p.save(patched);
    kam* abfd = kam_open_for_reading(patched.c_str(), nullptr);
    ASSERT_NE(abfd, nullptr);
    ASSERT_TRUE(kam_recognize_format(abfd, kam_kind_object));
    asection* sec = kam_find_section(abfd, c.section);
    ASSERT_NE(sec, nullptr);
    // 99 is a value no case expects, so a match below shows that the call stored a header size
    // even when it refused the header.
    int hsize = 99;
    uint64_t usize = 0;
    unsigned power = 99, type = 99;
    EXPECT_EQ(_kam_read_compression_header(abfd, sec, &hsize, &usize, &power, &type), c.result);
    EXPECT_EQ(hsize, c.header_size);
    if (c.header_size == 24) {
      EXPECT_EQ(power, 0u);
      EXPECT_EQ(usize, 32u);
    }
    // This query is stricter than the reader above: it wants a usable header and a size other than
    // 0. The legacy case has result true but size 0, so it expects false; of the five cases only
    // "ch_addralign 0" expects true.
    EXPECT_EQ(kam_section_has_compression_header(abfd, sec), c.result && c.header_size >= 0 && usize != 0);
    kam_finish_and_close(abfd);
  }
}

// Compressing held contents: data that does not shrink stays plain, with
// SHF_COMPRESSED cleared; data that shrinks gets a header that reads back.
TEST_F(ElfCompress, CompressHeldContents) {
  std::string plain = dir.file("plain.o");
  ASSERT_EQ(vktest::assemble("powerpc64-unknown-freebsd15.1", debug_strings_source(), plain).status, 0);
  // In order: zlib behind an ELF header, zstd behind an ELF header, and zlib behind the legacy
  // header, which is what remains when the ELF header flag is absent.
  for (flagword style : {flagword{KAM_FILE_COMPRESS | KAM_FILE_COMPRESS_ELF_HEADER},
                         flagword{KAM_FILE_COMPRESS | KAM_FILE_COMPRESS_ELF_HEADER | KAM_FILE_COMPRESS_ZSTD},
                         flagword{KAM_FILE_COMPRESS}}) {
    SCOPED_TRACE(style);
    kam* abfd = kam_open_for_reading(plain.c_str(), nullptr);
    ASSERT_NE(abfd, nullptr);
    ASSERT_TRUE(kam_recognize_format(abfd, kam_kind_object));
    abfd->file_flags |= style;
    asection* sec = kam_find_section(abfd, ".debug_str");
    ASSERT_NE(sec, nullptr);

    // 100 random bytes.
    auto* noise = static_cast<kam_byte*>(malloc(100));
    uint32_t x = 12345;
    // A linear congruential generator wrapping modulo 2^32. The fixed seed gives the same noise on
    // each run, and the shift takes bits 16 to 23 because the lowest bits of such a generator
    // repeat quickly.
    for (int i = 0; i < 100; i++) noise[i] = static_cast<kam_byte>((x = x * 1103515245 + 12345) >> 16);
    // Copied first, since the call may change what sec->contents points to.
    std::vector<uint8_t> expect(noise, noise + 100);
    sec->contents = noise;
    sec->size = 100;
    sec->flags |= KAM_SEC_IN_MEMORY;
    EXPECT_EQ(kam_compress_section_contents(abfd, sec), 100u);
    EXPECT_EQ(sec->section_state.compress_state, KAM_SECTION_PLAIN);
    EXPECT_EQ(elf_section_of(sec)->this_hdr.sh_flags & SHF_COMPRESSED, 0u);
    EXPECT_EQ(std::vector<uint8_t>(sec->contents, sec->contents + 100), expect);

    // 8 KiB of repeating text.
    const uint64_t big = 8192;
    auto* text = static_cast<kam_byte*>(malloc(big));
    for (uint64_t i = 0; i < big; i++) text[i] = static_cast<kam_byte>('a' + i % 7);
    std::vector<uint8_t> original(text, text + big);
    sec->contents = text;
    sec->size = big;
    // The return value is the size before compression, here 8192 just as it was 100 for the noise.
    // Whether anything was compressed shows only in compress_state and in the smaller sec->size.
    EXPECT_EQ(kam_compress_section_contents(abfd, sec), big);
    EXPECT_EQ(sec->section_state.compress_state, KAM_SECTION_COMPRESSED_DONE);
    EXPECT_LT(sec->size, big);
    bool elf_header = (style & KAM_FILE_COMPRESS_ELF_HEADER) != 0;
    // The object is 64-bit, so its ELF header takes 24 bytes. The legacy header takes 12: the four
    // letters and an 8-byte size.
    unsigned hsize = elf_header ? 24 : 12;
    EXPECT_EQ(elf_section_of(sec)->this_hdr.sh_flags & SHF_COMPRESSED, elf_header ? SHF_COMPRESSED : 0u);
    if (elf_header) {
      // Big-endian loads, because the target is big-endian powerpc64. The size is at offset 8,
      // after the type and the reserved word.
      EXPECT_EQ(kam_load_be32(sec->contents),
                (style & KAM_FILE_COMPRESS_ZSTD) != 0 ? ELFCOMPRESS_ZSTD : ELFCOMPRESS_ZLIB);
      EXPECT_EQ(kam_load_be64(sec->contents + 8), big);
    }
    std::vector<uint8_t> back(big);
    bool zstd = (style & KAM_FILE_COMPRESS_ZSTD) != 0;
    // Inflates the stream directly, past the header, so that the payload is checked without
    // relying on the library's own header reader.
    ASSERT_TRUE(_kam_inflate_section(zstd, sec->contents + hsize, sec->size - hsize, back.data(), big));
    EXPECT_EQ(back, original);
    if (!elf_header) {
      EXPECT_EQ(std::string(sec->contents, sec->contents + 4), "ZLIB");
    }
    kam_finish_and_close(abfd);
  }
}

}  // namespace
