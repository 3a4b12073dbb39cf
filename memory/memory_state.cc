// Guest memory: the saved state.
//
// RAM content travels by way of the overflow file: on save every resident block is
// written into the saved copy of that file at its own offset, so the copy holds every
// block that ever had storage; on restore the file is copied back first ("ram" precedes
// "mapping") and each block then reads its storage from it.
#include <cstdlib>
#include <cstring>

#include "framework/param.h"
#include "framework/siminterface.h"
#include "memory/guest_memory.h"

void kv_guest_memory_c::declareMemoryState() {
  kv_list_c* root = kv_siminterface ? kv_siminterface->state_root() : nullptr;
  if (!root) {
    KV_LOG_DEBUG(&log, "no save/restore list: memory state not declared");
    return;
  }
  declareMemoryStateIn(root);
}

void kv_guest_memory_c::declareMemoryStateIn(kv_list_c* parent) {
  // A second configureRam rebuilds the list for the new geometry.
  if (parent->child_named("memory")) parent->remove_child("memory");
  kv_list_c* list = new kv_list_c(parent, "memory", "Memory State");
  list->set_restore_check(this, check_restore_hook);

  kv_filedata_param_c* ram = new kv_filedata_param_c(list, "ram", &overflow_file);
  ram->set_file_hooks(this, save_ram_hook, begin_restore_hook);
  restored_blocks_.assign(block_count(), false);

  kv_shadow_num_c* n = new kv_shadow_num_c(list, "len", &len);
  n->set_value_hook(check_geometry_hook);
  n = new kv_shadow_num_c(list, "allocated", &allocated);
  n->set_value_hook(check_geometry_hook);
  n = new kv_shadow_num_c(list, "used_blocks", &used_blocks);
  n->set_value_hook(check_geometry_hook);

  kv_list_c* mapping = new kv_list_c(list, "mapping");
  for (u32 b = 0; b < block_count(); b++) {
    char name[24];
    snprintf(name, sizeof(name), "blk%u", b);
    // The hooks check the values; an all-ones maximum leaves the range unchecked.
    kv_number_param_c* blk = new kv_number_param_c(mapping, name, nullptr, nullptr, -2, -1, -1);
    blk->set_state_hooks(this, save_mapping_hook, restore_mapping_hook);
  }

  kv_list_c* mt = new kv_list_c(list, "memtype");
  for (int area = 0; area < KV_MEM_SHADOW_AREAS; area++) {
    char name[16];
    snprintf(name, sizeof(name), "%d_r", area);
    new kv_shadow_flag_c(mt, name, &memtype[area][0]);
    snprintf(name, sizeof(name), "%d_w", area);
    new kv_shadow_flag_c(mt, name, &memtype[area][1]);
  }
}

int kv_guest_memory_c::save_ram_hook(void* devptr, FILE* fp) {
  kv_guest_memory_c* m = static_cast<kv_guest_memory_c*>(devptr);
  for (u32 b = 0; b < m->block_count(); b++) {
    u8* s = m->blocks[b];
    if (s == nullptr || s == KV_MEM_BLOCK_SWAPPED) continue;
    u64 offset = u64(b) << KV_MEM_BLOCK_SHIFT;
    if (fseek(fp, long(offset), SEEK_SET) != 0) {
      KV_LOG_PANIC(&m->log, "FATAL ERROR: Could not seek to 0x%012" FMT_X64 " in overflow file!", offset);
      return -1;
    }
    if (fwrite(s, 1, KV_MEM_BLOCK_LEN, fp) != KV_MEM_BLOCK_LEN) {
      KV_LOG_PANIC(&m->log, "FATAL ERROR: Could not write at 0x%012" FMT_X64 " in overflow file!", offset);
      return -1;
    }
  }
  return 0;
}

// The saved RAM file holds every block with contents at the block's own offset: a file
// cut short would leave the blocks past its end as zeros without a word.
bool kv_guest_memory_c::check_restore_hook(void* devptr, kv_list_c* list, const kv_restore_plan_c& plan) {
  kv_guest_memory_c* m = static_cast<kv_guest_memory_c*>(devptr);
  kv_parameter_c* ram = list->child_named("ram");
  kv_parameter_c* mapping = list->child_named("mapping");
  u64 size = 0;
  if (!mapping || mapping->get_type() != KVT_LIST) return true;
  const bool ram_saved = ram && plan.side_file_size(ram, &size);
  kv_list_c* blocks = static_cast<kv_list_c*>(mapping);
  u64 needed = 0;
  for (int i = 0; i < blocks->get_size(); i++) {
    kv_parameter_c* blk = blocks->child_at(i);
    int b = block_of_param(blk);
    s64 value;
    if (b < 0 || !plan.number(blk, &value)) continue;
    // A block is resident (a storage index), swapped out (-2) or has no storage (-1):
    // any other value is damage, not a block to drop.
    if (value < -2 || value >= s64(m->host_block_count())) {
      m->log.log_error("the saved mapping of block %d is %" FMT_S64
                       ", which names no storage of the %u host blocks",
                       b, value, m->host_block_count());
      return false;
    }
    // Resident and swapped-out blocks both come from the file.
    if (value == -1) continue;
    u64 end = (u64(b) + 1) << KV_MEM_BLOCK_SHIFT;
    if (end > needed) needed = end;
  }
  if (!ram_saved || size >= needed) return true;
  m->log.log_error("the saved RAM holds %" FMT_U64 " bytes, short of the %" FMT_U64 " that its mapping names",
                   size, needed);
  return false;
}

// "ram" comes first in a state file: a restore starts here.
int kv_guest_memory_c::begin_restore_hook(void* devptr, FILE*) {
  kv_guest_memory_c* m = static_cast<kv_guest_memory_c*>(devptr);
  m->restored_blocks_.assign(m->block_count(), false);
  return 0;
}

s64 kv_guest_memory_c::storage_of(u32 b) const {
  u8* s = blocks[b];
  if (s == nullptr || s == KV_MEM_BLOCK_SWAPPED) return -1;
  return s64((s - vector) >> KV_MEM_BLOCK_SHIFT);
}

// The block number in the digits after "blk", or -1 for a name outside guest RAM.
int kv_guest_memory_c::block_of_param(kv_parameter_c* param) {
  const char* name = param->get_name();
  if (!name || strncmp(name, "blk", 3) != 0) return -1;
  char* end = nullptr;
  unsigned long b = strtoul(name + 3, &end, 10);
  if (end == name + 3 || *end || b >= guest_memory.block_count()) return -1;
  return int(b);
}

s64 kv_guest_memory_c::save_mapping_hook(void* devptr, kv_parameter_c* param) {
  kv_guest_memory_c* m = static_cast<kv_guest_memory_c*>(devptr);
  int b = block_of_param(param);
  if (b < 0) return -1;
  u8* s = m->blocks[b];
  if (s == nullptr) return -1;
  if (s == KV_MEM_BLOCK_SWAPPED) return -2;
  return s64((s - m->vector) >> KV_MEM_BLOCK_SHIFT);
}

void kv_guest_memory_c::restore_mapping_hook(void* devptr, kv_parameter_c* param, s64 value) {
  kv_guest_memory_c* m = static_cast<kv_guest_memory_c*>(devptr);
  int b = block_of_param(param);
  if (b < 0) return;
  m->maybe_free_storage_ = true;
  if (u32(b) < m->restored_blocks_.size()) m->restored_blocks_[size_t(b)] = true;
  if (value == -2) {
    m->blocks[b] = KV_MEM_BLOCK_SWAPPED;
    return;
  }
  if (value < 0) {
    m->blocks[b] = nullptr;
    return;
  }
  // Only storage that was handed out may be named; anything else would point outside
  // the host allocation or at storage a later first touch hands out again.
  if (u64(value) >= m->used_blocks) {
    KV_LOG_PANIC(&m->log, "restored mapping of block %d names storage %" FMT_S64 " of %u in use", b, value,
                 m->used_blocks);
    m->blocks[b] = nullptr;
    return;
  }
  u8* storage = m->vector + (u64(value) << KV_MEM_BLOCK_SHIFT);
  // Two guest blocks on one piece of storage would see each other's writes. A block
  // the restore has not reached yet gives its storage up (its own line follows); one
  // that was restored keeps it, and the second claim is refused.
  for (u32 other = 0; other < m->block_count(); other++) {
    if (other == u32(b) || m->blocks[other] != storage) continue;
    if (other < m->restored_blocks_.size() && m->restored_blocks_[other]) {
      KV_LOG_PANIC(&m->log, "restored mapping of block %d names storage %" FMT_S64 ", which block %u holds",
                   b, value, other);
      m->blocks[b] = nullptr;
      return;
    }
    m->blocks[other] = nullptr;
  }
  m->blocks[b] = storage;
  m->read_from_overflow(u32(b), storage);
}

// A saved state of another geometry cannot be used: the block table and the host
// allocation were built for the configured one, so a restored size is put back.
s64 kv_guest_memory_c::check_geometry_hook(kv_parameter_c* param, int set, s64 value) {
  if (!set) return value;
  kv_guest_memory_c& m = guest_memory;
  const char* name = param->get_name();
  if (strcmp(name, "len") == 0 && m.len != m.configured_len_) {
    KV_LOG_PANIC(&m.log, "restored memory size %" FMT_U64 " differs from the configured %" FMT_U64, m.len,
                 m.configured_len_);
    m.len = m.configured_len_;
  } else if (strcmp(name, "allocated") == 0 && m.allocated != m.configured_allocated_) {
    KV_LOG_PANIC(&m.log, "restored host memory size %" FMT_U64 " differs from the configured %" FMT_U64,
                 m.allocated, m.configured_allocated_);
    m.allocated = m.configured_allocated_;
  } else if (strcmp(name, "used_blocks") == 0) {
    m.maybe_free_storage_ = true;
    if (m.used_blocks > m.host_block_count()) {
      KV_LOG_PANIC(&m.log, "restored used_blocks %u exceeds the %u host blocks", m.used_blocks,
                   m.host_block_count());
      m.used_blocks = m.host_block_count();
    }
    // Storage past the count would be handed out again while a block holds it. A block
    // not restored yet lets go of it; storage a restored block holds (a mapping that came
    // before the count) raises the count.
    u32 in_use = 0;
    for (u32 b = 0; b < m.block_count(); b++) {
      s64 k = m.storage_of(b);
      if (k < s64(m.used_blocks)) continue;
      if (b < m.restored_blocks_.size() && m.restored_blocks_[b])
        in_use = u32(k + 1) > in_use ? u32(k + 1) : in_use;
      else
        m.blocks[b] = nullptr;
    }
    if (m.used_blocks < in_use) {
      KV_LOG_PANIC(&m.log, "restored used_blocks %u is below storage %u in use", m.used_blocks, in_use - 1);
      m.used_blocks = in_use;
    }
  }
  return value;
}
