// The deduplicating half of the CTF link: a content hash for every type of
// every input, the detection of conflicting definitions, the emission of
// the shared and per-unit output types, and the mapping of input types to
// the types they became.
#pragma once

#include <cstdint>

#include "ctf/ctf_dict.h"

// A type of one link input: the input's number in the high 32 bits, the
// type id in the low 32 bits.  All ones stands for several inputs.
using ctf_gid = uint64_t;
constexpr ctf_gid CTF_GID_MANY = ~static_cast<ctf_gid>(0);

// Hashes every type of INPUTS and decides which hashes conflict.  0, or -1
// with OUTPUT's error set (and no state left behind).
int ctf_dedup(ctf_dict* output, ctf_dict** inputs, uint32_t ninputs, int cu_mapped);

// Creates the output types.  PARENTS[i] is the position in INPUTS of the
// parent of input i (its own position when it has none).  Returns a heap
// array: OUTPUT itself (its reference count raised), then every per-unit
// child dictionary in input order; NOUTPUTS receives the count.  NULL with
// OUTPUT's error set on failure.
ctf_dict** ctf_dedup_write_outputs(ctf_dict* output, ctf_dict** inputs, uint32_t ninputs,
                                   const uint32_t* parents, uint32_t* noutputs, int cu_mapped);

// The type id in OUTPUT (or in its parent) that INPUT's TYPE became; 0
// when none, -1 on error.
ctf_id_t ctf_dedup_type_mapping(ctf_dict* output, ctf_dict* input, ctf_id_t type);

// Frees OUTPUT's deduplication state.  The per-unit outputs still attached
// to inputs (after a failed emission) are closed.
void ctf_dedup_release(ctf_dict* output);
// Gives FP the string atom set of the deduplicator; 0, or -1 (ENOMEM).
int ctf_dedup_atoms_ready(ctf_dict* fp);

// The hex digits of a finished SHA-1 state (41 bytes with the NUL).
struct sha1_state;
void ctf_sha1_hex(sha1_state* state, char* buffer);
