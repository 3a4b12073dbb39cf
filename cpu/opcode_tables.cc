// The tables indexed by opcode identifier, generated from opcodes.list, and the pass that
// fits the handler table to the configured CPU model.
#include "cpu/cpu.h"

#if KV_FULL_BUILD
static_assert(KV_IA_COUNT == 1943, "kelvodbg has 1,943 opcode identifiers");
static_assert(KV_IA_RDSEED_Eq == 1942, "the identifiers end with KV_IA_RDSEED_Eq");
#else
static_assert(KV_IA_COUNT == 1082, "kelvo has 1,082 opcode identifiers");
static_assert(KV_INSERTED_OPCODE == 1, "the end record of a trace is identifier 1");
static_assert(KV_IA_RDSEED_Ed == 1081, "the identifiers end with KV_IA_RDSEED_Ed");
#endif

#include "cpu/opcode_tables.inc"

const u64 address_size_masks[4] = {0xFFFF, 0xFFFFFFFF, ~u64(0), ~u64(0)};

const char* ia_opcode_name(u16 ia) { return ia < KV_IA_COUNT ? kv_opcode_names[ia] : nullptr; }

void kv_processor_c::init_FetchDecodeTables() {
  if (!isa_extension_mask) log.log_panic("init_FetchDecodeTables: CPU features bitmask is empty !");
  for (unsigned n = 0; n < KV_IA_COUNT; n++) {
    u64 need = opcode_feature_table[n];
    if (need && !(need & isa_extension_mask)) {
      opcode_handler_table[n].mem_form = &kv_processor_c::KvError;
      opcode_handler_table[n].reg_form = &kv_processor_c::KvError;
      // No gate mark: a missing extension raises #UD, never the gate's #NM.
      opcode_handler_table[n].src_code[3] = 0;
    }
  }
#if !KV_SUPPORT_VMX
  // kelvo's INVEPT and INVVPID log why they fault before their #UD.
  opcode_handler_table[KV_IA_INVEPT].mem_form = &kv_processor_c::INVEPT;
  opcode_handler_table[KV_IA_INVVPID].mem_form = &kv_processor_c::INVVPID;
#endif
  // Without LZCNT and BMI1 the F3-prefixed encodings run as BSR and BSF.
  if (!(isa_extension_mask & (u64(1) << KV_ISA_LZCNT))) {
    opcode_handler_table[KV_IA_LZCNT_GwEw] = opcode_handler_table[KV_IA_BSR_GwEw];
    opcode_handler_table[KV_IA_LZCNT_GdEd] = opcode_handler_table[KV_IA_BSR_GdEd];
#if KV_SUPPORT_X86_64
    opcode_handler_table[KV_IA_LZCNT_GqEq] = opcode_handler_table[KV_IA_BSR_GqEq];
#endif
  }
  if (!(isa_extension_mask & (u64(1) << KV_ISA_BMI1))) {
    opcode_handler_table[KV_IA_TZCNT_GwEw] = opcode_handler_table[KV_IA_BSF_GwEw];
    opcode_handler_table[KV_IA_TZCNT_GdEd] = opcode_handler_table[KV_IA_BSF_GdEd];
#if KV_SUPPORT_X86_64
    opcode_handler_table[KV_IA_TZCNT_GqEq] = opcode_handler_table[KV_IA_BSF_GqEq];
#endif
  }
}

KV_HANDLER(KvError) {
  if (i->ia_opcode == KV_IA_ERROR) {
    KV_LOG_DEBUG(&cpu->log, "KvError: Encountered an unknown instruction (signalling #UD)");
  } else {
    KV_LOG_DEBUG(&cpu->log, "%s: instruction not supported - signalling #UD (features bitmask: 0x%08x)",
                 ia_opcode_name(i->ia_opcode), u32(cpu->isa_extension_mask));
  }
  cpu->exception(6, 0);
}
