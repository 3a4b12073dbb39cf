/*
 * Turns guest I/O on two printer ports into bytes in a host file, and keeps the options that say
 * which ports exist and where their output goes. add_parallel_options() creates the parameters,
 * the parport1 and parport2 lines fill them, and init() reads them and registers handlers for the
 * enabled ports. A byte takes two guest steps: the data register only stores it, and a rising
 * strobe in the control register sends it through print_byte(). No timer is involved: the
 * acknowledge pulse and the end of a printer initialisation advance when the guest reads the
 * status register.
 */
#include "devices/ports/parallel.h"

#include <cstring>

#include "devices/bus/device_registry.h"
#include "framework/config_checks.h"
#include "framework/param.h"
#include "framework/param_tree_helpers.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"
#include "host/host_file.h"
#include "host/host_output.h"

// Offsets 0-2 read (data, status, control); 0 and 2 write. Byte accesses only.
static const struct {
  // First address of the port. The handlers recover the port by masking an address with 0x3F8, so
  // a base has to be a multiple of 8.
  u16 base;
  u8 irq;
} kLptPorts[2] = {{0x378, 7}, {0x278, 5}};

// Finds the parameter list of port n, counted from 1. The result is null without a simulator
// interface, without such a parameter, or when the parameter is not a list; callers treat null as
// an absent port.
static kv_list_c* port_params(int n) {
  char path[32];
  snprintf(path, sizeof(path), "ports.parallel.%d", n);
  kv_parameter_c* p = kv_siminterface ? kv_siminterface->lookup_param(path) : nullptr;
  return (p && p->get_type() == KVT_LIST) ? static_cast<kv_list_c*>(p) : nullptr;
}

static void make_parallel_params() {
  using namespace kv_tree;
  kv_parameter_c* ports = kv_siminterface->lookup_param("ports.parallel");
  if (!ports || ports->get_type() != KVT_LIST) return;
  kv_list_c* parallel = static_cast<kv_list_c*>(ports);
  for (int n = 1; n <= 2; n++) {
    char name[8], title[32], label[64], descr[80];
    snprintf(name, sizeof(name), "%d", n);
    // A list that already exists is kept with its values, so a second call adds no duplicate port.
    if (parallel->child_named(name)) continue;
    snprintf(title, sizeof(title), "Parallel Port %d", n);
    kv_list_c* port = list(parallel, name, title, KV_LIST_SERIES);
    snprintf(label, sizeof(label), "Enable parallel port #%d", n);
    snprintf(descr, sizeof(descr), "Controls whether parallel port #%d is installed or not", n);
    kv_bool_param_c* enabled = flag(port, "enabled", label, descr, n == 1);
    snprintf(label, sizeof(label), "Parallel port #%d output file", n);
    snprintf(descr, sizeof(descr), "Data written to parport#%d by the guest OS is written to this file", n);
    // The initial text only gives the file chooser its remembered extension.
    kv_filename_param_c* file_param = file(port, "file", label, descr, "parport.out", 512);
    // Both texts are emptied after creation, so a port has no output file until one is configured.
    file_param->set_initial_text("");
    file_param->set_text("");
    enabled->set_dependents(refs({file_param}));
  }
}

// The ports' parameters and their configuration directives live as long as the model.
static void add_parallel_options() {
  make_parallel_params();
  // save_parport_options() writes the lines of both ports itself, so just one of the two keywords
  // carries it.
  kv_siminterface->add_addon_option("parport1", parse_parport_option, save_parport_options);
  kv_siminterface->add_addon_option("parport2", parse_parport_option, nullptr);
}

static void remove_parallel_options() {
  kv_siminterface->remove_addon_option("parport1");
  kv_siminterface->remove_addon_option("parport2");
  kv_parameter_c* ports = kv_siminterface->lookup_param("ports.parallel");
  if (ports && ports->get_type() == KVT_LIST) {
    static_cast<kv_list_c*>(ports)->remove_child("1");
    static_cast<kv_list_c*>(ports)->remove_child("2");
  }
}

KV_DEVICE_DECLARE_FULL(parallel, kv_parallel_c, KV_DEVICE_AS_LOADED, nullptr, nullptr, add_parallel_options,
                       remove_parallel_options)

int parse_parport_option(const char* context, int num_params, char* params[]) {
  // Without a model the messages go to the general log.
  logfunctions* log = parallel_model() ? &parallel_model()->log : kv_general_log;
  const char* keyword = params[0];
  // Exactly eight characters are required, so index 7 below holds the port digit and nothing
  // follows it.
  if (strncmp(keyword, "parport", 7) != 0 || strlen(keyword) != 8) {
    log->log_panic("%s: unknown directive '%s'", context, keyword);
    return 0;
  }
  // Characters other than digits land outside 1 to 9: 'a' gives 49 and is malformed, as is '0',
  // while '3' gives 3 and is merely out of range.
  int n = keyword[7] - '0';
  kv_list_c* base = nullptr;
  if (n < 1 || n > 9)
    log->log_panic("%s: parportX directive malformed.", context);
  else if (n > 2)
    log->log_panic("%s: parportX port number out of range.", context);
  else
    base = port_params(n);
  // Reached with null after either message above, and also when the port's parameter list does not
  // exist.
  if (!base) return -1;
  // A value the port cannot take refuses the line: the port would run otherwise than
  // it says.
  for (int i = 1; i < num_params; i++)
    if (kv_siminterface->apply_device_option(context, keyword, params[i], base) < 0) return -1;
  // An output file that cannot be created is refused with its line, not found out by a
  // panic once the machine starts.
  const char* file = kv_param_string("file", "", base);
  // An empty name means that no output file is wanted, so there is nothing to check.
  std::string fault = file[0] ? config_output_file_fault(file) : std::string();
  if (!fault.empty()) {
    log->log_panic("%s: parport%d: %s", context, n, fault.c_str());
    return -1;
  }
  return 0;
}

int save_parport_options(FILE* fp) {
  for (int n = 1; n <= 2; n++) {
    char keyword[16];
    snprintf(keyword, sizeof(keyword), "parport%d", n);
    kv_list_c* base = port_params(n);
    if (base) kv_siminterface->write_list_options(fp, base, keyword, 0);
  }
  return 0;
}

kv_parallel_c::kv_parallel_c() { log.set_log_name_and_tag("parallel", "PAR"); }

kv_parallel_c::~kv_parallel_c() {
  for (parport_t& p : s) host_close_transcript(p.output_file);
  KV_DLOG_DEBUG("Exit");
}

void kv_parallel_c::init() {
  int count = 0;
  for (int i = 0; i < 2; i++) {
    kv_list_c* params = port_params(i + 1);
    // A disabled port gets no I/O handlers and does not count as present.
    if (!params || !kv_param_bool("enabled", false, params)) continue;
    parport_t& p = s[i];
    p.irq_line = kLptPorts[i].irq;
    char name[32];
    snprintf(name, sizeof(name), "Parallel Port %d", i + 1);
    u16 base = kLptPorts[i].base;
    for (u16 off = 0; off < 3; off++)
      device_registry.add_port_reader(this, read_handler, base + off, name, KV_IO_WIDTH_BYTE);
    device_registry.add_port_writer(this, write_handler, base, name, KV_IO_WIDTH_BYTE);
    device_registry.add_port_writer(this, write_handler, base + 2, name, KV_IO_WIDTH_BYTE);
    KV_DLOG_INFO("parallel port %d at 0x%04x irq %d", i + 1, base, p.irq_line);
    // The start values describe an idle, selected printer. Status reads 0xD8 (busy, ack, slct and
    // error set, where busy = 1 means not busy) and control reads 0x0C (slct_in and init).
    p.data = 0;
    p.error = 1;
    p.slct = 1;
    p.pe = 0;
    p.ack = 1;
    p.busy = 1;
    p.strobe = 0;
    p.autofeed = 0;
    p.init = 1;
    p.slct_in = 1;
    p.irq = 0;
    p.input = 0;
    p.initmode = 0;
    const char* file = kv_param_string("file", "", params);
    if (file[0]) {
      // A repeated init() may find a file still open from the previous run; it is closed before
      // the pointer is replaced.
      host_close_transcript(p.output_file);
      p.output_file = host_open_transcript(file);
      if (!p.output_file) log.log_panic("Could not open '%s' to write parport%d output", file, i + 1);
    }
    count++;
  }
  if (count == 0) {
    KV_DLOG_INFO("parallel ports disabled");
    kv_bool_param_c* ctrl = kv_siminterface->get_param_bool("general.plugin_ctrl.parallel");
    if (ctrl) ctrl->set_value(0);
  }
}

// State entries are named from 0 although the parameters count from 1, and only enabled ports get
// one. error and pe are left out because this class does not change them after init().
void kv_parallel_c::declare_state() {
  kv_list_c* list = state_list("parallel", "Parallel Port State");
  if (!list) return;
  for (int i = 0; i < 2; i++) {
    kv_list_c* params = port_params(i + 1);
    if (!params || !kv_param_bool("enabled", false, params)) continue;
    parport_t& p = s[i];
    char name[8];
    snprintf(name, sizeof(name), "%d", i);
    kv_list_c* port = new kv_list_c(list, name);
    KV_STATE_NUM(port, p.data, 16);
    KV_STATE_FLAG(port, p.slct);
    KV_STATE_FLAG(port, p.ack);
    KV_STATE_FLAG(port, p.busy);
    KV_STATE_FLAG(port, p.strobe);
    KV_STATE_FLAG(port, p.autofeed);
    KV_STATE_FLAG(port, p.init);
    KV_STATE_FLAG(port, p.slct_in);
    KV_STATE_FLAG(port, p.irq);
    KV_STATE_FLAG(port, p.input);
    KV_STATE_FLAG(port, p.initmode);
  }
}

u32 kv_parallel_c::read_handler(void* owner, u32 port, unsigned len) {
  kv_parallel_c* self = static_cast<kv_parallel_c*>(owner);
  // Dropping the low three bits gives the base: 0x27A becomes 0x278, the second port. Any other
  // base counts as the first port.
  int n = (port & 0x3F8) == 0x278 ? 1 : 0;
  parport_t& p = self->s[n];
  switch (port & 7) {
    case 0:
      if (p.input) {
        KV_LOG_ERROR(&self->log, "read: input mode not supported");
        return 0xFF;
      }
      return p.data;
    case 1: return self->read_status(n);
    case 2: {
      u8 v =
          u8((p.input << 5) | (p.irq << 4) | (p.slct_in << 3) | (p.init << 2) | (p.autofeed << 1) | p.strobe);
      KV_LOG_DEBUG(&self->log, "read: parport%d control register returns 0x%02x", n + 1, v);
      return v;
    }
  }
  return 0xFF;
}

// Builds the value first and changes the state afterwards, so the guest sees each phase once.
// After an initialisation request on a selected printer, the first read gives 0x58 (busy), the
// second 0x98 (acknowledge active) and the third 0xD8 (idle again).
u8 kv_parallel_c::read_status(int n) {
  parport_t& p = s[n];
  u8 v = u8((p.busy << 7) | (p.ack << 6) | (p.pe << 5) | (p.slct << 4) | (p.error << 3));
  if (!p.ack) {
    // This read has reported the acknowledge pulse, so the pulse ends here and its interrupt line
    // drops with it.
    p.ack = 1;
    if (p.irq) device_registry.active_pic->lower_irq(p.irq_line);
  }
  if (p.initmode) {
    p.busy = 1;
    p.slct = 1;
    p.ack = 0;
    if (p.irq) device_registry.active_pic->raise_irq(p.irq_line);
    p.initmode = 0;
  }
  KV_DLOG_DEBUG("read: parport%d status register returns 0x%02x", n + 1, v);
  return v;
}

void kv_parallel_c::write_handler(void* owner, u32 port, u32 value, unsigned len) {
  kv_parallel_c* self = static_cast<kv_parallel_c*>(owner);
  int n = (port & 0x3F8) == 0x278 ? 1 : 0;
  switch (port & 7) {
    case 0:
      self->s[n].data = u8(value);
      KV_LOG_DEBUG(&self->log, "write: parport%d data output register = 0x%02x", n + 1, u8(value));
      break;
    case 2: self->write_control(n, u8(value)); break;
  }
}

// Sends the stored data byte to the printer. An offline printer loses the byte and gives no
// acknowledge; a port without an output file also drops it but still acknowledges, so the guest's
// driver carries on.
void kv_parallel_c::print_byte(int n) {
  parport_t& p = s[n];
  if (!p.slct) {
    KV_DLOG_ERROR("data is valid, but printer is offline");
    return;
  }
  if (p.output_file) {
    fputc(p.data, p.output_file);
    // Flushed per byte, so the file is current even while the guest keeps running.
    fflush(p.output_file);
  }
  if (p.irq) device_registry.active_pic->raise_irq(p.irq_line);
  // The printer takes the byte at once and starts its acknowledge pulse.
  p.ack = 0;
  p.busy = 1;
}

void kv_parallel_c::write_control(int n, u8 value) {
  parport_t& p = s[n];
  if (value & 0x01) {
    // Only the change from 0 to 1 prints. A guest that rewrites the control register with the
    // strobe still set does not print the byte again; it must clear the bit first.
    if (!p.strobe) {
      p.strobe = 1;
      print_byte(n);
    }
  } else {
    p.strobe = 0;
  }
  p.autofeed = (value >> 1) & 1;
  if (value & 0x04) {
    if (!p.init) {
      p.init = 1;
      // Shows the printer as busy until the next status read, where read_status() completes the
      // initialisation.
      p.busy = 0;
      p.initmode = 1;
      KV_DLOG_DEBUG("parport%d: printer init requested", n + 1);
    }
  } else {
    p.init = 0;
  }
  u32 sel = (value >> 3) & 1;
  if (sel != p.slct_in) {
    p.slct_in = sel;
    KV_DLOG_DEBUG(sel ? "parport%d: printer now online" : "parport%d: printer now offline", n + 1);
  }
  // Set after the strobe was handled, so print_byte() above still went by the previous selection;
  // a new one counts from the next strobe.
  p.slct = p.slct_in;
  u32 irq = (value >> 4) & 1;
  // The line is shared and released only when the bit changes, which keeps the two calls paired
  // however often the guest writes the same value.
  if (irq != p.irq) {
    char name[32];
    snprintf(name, sizeof(name), "Parallel Port %d", n + 1);
    p.irq = irq;
    if (irq) {
      device_registry.share_irq(p.irq_line, name);
      KV_DLOG_DEBUG("parport%d: irq mode selected", n + 1);
    } else {
      device_registry.release_irq(p.irq_line, name);
      KV_DLOG_DEBUG("parport%d: polling mode selected", n + 1);
    }
  }
  u32 input = (value >> 5) & 1;
  if (input != p.input) {
    p.input = input;
    KV_DLOG_DEBUG(input ? "parport%d: data input mode selected" : "parport%d: data output mode selected",
                  n + 1);
  }
  if (value & 0xC0) KV_DLOG_ERROR("write: parport%d: unsupported control bit ignored", n + 1);
}
