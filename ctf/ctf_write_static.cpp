// Writing a dictionary that holds only what it was opened with: its header
// and body as they stand, compressed above a size threshold.  Dictionaries
// with added types, variables or symbol types need the full serialiser and
// are refused here.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

#include "ctf/ctf_archive.h"
#include "ctf/ctf_errors.h"
#include "support/host.h"

namespace {

bool write_all(int fd, const void* buf, uint64_t len) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    int64_t n = host_write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    len -= static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

int ctf_compress_write(ctf_dict* fp, int fd, uint64_t threshold) {
  if (fp->ctf_typemax > fp->ctf_static_types || !ctf_chain_is_empty(&fp->ctf_dynvars) ||
      ctf_dynhash_elements(fp->ctf_object_syms) != 0 ||
      ctf_dynhash_elements(fp->ctf_function_syms) != 0)
    return static_cast<int>(ctf_set_errno(fp, ECTF_NOTYET));

  ctf_header_t hdr = *fp->ctf_header;
  hdr.cth_magicnum = CTF_MAGIC;
  hdr.cth_formatver = CTF_VERSION;
  hdr.cth_flagbits &= static_cast<uint8_t>(~CTF_HDR_COMPRESSED);
  const uint64_t body_size = fp->ctf_body_size;

  if (body_size + sizeof hdr < threshold) {
    if (!write_all(fd, &hdr, sizeof hdr) || !write_all(fd, fp->ctf_buf, body_size))
      return static_cast<int>(ctf_set_errno(fp, errno));
    return 0;
  }
  uLongf bound = compressBound(static_cast<uLong>(body_size));
  unsigned char* z = static_cast<unsigned char*>(malloc(bound != 0 ? bound : 1));
  if (z == nullptr) return static_cast<int>(ctf_set_errno(fp, ECTF_ZALLOC));
  int rc = compress(z, &bound, fp->ctf_buf, static_cast<uLong>(body_size));
  if (rc != Z_OK) {
    free(z);
    ctf_report(fp, 0, ECTF_COMPRESS, "zlib deflate err: %s", zError(rc));
    return static_cast<int>(ctf_set_errno(fp, ECTF_COMPRESS));
  }
  hdr.cth_flagbits |= CTF_HDR_COMPRESSED;
  bool ok = write_all(fd, &hdr, sizeof hdr) && write_all(fd, z, bound);
  int e = errno;
  free(z);
  if (!ok) return static_cast<int>(ctf_set_errno(fp, e));
  return 0;
}
