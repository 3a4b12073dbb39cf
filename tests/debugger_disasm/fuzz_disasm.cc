// libFuzzer target: any bytes, in every mode and both syntaxes, into buffers of the exact
// input size and a small output buffer. The disassembler must stay inside both and answer
// a length within the bytes and the 15-byte limit.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "debugger/disasm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  u8 control = data[0];
  std::vector<u8> bytes(data + 1, data + size);
  size_t out_size = 1 + (control >> 3) * 8;  // 1 to 249 bytes
  std::vector<char> out(out_size);
  kv_disassembler_c dis;
  if (control & 4) dis.use_att_syntax();
  dis.set_hex_offsets(control & 8);
  int mode = control & 3;
  disasm_insn_t insn = dis.decode(mode != 0, mode >= 2, (control & 16) ? ~u64(0) : 0x1000, 0xFFF0,
                                  bytes.data(), unsigned(bytes.size()), out.data(), out.size());
  if (insn.length > bytes.size() || insn.length > 15) abort();
  if (strnlen(out.data(), out.size()) >= out.size()) abort();
  return 0;
}
