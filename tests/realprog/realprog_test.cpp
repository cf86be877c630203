// Real programs built the way a user builds them: clang compiles C and C++
// sources for each PowerPC target and drives the link itself, naming vk as
// its linker (through tests/realprog/ld-vk, which gives the driver's Linux
// emulation names as vk's), against Debian's cross C and C++ libraries.  The
// programs run under qemu with the libraries' root as prefix, and their
// output and exit status are compared with the expected text; some cases
// also read the output with the LLVM tools, link twice, or compare with the
// same program linked by ld.lld.
//
// Objects are compiled once per source, target and flags into a cache in
// the build tree shared by every case and every test process (a lock per
// object keeps parallel test processes from compiling it twice).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/e2e.h"
#include "common/testutil.h"

namespace {

namespace fs = std::filesystem;

const std::string kFixtures = std::string(VK_FIXTURES_DIR) + "/realprog";
const std::string kWrapper =
    (fs::path(VK_FIXTURES_DIR) / ".." / "realprog" / "ld-vk").lexically_normal().string();
const std::string kCache = std::string(VK_BINARY_DIR) + "/realprog-cache";

// Generous limits: vk may be the sanitizer build, and the machine may be
// busy with other tests.
const char kCompileLimit[] = "900";
const char kLinkLimit[] = "300";
const char kRunLimit[] = "120";

struct target {
  const char* name;
  const char* triple;
  const char* qemu;
  bool lld;                             // ld.lld links this ABI (it does not link ELFv1)
  std::vector<std::string> lld_flags;   // added to the reference link
};

// The ld.lld 14 here makes 32-bit PIEs that crash in glibc's start-up, and
// stops at the host's 32-bit libgcc_s in the driver's search path: its
// reference program is linked -no-pie, finding the target's libgcc_s first.
const target kPpc64le{"ppc64le", "powerpc64le-linux-gnu", "qemu-ppc64le", true, {}};
const target kPpc64{"ppc64", "powerpc64-linux-gnu", "qemu-ppc64", false, {}};
const target kPpc32{"ppc32", "powerpc-linux-gnu", "qemu-ppc", true,
                    {"-no-pie", "-L/usr/powerpc-linux-gnu/lib"}};

// A shared library built (into the case's directory) before the program.
struct library {
  std::string file;  // the output, e.g. "libshape.so.1"; "libshape.so" names it too
  std::vector<std::string> sources;
  std::vector<std::string> link_flags;
};

// In flags and arguments "%D" stands for the case's directory, "%F" for
// tests/fixtures/realprog and "%S" for sqlite's amalgamation directory.
struct prog_case {
  std::string name;
  const target* t;
  bool cxx;                          // compiled and linked by clang++
  std::vector<std::string> sources;  // under tests/fixtures/realprog unless they start with %
  std::vector<std::string> cflags;
  std::vector<std::string> link_flags;
  std::string out;
  int status;
  std::vector<std::string> args = {};
  std::vector<library> libs = {};
  std::vector<std::string> needed = {};   // the whole DT_NEEDED list, in order, when not empty
  std::vector<std::string> dump_patterns = {};  // patterns llvm-readelf -a must show
  std::vector<std::string> symbols_absent = {};
  std::vector<std::string> symbols_present = {};
  std::vector<std::string> map = {};  // patterns the map file %D/prog.map must show
  bool same_twice = false;            // a second link gives the same bytes
  bool lld_reference = false;         // runs as the same program linked by ld.lld does
  bool needs_sqlite = false;
  bool needs_lto = false;
};

std::string sqlite_dir() {
  if (const char* d = getenv("VK_SQLITE_DIR"); d && *d) return d;
  if (const char* c = getenv("XDG_CACHE_HOME"); c && *c) return std::string(c) + "/vk/sqlite3";
  const char* home = getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.cache/vk/sqlite3";
}

std::string substitute(std::string s, const std::string& dir) {
  const std::pair<std::string, std::string> subs[] = {
      {"%D", dir}, {"%F", kFixtures}, {"%S", sqlite_dir()}};
  for (const auto& [from, to] : subs)
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
  return s;
}

std::vector<std::string> substitute(const std::vector<std::string>& v, const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(substitute(s, dir));
  return out;
}

std::string source_path(const std::string& s) {
  return s[0] == '%' ? substitute(s, "") : kFixtures + "/" + s;
}

// The compiler's own identity, part of every cache key.
const std::string& compiler_identity() {
  static const std::string id = vktest::run({"clang", "--version"}).out;
  return id;
}

std::string hex64(uint64_t v) {
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

uint64_t content_hash(const std::string& text) { return std::hash<std::string_view>{}(text); }

// The key of an object: the compiler, the target, the flags, the source and
// every header beside it or in a directory named by -I.
std::string object_key(const std::string& driver, const target& t, const std::string& src,
                       const std::vector<std::string>& flags) {
  std::string key = compiler_identity() + driver + "\n" + t.triple + "\n" + src + "\n";
  std::vector<fs::path> dirs = {fs::path(src).parent_path()};
  for (const auto& f : flags) {
    key += f + "\n";
    if (f.rfind("-I", 0) == 0) dirs.push_back(f.substr(2));
  }
  key += hex64(content_hash(vktest::read_file(src))) + "\n";
  std::vector<std::string> headers;
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.path().extension() == ".h") headers.push_back(e.path().string());
  }
  std::sort(headers.begin(), headers.end());
  headers.erase(std::unique(headers.begin(), headers.end()), headers.end());
  for (const auto& h : headers) key += h + " " + hex64(content_hash(vktest::read_file(h))) + "\n";
  return fs::path(src).stem().string() + "-" + t.name + "-" + hex64(content_hash(key));
}

// Compiles SRC for T with FLAGS into the cache (once) and returns the
// object's path; an empty string with the compiler's message in ERR when
// it failed.
std::string cached_object(bool cxx, const target& t, const std::string& src,
                          const std::vector<std::string>& flags, std::string& err) {
  const std::string driver = cxx ? "clang++" : "clang";
  fs::create_directories(kCache);
  const std::string base = kCache + "/" + object_key(driver, t, src, flags);
  const std::string obj = base + ".o";
  int lock = open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) {
    err = "cannot open the lock for " + obj;
    return "";
  }
  while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {}
  std::string result = obj;
  if (!fs::exists(obj)) {
    const std::string tmp = base + ".tmp" + std::to_string(getpid()) + ".o";
    std::vector<std::string> argv = {"timeout", kCompileLimit, driver,
                                     std::string("--target=") + t.triple, "-c",
                                     "-fintegrated-as"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), {src, "-o", tmp});
    vktest::run_result r = vktest::run(argv);
    if (r.status == 0) {
      fs::rename(tmp, obj);
    } else {
      fs::remove(tmp);
      err = r.err;
      result.clear();
    }
  }
  close(lock);
  return result;
}

// Compiles SOURCES of case C with FLAGS; objects' paths, or an empty list
// after a failure reported through gtest.
std::vector<std::string> objects(const prog_case& c, const std::vector<std::string>& sources,
                                 const std::vector<std::string>& flags) {
  std::vector<std::string> out;
  for (const auto& s : sources) {
    std::string err;
    std::string obj = cached_object(c.cxx, *c.t, source_path(s), flags, err);
    if (obj.empty()) {
      ADD_FAILURE() << "compiling " << s << " failed:\n" << err;
      return {};
    }
    out.push_back(obj);
  }
  return out;
}

// The driver's link command for T: OBJECTS, then FLAGS, into OUTPUT.
vktest::run_result driver_link(const prog_case& c, const std::vector<std::string>& linker,
                               const std::vector<std::string>& objects,
                               const std::vector<std::string>& flags, const std::string& output) {
  std::vector<std::string> argv = {"timeout", kLinkLimit, c.cxx ? "clang++" : "clang",
                                   std::string("--target=") + c.t->triple, "-fintegrated-as"};
  argv.insert(argv.end(), linker.begin(), linker.end());
  argv.insert(argv.end(), objects.begin(), objects.end());
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.insert(argv.end(), {"-o", output});
  std::string command;
  for (size_t i = 2; i < argv.size(); ++i) command += (i > 2 ? " " : "") + argv[i];
  SCOPED_TRACE("link: " + command);
  vktest::run_result r = vktest::run(argv);
  if (r.status != 0) ADD_FAILURE() << "the link failed (status " << r.status << "):\n" << r.err;
  return r;
}

const std::vector<std::string> kVkLinker = {"--ld-path=" + kWrapper};

// What the link wrote on standard error, less the notes about the host's
// own libraries in the driver's search path (the 32-bit x86 libgcc_s).
std::string link_messages(const std::string& err) {
  std::istringstream in(err);
  std::string out, line;
  while (std::getline(in, line))
    if (line.find("skipping incompatible") == std::string::npos) out += line + "\n";
  return out;
}

vktest::run_result run_program(const target& t, const std::string& program,
                               const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"timeout", kRunLimit, t.qemu, "-L",
                                   std::string("/usr/") + t.triple, program};
  argv.insert(argv.end(), args.begin(), args.end());
  return vktest::run(argv);
}

std::vector<std::string> needed_of(const std::string& dump) {
  std::vector<std::string> out;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    size_t open = line.find('['), close = line.rfind(']');
    if (open != std::string::npos && close != std::string::npos && close > open)
      out.push_back(line.substr(open + 1, close - open - 1));
  }
  return out;
}

std::vector<std::string> symbols_of(const std::string& program) {
  vktest::run_result r = vktest::run({"llvm-nm", "--format=just-symbols", program});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Where the driver finds the LLVM gold plugin for -flto, or "" when the
// plugin is not installed.
std::string lto_plugin(const target& t) {
  vktest::run_result r = vktest::run({"clang", std::string("--target=") + t.triple, "-flto",
                                      "-###", kFixtures + "/lto_main.c", "-o", "x"});
  std::smatch m;
  static const std::regex plugin("\"-plugin\" \"([^\"]+)\"");
  if (!std::regex_search(r.err, m, plugin) || !fs::exists(m[1].str())) return "";
  return m[1].str();
}

const char kBasicOut[] =
    "constructor\n"
    "constructed 1\n"
    "0 apple\n"
    "1 banana\n"
    "2 cherry\n"
    "3 fig\n"
    "4 pear\n"
    "squares 1,4,9,16,25 (11)\n"
    "float 3.142 0.3 1.234568e+04\n"
    "long -1234567890123 hex 0xfeed\n"
    "strtol -31\n"
    "big 1792\n"
    "errno ERANGE\n"
    "weak absent\n"
    "atexit\n"
    "destructor\n";

const char kThreadsOut[] =
    "thread 1 counter 1005 sum 15 own 101 tag worker\n"
    "thread 2 counter 2005 sum 20 own 102 tag worker\n"
    "thread 3 counter 3005 sum 25 own 103 tag worker\n"
    "thread 4 counter 4005 sum 30 own 104 tag worker\n"
    "main counter 5 sum 10 own 100 tag main\n"
    "total 10020 once 1\n";

const char kCxxOut[] =
    "registered main\n"
    "registered shape:lib\n"
    "circle 3.142\n"
    "square 4.000\n"
    "caught shape_error: unknown shape hexagon code 7\n"
    "caught std::exception: square too large (shape_error)\n"
    "caught out_of_range: square\n"
    "caught int 42\n"
    "and=2 bird=1 cat=1 dog=1 the=3 \n"
    "hex beef typeid same\n"
    "threads one, main thread in two, main thread\n"
    "static destructor\n";

const char kUseShapeOut[] =
    "ready 1\n"
    "area 6.0\n"
    "name square polygon\n"
    "counter 105\n"
    "calls 1\n";

const char kDlShapeOut[] =
    "ready 1\n"
    "area 6.0 old 12.0\n"
    "counter 100\n"
    "internal hidden\n"
    "calls 2\n";

const char kSqliteOut[] =
    "1|200|2509.0|item1|item99\n"
    "food|67|12.61|1,4,7\n"
    "tool|66|12.59|3,6,9\n"
    "toy|67|12.44|2,5,8\n"
    "131|item131|25.0|1\n"
    "161|item161|24.75|2\n"
    "191|item191|24.5|3\n"
    "8|item8|23.5|4\n"
    "38|item38|23.25|5\n"
    "172|2183.25|ITE|00000000|{\"n\":172,\"k\":[1,2.5,\"x\"]}\n"
    "food|item19\n"
    "tool|item30\n"
    "toy|item131\n"
    "3|3.3333333333333335|Inf|0.0|12|1|1\n"
    "X'00FF'|5|5|bbbbbb\n"
    "changes 28 total 241\n";

const library kShapeLib{"libshape.so.1",
                        {"shape.c"},
                        {"-shared", "-Wl,--version-script=%F/shape.map",
                         "-Wl,-soname,libshape.so.1"}};
const library kCxxShapeLib{"libcxxshapes.so.1",
                           {"cxx_lib.cpp"},
                           {"-shared", "-Wl,--version-script=%F/cxx.map",
                            "-Wl,-soname,libcxxshapes.so.1"}};

std::vector<prog_case> cases_for(const target& t) {
  const std::vector<std::string> o1 = {"-O1"};
  const std::vector<std::string> basic = {"c_basic.c"};
  const std::vector<std::string> threads = {"c_threads.c", "c_tls.c"};
  const std::vector<std::string> cxx = {"cxx_main.cpp", "cxx_lib.cpp"};
  const std::vector<std::string> gc_flags = {"-O1", "-ffunction-sections", "-fdata-sections"};
  // A 32-bit object compiled -fPIE keeps one .got2 for all its functions,
  // and its entry for the unused table keeps the table: only the function
  // can go there.
  const std::vector<std::string> gc_absent =
      &t == &kPpc32 ? std::vector<std::string>{"gc_unused_function"}
                    : std::vector<std::string>{"gc_unused_function", "gc_unused_table"};
  const std::vector<std::string> gc_present = {"main", "gc_used_value"};
  const std::vector<std::string> shape_link = {"-L%D", "-lshape", "-Wl,-rpath,%D"};
  const std::string p = std::string(t.name) + "_";
  std::vector<prog_case> v = {
      // C: stdio, the heap, constructors, atexit; PIE (the driver's
      // default), fixed-address and static.
      {p + "c_pie", &t, false, basic, o1, {}, kBasicOut, 7},
      {p + "c_nopie", &t, false, basic, o1, {"-no-pie"}, kBasicOut, 7},
      {p + "c_static", &t, false, basic, o1, {"-static"}, kBasicOut, 7},
      // Threads and thread-local storage across objects.
      {p + "threads_pie", &t, false, threads, {"-O1", "-pthread"}, {"-pthread"}, kThreadsOut, 0},
      {p + "threads_nopie", &t, false, threads, {"-O1", "-pthread"}, {"-pthread", "-no-pie"},
       kThreadsOut, 0},
      {p + "threads_static", &t, false, threads, {"-O1", "-pthread"}, {"-pthread", "-static"},
       kThreadsOut, 0},
      // C++: iostream, exceptions across objects, static constructors.
      {p + "cxx_pie", &t, true, cxx, o1, {}, kCxxOut, 0},
      {p + "cxx_nopie", &t, true, cxx, o1, {"-no-pie"}, kCxxOut, 0},
      {p + "cxx_static", &t, true, cxx, o1, {"-static"}, kCxxOut, 0},
      // The same with the shapes in a C++ shared library whose version
      // script names its exports by their C++ names.
      {p + "cxx_shared", &t, true, {"cxx_main.cpp"}, o1, {"-L%D", "-lcxxshapes", "-Wl,-rpath,%D"},
       kCxxOut, 0, {}, {kCxxShapeLib}},
      // A shared library with a version script: linked against (PIE and
      // not), opened with dlopen, and named under --as-needed among
      // libraries the program does not use.
      {p + "shlib_pie", &t, false, {"use_shape.c"}, o1, shape_link, kUseShapeOut, 0, {},
       {kShapeLib}},
      {p + "shlib_nopie", &t, false, {"use_shape.c"}, o1,
       {"-no-pie", "-L%D", "-lshape", "-Wl,-rpath,%D"}, kUseShapeOut, 0, {}, {kShapeLib}},
      {p + "shlib_dlopen", &t, false, {"dl_shape.c"}, o1, {}, kDlShapeOut, 0,
       {"%D/libshape.so.1"}, {kShapeLib}},
      {p + "as_needed", &t, false, {"use_shape.c"}, o1,
       {"-Wl,--as-needed", "-L%D", "-lm", "-lpthread", "-ldl", "-lshape", "-Wl,--no-as-needed",
        "-Wl,-rpath,%D"},
       kUseShapeOut, 0, {}, {kShapeLib}, {"libshape.so.1", "libc.so.6"}},
      // Section garbage collection, dynamic and static (where it also
      // sweeps the C library).
      {p + "gc_pie", &t, false, {"gc.c"}, gc_flags, {"-Wl,--gc-sections"},
       "gc 42 constructed 1\n", 0, {}, {}, {}, {}, gc_absent, gc_present},
      {p + "gc_static", &t, false, {"gc.c"}, gc_flags, {"-static", "-Wl,--gc-sections"},
       "gc 42 constructed 1\n", 0, {}, {}, {}, {}, gc_absent, gc_present},
      // Read-only relocated data and immediate binding; a write to the
      // relocated table must fault.
      {p + "relro_now", &t, false, {"relro.c"}, o1, {"-Wl,-z,relro", "-Wl,-z,now"},
       "red\ngreen\nblue\n", 0, {}, {}, {}, {"GNU_RELRO", "\\(FLAGS\\)[^\n]*BIND_NOW"}},
      {p + "relro_write", &t, false, {"relro.c"}, o1, {"-Wl,-z,relro", "-Wl,-z,now"},
       "red\ngreen\nblue\n", 128 + 11, {"write"}},
      // A build id and a map file; the same link twice gives the same file.
      {p + "build_id_map", &t, false, basic, o1,
       {"-Wl,--build-id=sha1", "-Wl,-Map=%D/prog.map"}, kBasicOut, 7, {}, {}, {},
       {"Build ID: [0-9a-f]{40}"}, {}, {}, {"\\.text", "c_basic-", "\\bmain\\b"}, true},
  };
  prog_case lto{p + "lto", &t, false, {"lto_main.c", "lto_lib.c"}, {"-O2", "-flto"},
                {"-O2", "-flto"}, "weight 9\nscore 279619264638887\n", 0};
  lto.needs_lto = true;
  v.push_back(lto);
  // sqlite's amalgamation with a small main, beside ld.lld's link of it.
  prog_case sqlite{p + "sqlite", &t, false, {"sqlite_main.c", "%S/sqlite3.c"},
                   {"-O1", "-I%S", "-DSQLITE_THREADSAFE=0", "-DSQLITE_OMIT_LOAD_EXTENSION"},
                   {"-lm"}, kSqliteOut, 0};
  sqlite.needs_sqlite = true;
  sqlite.lld_reference = t.lld;
  v.push_back(sqlite);
  // The same objects in a fixed-address program.
  sqlite.name = p + "sqlite_nopie";
  sqlite.link_flags = {"-no-pie", "-lm"};
  sqlite.lld_reference = false;
  v.push_back(sqlite);
  return v;
}

std::vector<prog_case> all_cases() {
  std::vector<prog_case> v;
  for (const target* t : {&kPpc64le, &kPpc64, &kPpc32}) {
    std::vector<prog_case> c = cases_for(*t);
    v.insert(v.end(), c.begin(), c.end());
  }
  return v;
}

// Test names say which case failed; the case's bytes would say nothing.
void PrintTo(const prog_case& c, std::ostream* os) { *os << c.name; }

class RealProgram : public testing::TestWithParam<prog_case> {};

TEST_P(RealProgram, LinksAndRuns) {
  const prog_case& c = GetParam();
  if (!vktest::have_program(c.t->qemu)) GTEST_SKIP() << c.t->qemu << " is not installed";
  if (c.needs_sqlite && !fs::exists(sqlite_dir() + "/sqlite3.c"))
    GTEST_SKIP() << "sqlite's amalgamation is not in " << sqlite_dir()
                 << " (scripts/setup fetches it; VK_SQLITE_DIR names another directory)";
  if (c.needs_lto && lto_plugin(*c.t).empty())
    GTEST_SKIP() << "clang's LLVMgold.so is not installed (scripts/setup installs it)";
  setenv("VK_REALPROG_VK", vktest::vk_path().c_str(), 1);
  // Programs that fault leave no core files behind.
  const rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);

  vktest::scratch_dir dir;
  const std::string d = dir.path();

  for (const library& lib : c.libs) {
    std::vector<std::string> objs = objects(c, lib.sources, {"-O1", "-fPIC"});
    ASSERT_FALSE(objs.empty());
    const std::string out = dir.file(lib.file);
    vktest::run_result r =
        driver_link(c, kVkLinker, objs, substitute(lib.link_flags, d), out);
    ASSERT_EQ(r.status, 0) << "linking " << lib.file;
    EXPECT_EQ(link_messages(r.err), "") << "linking " << lib.file;
    const std::string so = lib.file.substr(0, lib.file.find(".so") + 3);
    fs::create_symlink(lib.file, dir.file(so));
  }

  std::vector<std::string> objs = objects(c, c.sources, substitute(c.cflags, d));
  ASSERT_FALSE(objs.empty());
  const std::vector<std::string> flags = substitute(c.link_flags, d);
  const std::string prog = dir.file("prog");
  vktest::run_result linked = driver_link(c, kVkLinker, objs, flags, prog);
  ASSERT_EQ(linked.status, 0);
  EXPECT_EQ(link_messages(linked.err), "");

  vktest::run_result dump = vktest::run({"llvm-readelf", "-a", "--wide", prog});
  EXPECT_EQ(dump.status, 0);
  EXPECT_EQ(dump.err, "") << "llvm-readelf warns about the output";
  for (const auto& pattern : c.dump_patterns)
    EXPECT_TRUE(std::regex_search(dump.out, std::regex(pattern)))
        << "llvm-readelf -a shows no " << pattern;
  if (!c.needed.empty()) {
    EXPECT_EQ(needed_of(dump.out), c.needed);
  }
  if (!c.symbols_absent.empty() || !c.symbols_present.empty()) {
    std::vector<std::string> syms = symbols_of(prog);
    for (const auto& s : c.symbols_absent)
      EXPECT_EQ(std::count(syms.begin(), syms.end(), s), 0) << s << " was kept";
    for (const auto& s : c.symbols_present)
      EXPECT_NE(std::count(syms.begin(), syms.end(), s), 0) << s << " is missing";
  }
  if (!c.map.empty()) {
    const std::string map = vktest::read_file(dir.file("prog.map"));
    for (const auto& pattern : c.map)
      EXPECT_TRUE(std::regex_search(map, std::regex(pattern))) << "the map shows no " << pattern;
  }
  if (c.same_twice) {
    vktest::run_result again = driver_link(c, kVkLinker, objs, flags, dir.file("prog2"));
    ASSERT_EQ(again.status, 0);
    EXPECT_TRUE(vktest::read_file(prog) == vktest::read_file(dir.file("prog2")))
        << "two links of the same program differ";
  }

  const std::vector<std::string> args = substitute(c.args, d);
  vktest::run_result ran = run_program(*c.t, prog, args);
  EXPECT_EQ(ran.status, c.status) << ran.err;
  EXPECT_EQ(ran.out, c.out) << ran.err;

  if (c.lld_reference) {
    std::vector<std::string> linker = {"-fuse-ld=lld"};
    linker.insert(linker.end(), c.t->lld_flags.begin(), c.t->lld_flags.end());
    const std::string ref = dir.file("prog.lld");
    vktest::run_result r = driver_link(c, linker, objs, flags, ref);
    ASSERT_EQ(r.status, 0) << "ld.lld";
    vktest::run_result want = run_program(*c.t, ref, args);
    EXPECT_EQ(ran.status, want.status) << "the program linked by ld.lld";
    EXPECT_EQ(ran.out, want.out) << "the program linked by ld.lld";
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, RealProgram, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<prog_case>& info) {
                           return info.param.name;
                         });

}  // namespace
