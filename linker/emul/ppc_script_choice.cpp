// The choice of a default-script variant from the link settings, and the
// compiled-in texts.
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "linker/emul/ppc_scripts.h"
#include "linker/settings.h"

// Settings that fix the script alone are tested first: a relocatable link, then writable text,
// then unpaged output each return at once, so combreloc, relro and the rest count only for an
// ordinary paged link.
const char* ppc_script_choose_suffix(bool file_names) {
  const kam_link_info& li = link_info;
  if (li.output_kind == kam_output_relocatable) return link_config.build_constructors ? "xu" : "xr";
  if (!link_config.text_read_only) return "xbn";
  if (!link_config.demand_paged) return "xn";
  const bool now = (li.dt_flags & 0x8) != 0;  // DF_BIND_NOW
  const bool separate = li.separate_code;
  const bool rosegment = li.one_rosegment;
  const bool combreloc = li.combreloc;
  const bool relro = li.relro;
  const int kind = li.output_kind == kam_output_pie ? 1 : li.output_kind == kam_output_shared ? 2 : 0;
  if (file_names) {
    static const char* const names[3][3][3] = {
        {{"x", "xe", "xer"}, {"xc", "xce", "xcer"}, {"xw", "xwe", "xwer"}},
        {{"xd", "xde", "xder"}, {"xdc", "xdce", "xdcer"}, {"xdw", "xdwe", "xdwer"}},
        {{"xs", "xse", "xser"}, {"xsc", "xsce", "xscer"}, {"xsw", "xswe", "xswer"}},
    };
    // Here c is 2 only with combreloc, relro and immediate binding together, and rosegment counts
    // only with separate code. A PIE with all of these but no rosegment reads names[1][2][1],
    // "xdwe".
    const int c = combreloc && relro && now ? 2 : combreloc ? 1 : 0;
    const int e = separate ? (rosegment ? 2 : 1) : 0;
    return names[kind][c][e];
  }
  // Each row follows the order of the tests below, most demanding first. A shared link with
  // combreloc, relro and immediate binding but no separate code stops at t[2], "xsw".
  static const char* const pic[2][9] = {
      {"xdwer", "xdwe", "xdw", "xdcer", "xdce", "xdc", "xder", "xde", "xd"},
      {"xswer", "xswe", "xsw", "xscer", "xsce", "xsc", "xser", "xse", "xs"},
  };
  if (kind != 0) {
    const char* const* t = pic[kind - 1];
    if (combreloc && separate && rosegment && now) return t[0];
    if (combreloc && separate && now) return t[1];
    if (combreloc && relro && now) return t[2];
    if (combreloc && separate && rosegment) return t[3];
    if (combreloc && separate) return t[4];
    if (combreloc) return t[5];
    if (separate && rosegment) return t[6];
    if (separate) return t[7];
    return t[8];
  }
  if (combreloc && separate && now) return "xwe";
  if (combreloc && relro && now) return "xw";
  if (combreloc && separate && rosegment) return "xcer";
  if (combreloc && separate) return "xce";
  if (combreloc) return "xc";
  if (separate && rosegment) return "xer";
  if (separate) return "xe";
  return "x";
}

const char* ppc_script_builtin_text(const ppc_script_params& params, const char* suffix) {
  // Composed on first use; the texts live for the run.
  static std::map<std::pair<const ppc_script_params*, std::string>, std::unique_ptr<std::string>>
      cache;
  // The key holds the record's address, so equal records at different addresses get separate
  // entries.
  auto key = std::make_pair(&params, std::string(suffix));
  auto it = cache.find(key);
  if (it != cache.end()) return it->second->c_str();
  ppc_script_variant v;
  // An unknown suffix gives NULL and leaves no entry behind.
  if (!ppc_script_variant_of(suffix, &v)) return nullptr;
  auto text = std::make_unique<std::string>(ppc_script_compose(params, v));
  // Moving the unique_ptr into the map leaves the string where it is, so this pointer stays valid.
  const char* result = text->c_str();
  cache.emplace(std::move(key), std::move(text));
  return result;
}
