// IN and OUT with immediate and DX ports. The I/O permission bitmap is not consulted yet:
// outside real mode a CPL above IOPL (and virtual-8086 mode) refuses every port.
#include "cpu/cpu.h"
#include "cpu/cpu_services.h"

static void check_io(kv_processor_c* cpu, unsigned port, unsigned len) {
  if (cpu->cpu_mode == KV_MODE_IA32_REAL) return;
  if (cpu->cpu_mode == KV_MODE_IA32_V8086 || cpu->cpl() > ((cpu->EFLAGS >> 12) & 3)) {
    cpu->log.log_error("allow_io(): I/O access to port 0x%04x len %u refused", port, len);
    cpu->exception(13, 0);
  }
}

#define KV_IN(NAME, PORT, LEN, STORE)              \
  KV_HANDLER(NAME) {                               \
    unsigned port = PORT;                          \
    check_io(cpu, port, LEN);                      \
    u32 v = io_port_read(u16(port), LEN);          \
    STORE;                                         \
    return KV_NEXT_INSTR(i);                       \
  }

#define KV_OUT(NAME, PORT, LEN)                                 \
  KV_HANDLER(NAME) {                                            \
    unsigned port = PORT;                                       \
    check_io(cpu, port, LEN);                                   \
    io_port_write(u16(port), u32(cpu->gen_reg[0]) & (LEN == 4 ? 0xFFFFFFFFu : (1u << (8 * LEN)) - 1), LEN); \
    return KV_NEXT_INSTR(i);                                    \
  }

KV_IN(IN_ALIb, i->imm & 0xFF, 1, cpu->set_reg8(0, u8(v), i))
KV_IN(IN_AXIb, i->imm & 0xFF, 2, cpu->set_reg16(0, u16(v)))
KV_IN(IN_EAXIb, i->imm & 0xFF, 4, cpu->set_reg32(0, v))
KV_IN(IN_ALDX, cpu->get_reg16(2), 1, cpu->set_reg8(0, u8(v), i))
KV_IN(IN_AXDX, cpu->get_reg16(2), 2, cpu->set_reg16(0, u16(v)))
KV_IN(IN_EAXDX, cpu->get_reg16(2), 4, cpu->set_reg32(0, v))
KV_OUT(OUT_IbAL, i->imm & 0xFF, 1)
KV_OUT(OUT_IbAX, i->imm & 0xFF, 2)
KV_OUT(OUT_IbEAX, i->imm & 0xFF, 4)
KV_OUT(OUT_DXAL, cpu->get_reg16(2), 1)
KV_OUT(OUT_DXAX, cpu->get_reg16(2), 2)
KV_OUT(OUT_DXEAX, cpu->get_reg16(2), 4)
