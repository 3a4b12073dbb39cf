// Instruction lengths and mnemonics against the host's objdump and ndisasm, over generated
// sweeps of every opcode map (with ModRM/SIB/displacement forms and prefixes), VEX and XOP
// encodings, and real compiled and assembled code.
//
// Each oracle lists a file linearly; every generated instruction is followed by NOP bytes,
// which also serve as its displacement and immediate bytes, so the listing falls back into
// step after any instruction. The disassembler is run afresh at every offset an oracle
// lists. Where the two oracles disagree with each other, or neither knows the bytes, the
// offset is not judged.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "debugger/disasm.h"

namespace {

// One instruction as an oracle lists it. The length includes the prefixes, and a set bad flag
// means the oracle did not recognise the bytes or its answer cannot be used, so the entry judges
// nothing.
struct Ref {
  unsigned length = 0;
  std::string mnemonic;  // lower case, without prefixes
  std::string text;
  bool bad = false;
};
// Keyed by the byte offset in the listed file, which is what lets compare() match the two oracles
// and index the input bytes directly.
typedef std::map<u32, Ref> Listing;

// The shell's own lookup answers through its exit status, so the tool is not run and nothing is
// printed.
bool have_tool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::string tmp_path(const std::string& name) { return std::string(KV_DISASM_TMP) + "/" + name; }

void write_file(const std::string& path, const std::vector<u8>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A file that cannot be opened yields an empty vector. Callers test for that instead of getting an
// error code.
std::vector<u8> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<u8>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Collects a command's standard output as lines without their newlines. A line may straddle two
// reads, so the partial text stays in cur between them. If the pipe cannot be opened the result is
// empty, which later shows up as a listing with no entries.
std::vector<std::string> run_lines(const std::string& cmd) {
  std::vector<std::string> lines;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return lines;
  std::string cur;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
    for (size_t i = 0; i < n; i++) {
      if (buf[i] == '\n') {
        lines.push_back(cur);
        cur.clear();
      } else {
        cur += buf[i];
      }
    }
  }
  pclose(p);
  return lines;
}

// Both oracles' spellings are here: objdump writes data16 and addr32 where ndisasm writes o16 and
// a32. The segment names count as prefixes because an unused override is printed as a word of its
// own.
const std::set<std::string>& prefix_words() {
  static const std::set<std::string> words = {
      "lock",   "rep",    "repz", "repnz",  "repe",   "repne",   "cs",       "ds",       "es",
      "ss",     "fs",     "gs",   "data16", "data32", "addr16",  "addr32",   "o16",      "o32",
      "o64",    "a16",    "a32",  "a64",    "bnd",    "notrack", "xacquire", "xrelease", "{vex}",
      "{vex3}", "{vex2}", "rex",  "rex.w",  "rex.r",  "rex.x",   "rex.b"};
  return words;
}

// Expects a lower-case word. The test on "rex." takes in combinations that the set does not spell
// out, such as rex.wrxb.
bool is_prefix_word(const std::string& w) {
  if (prefix_words().count(w)) return true;
  return w.compare(0, 4, "rex.") == 0 || w == "rex64";
}

// The first word that is not a prefix, lower case.
std::string first_mnemonic(const std::string& text, bool* only_prefixes) {
  // For "lock add ..." this returns "add" and clears the flag. For a lone "rex.W", or for empty
  // text, it returns an empty string and leaves the flag set, which normalize() uses to find
  // prefixes listed alone.
  std::istringstream in(text);
  std::string w;
  *only_prefixes = true;
  while (in >> w) {
    for (char& c : w) c = char(tolower(c));
    if (is_prefix_word(w)) continue;
    *only_prefixes = false;
    return w.substr(0, w.find('('));  // objdump's "fneni(8087 only)"
  }
  return "";
}

// The oracles list a REX or other prefix that does not belong to the next instruction as
// an instruction of its own, and a WAIT in front of an x87 control instruction as part of
// it; the disassembler (as the processor) consumes such a prefix with the instruction and
// decodes WAIT alone.
bool is_prefix_byte(u8 b, int bits) {
  // The bytes 0x40 to 0x4F are REX prefixes in 64-bit code alone; in the other modes they are INC
  // and DEC and must end the prefix run.
  switch (b) {
    case 0x26:
    case 0x2E:
    case 0x36:
    case 0x3E:
    case 0x64:
    case 0x65:
    case 0x66:
    case 0x67:
    case 0xF0:
    case 0xF2:
    case 0xF3: return true;
    default: return bits == 64 && (b & 0xF0) == 0x40;
  }
}

// Turns an oracle's raw list into the disassembler's view of instruction boundaries. Lone prefixes
// are joined to what follows them, and a WAIT is split from its x87 instruction. The raw entries
// must be in file order, since merging looks at the next ones.
Listing normalize(std::vector<std::pair<u32, Ref>> raw, const std::vector<u8>& bytes, int bits) {
  Listing out;
  for (size_t i = 0; i < raw.size(); i++) {
    u32 off = raw[i].first;
    Ref r = raw[i].second;
    // Bad entries are kept, not dropped: compare() falls back on ndisasm where objdump has no
    // entry at an offset, but not where objdump lists it as bad.
    if (r.bad) {
      out[off] = r;
      continue;
    }
    bool only_prefixes = false;
    first_mnemonic(r.text, &only_prefixes);
    if (only_prefixes) {
      // Merge the run of lone prefixes into the instruction that follows.
      size_t j = i;
      // The sum includes the entry that ends the run. Two lone prefixes of one byte and a
      // three-byte instruction give 1 + 1 + 3 = 5, recorded at the offset of the first prefix.
      unsigned len = 0;
      while (j < raw.size()) {
        bool op = false;
        first_mnemonic(raw[j].second.text, &op);
        len += raw[j].second.length;
        if (!op || raw[j].second.bad) break;
        j++;
      }
      // Moving i to the end of the run drops the merged entries' own offsets from the listing, so
      // the disassembler is not started in the middle of the joined instruction on this oracle's
      // account.
      i = j;
      // The run met the end of the list or bytes the oracle does not know. There is no instruction
      // to join the prefixes to, so the entry is marked bad and is not judged.
      if (j >= raw.size() || raw[j].second.bad) {
        out[off] = Ref{len, "", "", true};
        continue;
      }
      r = raw[j].second;
      r.length = len;
    }
    // A WAIT after any prefixes, joined to the x87 instruction that follows it.
    unsigned k = 0;
    while (k + 1 < r.length && off + k < bytes.size() && is_prefix_byte(bytes[off + k], bits)) k++;
    // Here k counts the leading prefix bytes. A WAIT that is the last byte of its entry needs no
    // split and is stored as it stands. A 0x9B after a 0x0F escape is not reached, because 0x0F is
    // no prefix byte and stops the count.
    if (off + k < bytes.size() && bytes[off + k] == 0x9B && k + 1 < r.length) {
      // For 9B DB E3, listed as a three-byte finit, k is 0: offset 0 gets a one-byte fwait and
      // offset 1 gets the remaining two bytes, renamed to fninit below.
      out[off] = Ref{k + 1, "fwait", "fwait", false};
      Ref rest = r;
      rest.length -= k + 1;
      if (rest.mnemonic == "wait" || rest.mnemonic == "fwait") {
        // ndisasm: "wait" and then the instruction
        std::string tail = rest.text.substr(rest.text.find(rest.mnemonic) + rest.mnemonic.size());
        bool only = false;
        rest.mnemonic = first_mnemonic(tail, &only);
      }
      static const std::set<std::string> waiting = {"fstcw", "fstsw",  "fsave", "fstenv", "finit",
                                                    "fclex", "fsetpm", "fdisi", "feni"};
      // Without its WAIT the instruction is the no-wait form, so "fstcw" becomes "fnstcw". Names
      // outside the set are left alone.
      if (waiting.count(rest.mnemonic)) rest.mnemonic = "fn" + rest.mnemonic.substr(1);
      // Prefixes before the WAIT belong to it: the oracle's length for the rest assumed them.
      if (k > 0) rest.bad = true;
      out[off + k + 1] = rest;
      continue;
    }
    out[off] = r;
  }
  return out;
}

// The width of 16 bytes keeps an instruction, which is at most 15 bytes long, on one line with its
// hex dump. The length can then be counted from that line alone, with no continuation lines to
// join.
Listing objdump_listing(const std::string& path, int bits, const std::vector<u8>& bytes) {
  const char* machine = bits == 64 ? "i386:x86-64" : bits == 32 ? "i386" : "i8086";
  std::string cmd = std::string("objdump -D -b binary -m ") + machine + " -M intel --insn-width=16 " + path;
  // The groups are offset, hex bytes and text. Header lines do not match and are passed over. The
  // second tab is optional so that a line with bytes but no text still matches and is then marked
  // bad.
  static const std::regex line_re(R"(^\s*([0-9a-f]+):\t([0-9a-f ]+)\t?(.*)$)");
  std::vector<std::pair<u32, Ref>> raw;
  for (const std::string& line : run_lines(cmd)) {
    std::smatch m;
    if (!std::regex_match(line, m, line_re)) continue;
    Ref r;
    std::string hex = m[2];
    for (char c : hex)
      if (isxdigit(u8(c))) r.length++;
    // Two hex digits make a byte: "48 89 d8" has six digits, so the length is 3.
    r.length /= 2;
    r.text = m[3];
    bool only = false;
    r.mnemonic = first_mnemonic(r.text, &only);
    r.bad = r.text.find("(bad)") != std::string::npos || r.text.empty() || r.text.find(".byte") == 0;
    raw.push_back({u32(std::stoul(m[1], nullptr, 16)), r});
  }
  return normalize(raw, bytes, bits);
}

// Differs from the objdump reader in that long instructions take several lines here. The length is
// therefore complete only after the continuation lines have been read, and normalize() must run
// after the whole loop.
Listing ndisasm_listing(const std::string& path, int bits, const std::vector<u8>& bytes) {
  std::string cmd = "ndisasm -b " + std::to_string(bits) + " " + path;
  static const std::regex line_re(R"(^([0-9A-F]{8})  ([0-9A-F]+)\s+(.*)$)");
  // A continuation line has no offset, just a dash and more hex digits.
  static const std::regex cont_re(R"(^\s+-([0-9A-F]+)\s*$)");
  std::vector<std::pair<u32, Ref>> raw;
  for (const std::string& line : run_lines(cmd)) {
    std::smatch m;
    if (std::regex_match(line, m, line_re)) {
      Ref r;
      r.length = unsigned(m[2].length() / 2);
      r.text = m[3];
      bool only = false;
      r.mnemonic = first_mnemonic(r.text, &only);
      // Bytes that ndisasm cannot decode come out as "db" data, which must not pass for an
      // instruction named db.
      r.bad = r.text.compare(0, 3, "db ") == 0 || r.text.find("??") != std::string::npos;
      raw.push_back({u32(std::stoul(m[1], nullptr, 16)), r});
    } else if (std::regex_match(line, m, cont_re) && !raw.empty()) {
      // The digits belong to the entry added last: a first line of 16 digits and a continuation of
      // 4 make 8 + 2 = 10 bytes.
      raw.back().second.length += unsigned(m[1].length() / 2);
    }
  }
  return normalize(raw, bytes, bits);
}

// ---- mnemonic aliases: the oracles' names for the disassembler's

std::string strip_our_prefixes(const std::string& text) {
  // Reduces our line to its mnemonic. "lock rep movsb byte ptr ..." loses two prefixes and gives
  // "movsb", and "(bad vex+sse prefix) vzeroupper" gives "vzeroupper". The loop runs until a pass
  // removes nothing, so the order of the prefixes does not matter.
  std::string t = text;
  for (;;) {
    // The space after "bad" matters: "(invalid)" is not a remark to strip but the whole answer,
    // and oracle_is_lax() compares against it.
    if (t.compare(0, 1, "(") == 0 && t.compare(0, 5, "(bad ") == 0) {
      size_t close = t.find(") ");
      if (close == std::string::npos) break;
      t = t.substr(close + 2);
      continue;
    }
    bool cut = false;
    for (const char* p : {"lock ", "rep ", "repne "}) {
      size_t n = strlen(p);
      if (t.compare(0, n, p) == 0) {
        t = t.substr(n);
        cut = true;
      }
    }
    if (!cut) break;
  }
  return t.substr(0, t.find(' '));
}

// Maps the synonyms of a condition to one spelling, so "jae" and "jnc" both become "jnb" and
// "cmove" becomes "cmovz". Names whose tail is not in the table, such as "jmp", come back
// unchanged.
std::string canonical_cc(const std::string& m) {
  static const std::map<std::string, std::string> cc = {
      {"e", "z"},   {"ne", "nz"}, {"ae", "nb"}, {"nae", "b"}, {"c", "b"},   {"nc", "nb"}, {"a", "nbe"},
      {"na", "be"}, {"ge", "nl"}, {"nge", "l"}, {"g", "nle"}, {"ng", "le"}, {"pe", "p"},  {"po", "np"}};
  for (const char* head : {"cmov", "set", "j"}) {
    size_t n = strlen(head);
    if (m.compare(0, n, head) == 0) {
      auto it = cc.find(m.substr(n));
      if (it != cc.end()) return head + it->second;
    }
  }
  return m;
}

// The arguments are not interchangeable. Most rules below accept a name from the oracle for one of
// ours, but not the reverse.
bool mnemonic_agrees(const std::string& oracle, const std::string& ours) {
  if (oracle == ours) return true;
  if (canonical_cc(oracle) == canonical_cc(ours)) return true;
  // objdump marks the REX.W forms of the state saves with "64".
  if (oracle.size() > 2 && oracle.substr(oracle.size() - 2) == "64" &&
      oracle.substr(0, oracle.size() - 2) == ours)
    return true;
  // String instructions: objdump names the family, the operands give the size.
  for (const char* s : {"movs", "cmps", "stos", "lods", "scas", "ins", "outs"}) {
    // The length test allows exactly one further letter: "movs" accepts "movsb" but not "movsxd".
    if (oracle == s && ours.compare(0, strlen(s), s) == 0 && ours.size() == strlen(s) + 1) return true;
  }
  // Compare predicates and carry-less multiply selectors that objdump folds into the name.
  for (const char* head : {"cmp", "vcmp"}) {
    size_t n = strlen(head);
    // The predicate sits between the head and the two-letter type. For "cmpeqps" against "cmpps"
    // the head is "cmp" and both names end in "ps", so they agree; "cmpeqpd" would not. The
    // predicate itself is not checked.
    if (oracle.compare(0, n, head) == 0 && ours.compare(0, n, head) == 0 && ours.size() == n + 2 &&
        oracle.size() > ours.size() && oracle.substr(oracle.size() - 2) == ours.substr(n))
      return true;
  }
  for (const char* head : {"pclmul", "vpclmul"})
    if (oracle.compare(0, strlen(head), head) == 0 && ours == std::string(head) + "qdq") return true;
  // The key is the oracle's name and the value is ours. It has to be a multimap because one oracle
  // name may stand for several of ours: "pushf" goes with both "pushfd" and "pushfq". Names that
  // may be swapped, like "sal" and "shl", need an entry in both directions.
  static const std::multimap<std::string, std::string> alias = {
      {"pusha", "pushad"},   {"popa", "popad"},      {"pushf", "pushfd"},     {"popf", "popfd"},
      {"pushf", "pushfq"},   {"popf", "popfq"},      {"endbr64", "nop"},      {"endbr32", "nop"},
      {"xchg", "nop"},       {"movabs", "mov"},      {"wait", "fwait"},       {"ret", "retf"},
      {"retw", "ret"},       {"retd", "ret"},        {"retq", "ret"},         {"retfw", "retf"},
      {"lret", "retf"},      {"retfd", "retf"},      {"retfq", "retf"},       {"icebp", "int1"},
      {"sal", "shl"},        {"shl", "sal"},         {"loopnz", "loopne"},    {"loopz", "loope"},
      {"iretw", "iret"},     {"iret", "iretd"},      {"pushfw", "pushf"},     {"pushfd", "pushf"},
      {"pushfq", "pushf"},   {"popfw", "popf"},      {"popfd", "popf"},       {"popfq", "popf"},
      {"pushaw", "pusha"},   {"popaw", "popa"},      {"pushad", "pusha"},     {"popad", "popa"},
      {"pushw", "push"},     {"pushd", "push"},      {"pushq", "push"},       {"popw", "pop"},
      {"popd", "pop"},       {"popq", "pop"},        {"callw", "call"},       {"calld", "call"},
      {"callq", "call"},     {"jmpw", "jmp"},        {"jmpd", "jmp"},         {"jmpq", "jmp"},
      {"lcall", "call"},     {"ljmp", "jmp"},        {"xlatb", "xlat"},       {"fstsw", "fnstsw"},
      {"fstcw", "fnstcw"},   {"fsave", "fnsave"},    {"fstenv", "fnstenv"},   {"setalc", "salc"},
      {"ud2b", "ud1"},       {"fisttpll", "fisttp"}, {"enterw", "enter"},     {"enterd", "enter"},
      {"enterq", "enter"},   {"leavew", "leave"},    {"leaved", "leave"},     {"leaveq", "leave"},
      {"sysretd", "sysret"}, {"sysretq", "sysret"},  {"sysexitd", "sysexit"}, {"sysexitq", "sysexit"},
      {"loopw", "loop"},     {"loopd", "loop"},      {"loopq", "loop"},       {"loopnew", "loopne"},
      {"loopned", "loopne"}, {"loopew", "loope"},    {"looped", "loope"},     {"hint_nop", "nop"},
      {"movsxw", "movsx"},   {"movzxw", "movzx"},    {"nopw", "nop"},         {"nopl", "nop"},
      {"fxch4", "fxch"},     {"fxch7", "fxch"},      {"fstp1", "fstp"},       {"fstp8", "fstp"},
      {"fstp9", "fstp"},     {"fcom2", "fcom"},      {"fcomp3", "fcomp"},     {"fcomp5", "fcomp"},
  };
  auto range = alias.equal_range(oracle);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second == ours) return true;
  return false;
}

// Instructions of later processors than the CPU model (which runs them as the NOP, group
// member or #UD they were before): the oracles name them, the disassembler shows what the
// modelled processor sees. Only their lengths are judged.
bool beyond_the_model(const std::string& m) {
  static const char* const heads[] = {
      "bnd",         "cldemote",    "tpause",     "umonitor",    "umwait",      "endbr",      "rdpid",
      "ptwrite",     "clwb",        "clflushopt", "clrssbsy",    "incssp",      "rdssp",      "saveprevssp",
      "rstorssp",    "wrss",        "wruss",      "setssbsy",    "sha1",        "sha256",     "sha512",
      "gf2p8",       "vgf2p8",      "rdpkru",     "wrpkru",      "serialize",   "wbnoinvd",   "movdiri",
      "movdir64b",   "enqcmd",      "xsusldtrk",  "xresldtrk",   "pconfig",     "encl",       "uiret",
      "testui",      "clui",        "stui",       "senduipi",    "tdcall",      "seam",       "hreset",
      "xbegin",      "xend",        "xabort",     "xtest",       "mcommit",     "monitorx",   "mwaitx",
      "clzero",      "rdpru",       "invlpgb",    "tlbsync",     "psmash",      "pvalidate",  "rmpadjust",
      "rmpupdate",   "vmgexit",     "aadd",       "aand",        "aor",         "axor",       "vpdp",
      "vpmadd52",    "wrmsrns",     "rdmsrlist",  "wrmsrlist",   "vbcstne",     "vcvtne",     "vsha",
      "vsm3",        "vsm4",        "prefetchit", "ldtilecfg",   "sttilecfg",   "tile",       "tdp",
      "erets",       "eretu",       "lkgs",       "vaes",        "vpclmul",     "vmfunc",     "vpermil2",
      "kshift",      "kand",        "kor",        "kmov",        "knot",        "kxor",       "kxnor",
      "kadd",        "ktest",       "kunpck",     "aesenc128kl", "aesdec128kl", "aesencwide", "aesdecwide",
      "aesenc256kl", "aesdec256kl", "loadiwkey",  "encodekey"};
  // CMPccXADD
  if (m.size() > 7 && m.compare(0, 3, "cmp") == 0 && m.compare(m.size() - 4, 4, "xadd") == 0) return true;
  // The entries are matched as beginnings, so "sha256" covers "sha256rnds2". A new entry must be
  // long enough not to take in instructions the model does have, since a match excuses a mnemonic
  // difference.
  for (const char* h : heads)
    if (m.compare(0, strlen(h), h) == 0) return true;
  return false;
}

// Encodings objdump accepts that the processor refuses: SALC in 64-bit code,
// VZEROUPPER/VZEROALL with an SSE prefix in their VEX bytes, and the MMX PMOVMSKB under
// F2 or F3.
bool oracle_is_lax(const std::string& m, int bits, const std::string& ours) {
  // The excuse holds only where we refuse the bytes. If the disassembler prints another
  // instruction's name for them, the difference is still reported.
  if (ours != "(invalid)") return false;
  return (m == "salc" && bits == 64) || m == "vzeroupper" || m == "vzeroall" || m == "pmovmskb";
}

// The outcome of one comparison. Here judged counts the offsets whose length was compared. The
// size of each fault list is the true number of faults, but just the first 40 entries hold text;
// later ones are empty strings, which keeps a badly failing sweep's report readable.
struct Verdict {
  unsigned judged = 0, oracle_disagree = 0;
  std::vector<std::string> length_faults, mnemonic_faults;
};

// Stops at the end of the input, so a caller may ask for 15 bytes near the end. The buffer holds
// two digits, a space and the terminator.
std::string hex_bytes(const std::vector<u8>& bytes, u32 off, unsigned n) {
  std::string s;
  char b[4];
  for (unsigned i = 0; i < n && off + i < bytes.size(); i++) {
    snprintf(b, sizeof(b), "%02x ", bytes[off + i]);
    s += b;
  }
  return s;
}

// Runs both oracles over `bytes` and the disassembler at every offset they list.
Verdict compare(const std::string& name, const std::vector<u8>& bytes, int bits, bool mnemonics = true) {
  // The name becomes the file name, so comparisons that may run at the same time need different
  // names. The file is removed once both oracles have read it.
  std::string path = tmp_path(name + ".bin");
  write_file(path, bytes);
  Listing obj = objdump_listing(path, bits, bytes);
  // ndisasm is optional. Without it the second listing is empty and objdump judges alone.
  Listing nd = have_tool("ndisasm") ? ndisasm_listing(path, bits, bytes) : Listing();
  std::remove(path.c_str());
  Verdict v;
  kv_disassembler_c dis;
  // The union of both listings' offsets, in ascending order. Where the oracles are out of step for
  // a few instructions, the disassembler is tried at the starting points of both.
  std::set<u32> offsets;
  for (auto& e : obj) offsets.insert(e.first);
  for (auto& e : nd) offsets.insert(e.first);
  for (u32 off : offsets) {
    auto o = obj.find(off);
    auto n = nd.find(off);
    const Ref* ref = nullptr;
    bool o_ok = o != obj.end() && !o->second.bad;
    bool n_ok = n != nd.end() && !n->second.bad;
    // With two different lengths there is no telling which oracle is right, so the offset is
    // counted and left out.
    if (o_ok && n_ok && o->second.length != n->second.length) {
      v.oracle_disagree++;
      continue;
    }
    // objdump is the reference wherever it knows the bytes. An offset it lists as bad is skipped
    // even if ndisasm has a name for it.
    if (o_ok)
      ref = &o->second;
    else if (n_ok && o == obj.end())
      ref = &n->second;  // only ndisasm lists this offset
    else
      continue;
    char text[256];
    // The decoder gets the rest of the input, not just the oracle's length, so a decode that runs
    // too long shows as a length difference. The base of all ones means no base, which keeps
    // absolute branch targets out of the text.
    disasm_insn_t insn = dis.decode(bits != 16, bits == 64, ~u64(0), off, bytes.data() + off,
                                    unsigned(bytes.size() - off), text, sizeof(text));
    // An undefined opcode can end the decode before the operands the oracle counted, so for these
    // instructions a refusal is not held against the length either.
    if (beyond_the_model(ref->mnemonic) && strstr(text, "(invalid)")) continue;
    // EVEX (AVX-512) encodings: the modelled processor has none.
    if (bytes[off] == 0x62 && off + 1 < bytes.size() && (bits == 64 || bytes[off + 1] >= 0xC0)) continue;
    v.judged++;
    if (insn.length != ref->length) {
      if (v.length_faults.size() < 40)
        v.length_faults.push_back(hex_bytes(bytes, off, 15) + ": oracle " + std::to_string(ref->length) +
                                  " (" + ref->text + "), ours " + std::to_string(insn.length) + " (" + text +
                                  ")");
      else
        v.length_faults.push_back("");
      // After a length difference the mnemonic is not compared, so one offset yields at most one
      // fault.
      continue;
    }
    if (!mnemonics) continue;
    std::string ours = strip_our_prefixes(text);
    // Where both oracles know the bytes, agreeing with either name is enough.
    bool agree =
        mnemonic_agrees(ref->mnemonic, ours) || (o_ok && n_ok && mnemonic_agrees(n->second.mnemonic, ours));
    if (!agree && !beyond_the_model(ref->mnemonic) && !oracle_is_lax(ref->mnemonic, bits, ours)) {
      if (v.mnemonic_faults.size() < 40)
        v.mnemonic_faults.push_back(hex_bytes(bytes, off, insn.length) + ": oracle " + ref->mnemonic + " (" +
                                    ref->text + "), ours " + text);
      else
        v.mnemonic_faults.push_back("");
    }
  }
  return v;
}

void report(const Verdict& v, const std::string& what) {
  // Guards against a pass with nothing behind it: if an oracle printed no usable line, both fault
  // lists would be empty and the checks below would succeed.
  EXPECT_GT(v.judged, 0u) << what << ": nothing was compared";
  std::string lines;
  // The empty entries past the first 40 add no line here, but they still count in the totals.
  for (const std::string& s : v.length_faults)
    if (!s.empty()) lines += "  " + s + "\n";
  EXPECT_TRUE(v.length_faults.empty())
      << what << ": " << v.length_faults.size() << " length differences of " << v.judged << ":\n"
      << lines;
  lines.clear();
  for (const std::string& s : v.mnemonic_faults)
    if (!s.empty()) lines += "  " + s + "\n";
  EXPECT_TRUE(v.mnemonic_faults.empty())
      << what << ": " << v.mnemonic_faults.size() << " mnemonic differences of " << v.judged << ":\n"
      << lines;
}

// ---- the generated sweep

constexpr u8 kFill = 0x90;
constexpr unsigned kFillBytes = 10;  // SIB + disp32 + imm32 at most, and one NOP to spare

// 0x0F is not a prefix but the escape to the other opcode maps, which have sweeps of their own.
// Sweeping it as a one-byte opcode would only repeat part of them.
bool is_prefix(u8 b, int bits) { return b == 0x0F || is_prefix_byte(b, bits); }

// ModRM forms: every reg field with SIB, register and disp32 forms, and for reg 0 the
// displacement-only encodings of both address sizes and a disp8.
std::vector<u8> modrm_forms() {
  std::vector<u8> forms;
  // With nnn = 2 the three bytes are 0x14, 0xD1 and 0x90. The reg field has to take its eight
  // values because in the group opcodes it selects the instruction. There are 8 * 3 + 3 = 27 forms
  // in total.
  for (u8 nnn = 0; nnn < 8; nnn++) {
    forms.push_back(u8(0x04 | nnn << 3));
    forms.push_back(u8(0xC1 | nnn << 3));
    forms.push_back(u8(0x80 | nnn << 3));
  }
  // In 64-bit code 0x05 is relative to RIP; in 16-bit code it is plain [di], and 0x06 is the form
  // with a bare displacement.
  forms.push_back(0x05);
  forms.push_back(0x06);
  forms.push_back(0x40);
  return forms;
}

// Emits prefix set, escape bytes, opcode, ModRM and filler for one map: 0 is the one-byte map, 1
// is 0F, 2 is 0F 38 and 3 is 0F 3A. In 64-bit code a map above 0 gets 11 prefix sets * 256 opcodes
// * 27 forms = 76032 instructions.
std::vector<u8> legacy_sweep(int bits, int map) {
  std::vector<std::vector<u8>> prefix_sets = {{}, {0x66}, {0x67}, {0xF2}, {0xF3}, {0xF0}};
  if (bits == 64) {
    // These are REX.W, REX.B, REX.R and REX.X, one at a time.
    for (u8 rex : {0x48, 0x41, 0x44, 0x42}) prefix_sets.push_back({rex});
    // The order counts: a REX prefix works only directly before the opcode, so 0x66 has to come
    // first.
    prefix_sets.push_back({0x66, 0x48});
  }
  std::vector<u8> out;
  for (const auto& pfx : prefix_sets) {
    for (unsigned op = 0; op < 256; op++) {
      if (map == 0 && is_prefix(u8(op), bits)) continue;
      if (map == 0 && (op == 0xC4 || op == 0xC5 || op == 0x8F) && bits == 64) continue;  // VEX/XOP sweep
      for (u8 modrm : modrm_forms()) {
        // Outside 64-bit code these opcodes are LES, LDS and POP with a memory operand, but a
        // following byte of 0xC0 or more can make them the start of a VEX or XOP prefix. Those
        // encodings are left to vex_xop_sweep().
        if (map == 0 && (op == 0xC4 || op == 0xC5 || op == 0x8F) && modrm >= 0xC0) continue;
        out.insert(out.end(), pfx.begin(), pfx.end());
        if (map >= 1) out.push_back(0x0F);
        if (map == 2) out.push_back(0x38);
        if (map == 3) out.push_back(0x3A);
        out.push_back(u8(op));
        // The ModRM byte is added even for opcodes that take none. It then serves as an immediate
        // byte or begins another instruction, which is compared as well, because compare() goes by
        // the offsets the oracles list.
        out.push_back(modrm);
        out.insert(out.end(), kFillBytes, kFill);
      }
    }
  }
  return out;
}

std::vector<u8> vex_xop_sweep(int bits) {
  std::vector<u8> out;
  // SIB, register and disp32 forms with reg 0, then SIB with reg 1 and a register form with reg 2,
  // for the groups that select by the reg field.
  const u8 modrms[] = {0x04, 0xC1, 0x85, 0x0C, 0xD1};
  // Three-byte VEX: maps 1-3, W, L, pp; in 64-bit code also inverted R/X/B bits set.
  std::vector<u8> rxb = {0xE0};
  // Outside 64-bit code a second byte below 0xC0 would turn C4 into LES, so the cleared bits are
  // tried in 64-bit code alone.
  if (bits == 64) rxb.push_back(0x00);
  for (u8 r : rxb)
    for (u8 map = 1; map <= 3; map++)
      for (u8 w = 0; w < 2; w++)
        for (u8 l = 0; l < 2; l++)
          for (u8 pp = 0; pp < 4; pp++)
            for (unsigned op = 0; op < 256; op++)
              for (u8 m : modrms) {
                // The 0x78 sets the four inverted vvvv bits, which means no extra source register.
                // With W = 1, L = 1 and pp = 1 the third byte is 0x80 | 0x78 | 0x04 | 0x01 = 0xFD.
                out.insert(out.end(), {0xC4, u8(r | map), u8(w << 7 | 0x78 | l << 2 | pp), u8(op), m});
                out.insert(out.end(), kFillBytes, kFill);
              }
  for (u8 l = 0; l < 2; l++)
    for (u8 pp = 0; pp < 4; pp++)
      for (unsigned op = 0; op < 256; op++)
        for (u8 m : modrms) {
          // In the two-byte form 0xF8 holds the inverted R bit and the unused vvvv field; L = 1
          // and pp = 2 give 0xFE. The map is implied to be 0F, so there is no map loop.
          out.insert(out.end(), {0xC5, u8(0xF8 | l << 2 | pp), u8(op), m});
          out.insert(out.end(), kFillBytes, kFill);
        }
  // XOP maps start at 8, which is what tells 8F with such a second byte from POP. The pp bits stay
  // 0 in this sweep.
  for (u8 map = 8; map <= 10; map++)
    for (u8 w = 0; w < 2; w++)
      for (u8 l = 0; l < 2; l++)
        for (unsigned op = 0; op < 256; op++)
          for (u8 m : modrms) {
            out.insert(out.end(), {0x8F, u8(0xE0 | map), u8(w << 7 | 0x78 | l << 2), u8(op), m});
            out.insert(out.end(), kFillBytes, kFill);
          }
  return out;
}

std::vector<u8> x87_3dnow_sweep() {
  std::vector<u8> out;
  // The x87 opcodes take all 256 ModRM values, since in the register forms the whole byte selects
  // the instruction.
  for (unsigned op = 0xD8; op <= 0xDF; op++)
    for (unsigned modrm = 0; modrm < 256; modrm++) {
      out.insert(out.end(), {u8(op), u8(modrm)});
      out.insert(out.end(), kFillBytes, kFill);
    }
  for (unsigned suffix = 0; suffix < 256; suffix++)
    for (u8 modrm : {0xC1, 0x00, 0x45}) {
      out.insert(out.end(), {0x0F, 0x0F, modrm});
      // The 3DNow! opcode is the last byte, after the operands. ModRM 0x45 has a one-byte
      // displacement, so 0x08 must come before the suffix, or the suffix would be read as the
      // displacement and a filler NOP as the opcode.
      if (modrm == 0x45) out.push_back(0x08);
      out.push_back(u8(suffix));
      out.insert(out.end(), kFillBytes, kFill);
    }
  return out;
}

// Only objdump is required; compare() does without ndisasm when it is absent.
bool oracles_present() { return have_tool("objdump"); }

struct SweepCase {
  int bits;
  int map;
};

class DisasmSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(DisasmSweep, LegacyMaps) {
  if (!oracles_present()) GTEST_SKIP() << "objdump is not installed";
  SweepCase c = GetParam();
  // The name differs for each parameter pair, so the sweeps do not share a temporary file when
  // they run in parallel.
  std::string name = "sweep" + std::to_string(c.bits) + "_map" + std::to_string(c.map);
  report(compare(name, legacy_sweep(c.bits, c.map), c.bits), name);
}

INSTANTIATE_TEST_SUITE_P(Maps, DisasmSweep,
                         ::testing::Values(SweepCase{16, 0}, SweepCase{16, 1}, SweepCase{16, 2},
                                           SweepCase{16, 3}, SweepCase{32, 0}, SweepCase{32, 1},
                                           SweepCase{32, 2}, SweepCase{32, 3}, SweepCase{64, 0},
                                           SweepCase{64, 1}, SweepCase{64, 2}, SweepCase{64, 3}),
                         [](const ::testing::TestParamInfo<SweepCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores here, giving
                           // names such as bits64_map3.
                           return "bits" + std::to_string(info.param.bits) + "_map" +
                                  std::to_string(info.param.map);
                         });

class DisasmVex : public ::testing::TestWithParam<int> {};

TEST_P(DisasmVex, VexAndXop) {
  if (!oracles_present()) GTEST_SKIP() << "objdump is not installed";
  std::string name = "vex" + std::to_string(GetParam());
  report(compare(name, vex_xop_sweep(GetParam()), GetParam()), name);
}

INSTANTIATE_TEST_SUITE_P(Modes, DisasmVex, ::testing::Values(32, 64));

TEST(DisasmOracle, X87And3DNow) {
  if (!oracles_present()) GTEST_SKIP() << "objdump is not installed";
  for (int bits : {16, 32})
    report(compare("x87_" + std::to_string(bits), x87_3dnow_sweep(), bits), "x87/3DNow!");
}

// ---- real code

std::vector<u8> text_section(const std::string& object, const std::string& name) {
  // Extracts the raw bytes of .text, so offset 0 is the start of the section, not its load
  // address. Any objcopy failure gives an empty result, and the caller decides whether that is a
  // skip or a failure.
  std::string out = tmp_path(name + ".text");
  std::string cmd = "objcopy -O binary --only-section=.text " + object + " " + out + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  std::vector<u8> bytes = read_file(out);
  std::remove(out.c_str());
  return bytes;
}

TEST(DisasmOracle, CompiledCode64) {
  if (!oracles_present()) GTEST_SKIP() << "objdump is not installed";
  // This test program's own code: what the host compiler makes of a C++ program.
  std::vector<u8> code = text_section("/proc/self/exe", "self64");
  ASSERT_GT(code.size(), 4096u);
  report(compare("self64", code, 64), "own .text");
}

TEST(DisasmOracle, CompiledCode32) {
  if (!oracles_present()) GTEST_SKIP() << "objdump is not installed";
  std::vector<u8> code = text_section(KV_DISASM_DATA "/code32.o", "code32");
  // An empty result skips the test here, whereas the assembled files below must exist.
  if (code.empty()) GTEST_SKIP() << "no 32-bit object (the compiler cannot build -m32)";
  report(compare("code32", code, 32), "32-bit object");
}

TEST(DisasmOracle, AssembledCode) {
  if (!oracles_present()) GTEST_SKIP() << "objdump is not installed";
  for (int bits : {16, 32, 64}) {
    std::string name = "forms" + std::to_string(bits);
    std::vector<u8> code = read_file(std::string(KV_DISASM_DATA) + "/" + name + ".bin");
    ASSERT_FALSE(code.empty()) << name;
    report(compare(name, code, bits), name);
  }
}

// Further objects to compare, when asked: KV_DISASM_OBJECTS="64:/bin/ls 32:foo.o". Not
// part of the routine run, which depends on nothing outside the build.
TEST(DisasmOracle, NamedObjects) {
  const char* list = getenv("KV_DISASM_OBJECTS");
  if (!list || !oracles_present()) GTEST_SKIP() << "KV_DISASM_OBJECTS is not set";
  std::istringstream in(list);
  std::string item;
  while (in >> item) {
    // For "64:/bin/ls" the colon is at index 2, so bits is 64 and the path is "/bin/ls". The first
    // colon splits the item, so the path may contain others, but not spaces, which separate the
    // items.
    size_t colon = item.find(':');
    ASSERT_NE(colon, std::string::npos) << item;
    int bits = std::stoi(item.substr(0, colon));
    std::string path = item.substr(colon + 1);
    std::vector<u8> code = text_section(path, "named");
    ASSERT_FALSE(code.empty()) << path;
    // The name "named" can be reused because the objects are handled one after another and
    // compare() removes its file before the next begins.
    report(compare("named", code, bits), path);
  }
}

}  // namespace
