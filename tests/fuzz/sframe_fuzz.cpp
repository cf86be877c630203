// libFuzzer target: the SFrame decoder on arbitrary bytes.  Every section
// that decodes has each descriptor and row read, a few pcs looked up, the
// row accessors asked, and its contents re-encoded; the re-encoded section
// must decode again.  The byte flip runs on a private copy as well.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "objfile/elflink/sframe/sframe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* buf = reinterpret_cast<const char*>(data);
  {
    // The flip walks whatever the header claims; it must stay inside.
    std::vector<char> copy(buf, buf + size);
    if (size >= SFRAME_HEADER_SIZE) sframe_swap_section(copy.data(), copy.size(), size & 1);
  }
  int err = 0;
  sframe_decoder_state* d = sframe_decode(buf, size, &err);
  if (d == nullptr) return 0;
  volatile uint64_t sink = 0;  // unsigned: the sums may wrap
  const uint32_t n = sframe_decoder_fde_total(d);
  sframe_encoder_state* e =
      sframe_encoder_create(SFRAME_VERSION_2, 0, sframe_decoder_abi(d), sframe_decoder_fixed_fp(d),
                            sframe_decoder_fixed_ra(d), nullptr);
  uint64_t budget = 1u << 16;  // rows read per input
  for (uint32_t i = 0; i < n && budget != 0; ++i) {
    uint32_t nfres = 0, fsize = 0;
    int32_t start = 0;
    uint8_t info = 0, rep = 0;
    if (sframe_decoder_read_fde(d, i, &nfres, &fsize, &start, &info, &rep) != 0 &&
        sframe_decoder_get_funcdesc(d, i, &nfres, &fsize, &start, &info) != 0)
      continue;
    const bool appended = e != nullptr && sframe_encoder_append_fde(e, start, fsize, info, rep, nfres) == 0;
    for (uint32_t j = 0; j < nfres && budget != 0; ++j, --budget) {
      sframe_frame_row_entry fre;
      if (sframe_decoder_get_fre(d, i, j, &fre) != 0) break;
      int e2 = 0;
      sink = sink + sframe_fre_get_cfa_offset(d, &fre, &e2) + sframe_fre_get_fp_offset(d, &fre, &e2) +
             sframe_fre_get_ra_offset(d, &fre, &e2) + sframe_fre_get_base_reg_id(&fre, &e2) +
             sframe_fre_get_ra_mangle_p(d, &fre, &e2);
      if (appended) sframe_encoder_add_fre(e, sframe_encoder_fde_total(e) - 1, &fre);
    }
    if (i < 64) {
      sframe_frame_row_entry fre;
      if (sframe_lookup_fre_by_pc(d, start, &fre) == 0) sink = sink + fre.fre_start_addr;
      if (sframe_lookup_fre_by_pc(
              d, static_cast<int32_t>(static_cast<uint32_t>(start) + fsize / 2), &fre) == 0)
        sink = sink + fre.fre_start_addr;
    }
  }
  size_t out_size = 0;
  char* out = e != nullptr ? sframe_encoder_serialize(e, &out_size, nullptr) : nullptr;
  if (out != nullptr) {
    sframe_decoder_state* again = sframe_decode(out, out_size, nullptr);
    if (again == nullptr) abort();
    sframe_decoder_release(&again);
  }
  sframe_encoder_release(&e);
  sframe_decoder_release(&d);
  return 0;
}
