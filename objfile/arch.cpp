// Architecture descriptions of POWER and PowerPC.

#include "objfile/arch.h"

#include <cstdlib>
#include <cstring>

#include "objfile/byteorder.h"
#include "objfile/errors.h"
#include "support/char_class.h"

namespace {

// Builds one table row and fixes what all rows share: 8-bit bytes, the section alignment power and
// the default name scan. Being constexpr, it lets the chains below be set up as constant data.
constexpr kam_cpu_desc make_cpu(uint32_t word_bits, uint32_t address_bits, uint32_t arch,
                                uint64_t mach, const char* arch_name, const char* display,
                                bool is_default, kam_cpu_compatible_fn compatible,
                                kam_cpu_fill_fn fill, const kam_cpu_desc* next) {
  return kam_cpu_desc{
      .bits_per_word = word_bits,
      .bits_per_address = address_bits,
      .bits_per_byte = 8,
      .arch = arch,
      .mach = mach,
      .arch_name = arch_name,
      .display_name = display,
      .section_align_power = 3,
      .is_default = is_default,
      .compatible = compatible,
      .scan = _kam_cpu_default_scan,
      .fill = fill,
      .next = next,
      .reserved = 0,
  };
}

// The counts size the arrays and also decide which row ends a chain. A new row needs its count
// raised too; a count that is too high would link the last real row to a zero-filled one with null
// names and functions.
constexpr unsigned kRs6000Count = 4;
constexpr unsigned kPowerpcCount = 22;

// Declared ahead of the definitions because the row builders take the address of the following
// element while the array itself is still being initialized.
extern const kam_cpu_desc rs6000_chain[kRs6000Count];
extern const kam_cpu_desc powerpc_chain[kPowerpcCount];

// i must be the row's own position, since the link goes to element i + 1. Row 0 points to row 1,
// and row 3 gets null because 3 + 1 is not below 4.
constexpr kam_cpu_desc rs6000(uint64_t mach, const char* display, bool is_default, unsigned i) {
  return make_cpu(32, 32, kam_arch_rs6000, mach, "rs6000", display, is_default,
                  rs6000_arch_fits, _kam_cpu_default_fill,
                  i + 1 < kRs6000Count ? &rs6000_chain[i + 1] : nullptr);
}

// Word and address width are the same here, which is why the VLE row, with 16 and 32, calls
// make_cpu directly.
constexpr kam_cpu_desc ppc(uint32_t bits, uint64_t mach, const char* display, unsigned i,
                           bool is_default = false, kam_cpu_fill_fn fill = powerpc_code_fill) {
  return make_cpu(bits, bits, kam_arch_powerpc, mach, "powerpc", display, is_default,
                  powerpc_arch_fits, fill,
                  i + 1 < kPowerpcCount ? &powerpc_chain[i + 1] : nullptr);
}

// Just one row may be the default, as it is the one found for machine 0 or for the bare name
// "rs6000".
const kam_cpu_desc rs6000_chain[kRs6000Count] = {
    rs6000(6000, "rs6000:6000", true, 0),
    rs6000(6001, "rs6000:rs1", false, 1),
    rs6000(6003, "rs6000:rsc", false, 2),
    rs6000(6002, "rs6000:rs2", false, 3),
};

// The 64-bit common row is the default, so powerpc with machine 0 means 64 bits and the 32-bit
// common row has to be asked for as machine 32. The VLE row sits at position 19 and spells out its
// link to row 20; inserting a row before it means renumbering that link and the later indexes.
const kam_cpu_desc powerpc_chain[kPowerpcCount] = {
    ppc(64, 64, "powerpc:common64", 0, true),
    ppc(32, 32, "powerpc:common", 1),
    ppc(32, 603, "powerpc:603", 2),
    ppc(32, 6031, "powerpc:EC603e", 3),
    ppc(32, 604, "powerpc:604", 4),
    ppc(32, 403, "powerpc:403", 5),
    ppc(32, 601, "powerpc:601", 6),
    ppc(64, 620, "powerpc:620", 7),
    ppc(64, 630, "powerpc:630", 8),
    ppc(64, 35, "powerpc:a35", 9),
    ppc(64, 642, "powerpc:rs64ii", 10),
    ppc(64, 643, "powerpc:rs64iii", 11),
    ppc(32, 7400, "powerpc:7400", 12),
    ppc(32, 500, "powerpc:e500", 13),
    ppc(32, 5001, "powerpc:e500mc", 14),
    ppc(64, 5005, "powerpc:e500mc64", 15),
    ppc(32, 860, "powerpc:MPC8XX", 16),
    ppc(32, 750, "powerpc:750", 17),
    ppc(32, 83, "powerpc:titan", 18),
    // VLE code has 16-bit words and takes no word-sized no-op fill.
    make_cpu(16, 32, kam_arch_powerpc, 84, "powerpc", "powerpc:vle", false, powerpc_arch_fits,
             _kam_cpu_default_fill, &powerpc_chain[20]),
    ppc(64, 5006, "powerpc:e5500", 20),
    ppc(64, 5007, "powerpc:e6500", 21),
};

bool matches(const kam_cpu_desc* d, uint32_t arch, uint64_t mach) {
  // Machine 0 is a wildcard for the default row of the architecture, so (rs6000, 0) finds
  // "rs6000:6000", while (rs6000, 6002) needs the exact row.
  return d->arch == arch && (d->mach == mach || (mach == 0 && d->is_default));
}

bool equal_nocase(const char* a, const char* b) {
  for (; *a != 0 && *b != 0; a++, b++)
    if (c_tolower(static_cast<unsigned char>(*a)) != c_tolower(static_cast<unsigned char>(*b)))
      return false;
  // At least one string has ended here, so the two are equal only if both have: "603" against
  // "6031" compares '\0' with '1' and fails.
  return *a == *b;
}

// Does TEXT begin with the LENGTH bytes at PREFIX, ignoring case?
bool starts_nocase(const char* text, const char* prefix, size_t length) {
  // The length is passed in because the prefix may be the part of a display name before its colon,
  // where no terminator stands.
  for (size_t i = 0; i < length; i++) {
    if (text[i] == 0) return false;
    if (c_tolower(static_cast<unsigned char>(text[i])) !=
        c_tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

}  // namespace

// Belongs to neither chain, so the lookups never return it. It stands in when a lookup fails,
// which keeps a file's cpu pointer usable by the accessors below.
const kam_cpu_desc kam_cpu_unknown = {
    .bits_per_word = 32,
    .bits_per_address = 32,
    .bits_per_byte = 8,
    .arch = kam_arch_unknown,
    .mach = 0,
    .arch_name = "unknown",
    .display_name = "unknown",
    .section_align_power = 2,
    .is_default = true,
    .compatible = _kam_cpu_default_compatible,
    .scan = _kam_cpu_default_scan,
    .fill = _kam_cpu_default_fill,
    .next = nullptr,
    .reserved = 0,
};

// The order decides ties in searches by name: the RS/6000 chain is asked first, and the first row
// that accepts the text wins.
const kam_cpu_desc* const kam_cpu_chains[2] = {&rs6000_chain[0], &powerpc_chain[0]};

// Returns a row of the static tables, which the caller must not free, or null without setting an
// error; callers choose their own fallback.
const kam_cpu_desc* kam_find_cpu(uint32_t arch, uint64_t mach) {
  for (const kam_cpu_desc* chain : kam_cpu_chains)
    for (const kam_cpu_desc* d = chain; d != nullptr; d = d->next)
      if (matches(d, arch, mach)) return d;
  return nullptr;
}

const kam_cpu_desc* kam_find_cpu_by_name(const char* text) {
  if (text == nullptr) return nullptr;
  // Each row judges the text with its own scan function, so the spellings accepted are those
  // described by _kam_cpu_default_scan.
  for (const kam_cpu_desc* chain : kam_cpu_chains)
    for (const kam_cpu_desc* d = chain; d != nullptr; d = d->next)
      if (d->scan(d, text)) return d;
  return nullptr;
}

const char** kam_cpu_name_list() {
  size_t count = 0;
  for (const kam_cpu_desc* chain : kam_cpu_chains)
    for (const kam_cpu_desc* d = chain; d != nullptr; d = d->next) count++;
  // One slot more than the names holds the closing null: 4 + 22 rows need 27 pointers. The caller
  // owns the array, but the strings belong to the tables and must not be freed.
  auto** names = static_cast<const char**>(malloc((count + 1) * sizeof(const char*)));
  if (names == nullptr) {
    kam_set_error(KAM_E_OUT_OF_MEMORY);
    return nullptr;
  }
  size_t i = 0;
  for (const kam_cpu_desc* chain : kam_cpu_chains)
    for (const kam_cpu_desc* d = chain; d != nullptr; d = d->next) names[i++] = d->display_name;
  names[i] = nullptr;
  return names;
}

bool _kam_generic_choose_arch_mach(kam* abfd, uint32_t arch, uint64_t mach) {
  const kam_cpu_desc* d = kam_find_cpu(arch, mach);
  if (d == nullptr) {
    // The old description is replaced even on failure, so a file whose requested machine was
    // refused reports the unknown architecture instead of its earlier one.
    abfd->cpu = &kam_cpu_unknown;
    kam_set_error(KAM_E_BAD_VALUE);
    return false;
  }
  abfd->cpu = d;
  return true;
}

// For targets that cannot choose an architecture: it always fails and, unlike the generic version,
// leaves the file's description as it was.
bool _kam_stub_choose_arch_mach(kam*, uint32_t, uint64_t) {
  kam_set_error(KAM_E_BAD_OPERATION);
  return false;
}

// Only the pointer is stored, so the description has to outlive the file. It must not be null,
// because the accessors below follow it without a test.
void kam_set_cpu_desc(kam* abfd, const kam_cpu_desc* desc) { abfd->cpu = desc; }
const kam_cpu_desc* kam_file_cpu_desc(const kam* abfd) { return abfd->cpu; }
uint32_t kam_file_arch(const kam* abfd) { return abfd->cpu->arch; }
uint64_t kam_file_mach(const kam* abfd) { return abfd->cpu->mach; }
uint32_t kam_file_bits_per_byte(const kam* abfd) { return abfd->cpu->bits_per_byte; }
uint32_t kam_file_bits_per_address(const kam* abfd) { return abfd->cpu->bits_per_address; }
const char* kam_cpu_display_name(const kam* abfd) { return abfd->cpu->display_name; }

const char* kam_cpu_display_name_of(uint32_t arch, uint64_t mach) {
  const kam_cpu_desc* d = kam_find_cpu(arch, mach);
  return d != nullptr ? d->display_name : "UNKNOWN!";
}

uint32_t kam_cpu_octets_per_byte(uint32_t arch, uint64_t mach) {
  // Asked once per relocation, nearly always about one machine: the last
  // answer is kept (the tables do not change).
  static uint32_t last_arch = ~uint32_t{0};
  static uint64_t last_mach = 0;
  static uint32_t last_answer = 1;
  if (arch == last_arch && mach == last_mach) return last_answer;
  const kam_cpu_desc* d = kam_find_cpu(arch, mach);
  // The rows of both chains have 8-bit bytes, giving 8 / 8 = 1. An architecture that is not found
  // also counts as 1, and that answer is remembered like any other.
  last_answer = d != nullptr ? d->bits_per_byte / 8 : 1;
  last_arch = arch;
  last_mach = mach;
  return last_answer;
}

const kam_cpu_desc* kam_cpu_compatible_files(const kam* a, const kam* b, bool accept_unknowns) {
  const kam_cpu_desc* da = a->cpu;
  const kam_cpu_desc* db = b->cpu;
  // With both architectures known, the first file's rule decides, with its own description as
  // self.
  if (da->arch != kam_arch_unknown && db->arch != kam_arch_unknown)
    return da->compatible(da, db);
  // If both are unknown, a is taken as the unknown one and b's description, itself unknown, is
  // what may be returned.
  const kam* unknown = da->arch == kam_arch_unknown ? a : b;
  const kam_cpu_desc* known = unknown == a ? db : da;
  // An unknown architecture is accepted if the caller allows it, if the file has plugin kind 1 or
  // 2, or if its target is "binary", a raw format that records no architecture. The result is then
  // the other file's description.
  if (accept_unknowns || unknown->plugin_kind == 1 || unknown->plugin_kind == 2 ||
      (unknown->target != nullptr && unknown->target->name != nullptr &&
       strcmp(unknown->target->name, "binary") == 0))
    return known;
  return nullptr;
}

const kam_cpu_desc* _kam_cpu_default_compatible(const kam_cpu_desc* self,
                                                const kam_cpu_desc* other) {
  // Word size has to agree as well as architecture: 603 with 7400 gives 7400, the higher machine
  // number, but 603 with the 64-bit 620 gives null. Equal machines return self.
  if (self->arch != other->arch || self->bits_per_word != other->bits_per_word) return nullptr;
  return other->mach > self->mach ? other : self;
}

const kam_cpu_desc* rs6000_arch_fits(const kam_cpu_desc* self, const kam_cpu_desc* other) {
  if (self->arch != kam_arch_rs6000) _kam_assert_warning(__FILE__, __LINE__);
  // Only the base machine 6000 mixes with PowerPC, and the PowerPC description is the result.
  // powerpc_arch_fits mirrors this, so the order of the two files does not change the answer.
  if (other->arch == kam_arch_powerpc) return self->mach == 6000 ? other : nullptr;
  if (other->arch == kam_arch_rs6000) return _kam_cpu_default_compatible(self, other);
  return nullptr;
}

const kam_cpu_desc* powerpc_arch_fits(const kam_cpu_desc* self, const kam_cpu_desc* other) {
  if (self->arch != kam_arch_powerpc) _kam_assert_warning(__FILE__, __LINE__);
  if (other->arch == kam_arch_rs6000) return other->mach == 6000 ? self : nullptr;
  if (other->arch == kam_arch_powerpc) {
    // VLE has 16-bit words, so the default rule would refuse it beside 32-bit code. These two
    // tests must come first and let VLE win from either side: 84 with 603 gives 84. VLE with a
    // 64-bit machine still falls through and is refused.
    if (self->mach == 84 && other->bits_per_word == 32) return self;
    if (other->mach == 84 && self->bits_per_word == 32) return other;
    return _kam_cpu_default_compatible(self, other);
  }
  return nullptr;
}

bool _kam_cpu_default_scan(const kam_cpu_desc* self, const char* text) {
  if (text == nullptr) return false;
  // The bare architecture name fits every row of a chain, so only the default row may claim it.
  if (equal_nocase(text, self->arch_name)) return self->is_default;
  if (equal_nocase(text, self->display_name)) return true;

  // Accepts the display name with its colon left out: "powerpc603" matches "powerpc:603", because
  // the head is 7 characters long and the rest is "603".
  if (const char* colon = strchr(self->display_name, ':')) {
    const size_t head = static_cast<size_t>(colon - self->display_name);
    if (starts_nocase(text, self->display_name, head) && equal_nocase(text + head, colon + 1))
      return true;
  } else {
    const size_t head = strlen(self->arch_name);
    if (starts_nocase(text, self->arch_name, head)) {
      const char* rest = text + head;
      if (*rest == ':') rest++;
      if (equal_nocase(rest, self->display_name)) return true;
    }
  }

  // The common part with the architecture name, then an optional ":" and
  // either nothing (the default) or a well-known processor number.
  const char* p = text;
  const char* q = self->arch_name;
  // Unlike the tests above, this comparison respects case. It also stops at the first difference,
  // so a shortened name such as "power" uses up the text and selects the default row, as
  // "powerpc:" does.
  while (*p != 0 && *q != 0 && *p == *q) {
    p++;
    q++;
  }
  if (*p == ':') p++;
  if (*p == 0) return self->is_default;
  if (!c_isdigit(static_cast<unsigned char>(*p))) return false;
  uint64_t number = 0;
  for (; c_isdigit(static_cast<unsigned char>(*p)); p++) {
    // Testing before the multiplication keeps the number at or below 1000000009, so it cannot
    // overflow however many digits follow.
    if (number > 100000000) return false;  // no processor number is this long
    number = number * 10 + static_cast<uint64_t>(*p - '0');
  }
  // 6000 is the only bare number recognised, so "6000" selects the RS/6000 base machine, while
  // "603" needs its architecture name in front.
  if (number == 6000) return self->arch == kam_arch_rs6000 && self->mach == 6000;
  return false;
}

void* _kam_cpu_default_fill(uint64_t count, bool, bool) {
  // Asking for at least one byte means that a count of zero still yields a block to free, so null
  // stands for lack of memory alone. The caller owns the block.
  return calloc(count != 0 ? count : 1, 1);
}

// Fills padding with PowerPC no-ops where whole instructions fit, and with zeros otherwise. A
// count of zero returns null here, unlike in the default fill. The caller frees the result.
void* powerpc_code_fill(uint64_t count, bool big_endian, bool code) {
  if (count == 0) return nullptr;
  auto* fill = static_cast<unsigned char*>(malloc(count));
  if (fill == nullptr) return nullptr;
  // Instructions are 4 bytes long, so 8 bytes of code get two no-ops, while 6 bytes, or padding
  // that is not code, get zeros. 0x60000000 is the no-op, stored in the byte order of the target.
  if (code && count % 4 == 0) {
    for (uint64_t i = 0; i < count; i += 4) {
      if (big_endian)
        kam_store_be32(0x60000000, fill + i);
      else
        kam_store_le32(0x60000000, fill + i);
    }
  } else {
    memset(fill, 0, count);
  }
  return fill;
}
