// The saved-state folder: exact round trips of every value kind, a whole board of
// devices saved, changed and restored, and hostile folders that must change nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "../devices_periphery/periph_board.h"
#include "cpu/cpu.h"
#include "cpu/cpuid_model.h"
#include "devices/bus/device_registry.h"
#include "framework/param.h"
#include "framework/plugin.h"
#include "framework/siminterface.h"

int cmos_plugin_load(plugin_t* plugin, int type, int argc, char* argv[]);
int dma_plugin_load(plugin_t* plugin, int type, int argc, char* argv[]);
int pit_plugin_load(plugin_t* plugin, int type, int argc, char* argv[]);

class StateFolderTest : public PeriphTest {
 protected:
  void TearDown() override {
    kv_siminterface->clear_state_root();
    PeriphTest::TearDown();
  }
  static kv_list_c* root() { return kv_siminterface->state_root(); }
  static bool save(const std::string& dir) { return kv_siminterface->save_state_folder(dir.c_str()) == 1; }
  static bool restore(const std::string& dir) {
    kv_siminterface->get_param_string("general.restore_path")->set_text(dir.c_str());
    int ok = kv_siminterface->load_saved_hardware();
    kv_siminterface->get_param_string("general.restore_path")->set_text("none");
    return ok == 1;
  }
  static void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
};

// One list with a value of every kind, restored into changed fields.
TEST_F(StateFolderTest, EveryValueKindRoundTripsExactly) {
  static u32 hex32 = 0x1234;
  static s32 neg = -5;
  static u64 big = 0xFEDCBA9876543210ull;
  static u64 ticks = 0x123456789ull;  // a decimal count above 32 bits
  static u32 flag = 1;
  static u8 block[300];
  for (int i = 0; i < 300; i++) block[i] = u8(i * 7);
  kv_list_c* list = new kv_list_c(root(), "sample", "sample state");
  kv_shadow_num_c* h = new kv_shadow_num_c(list, "hex32", &hex32, 16);
  h->set_format("0x%08x");
  new kv_shadow_num_c(list, "neg", &neg);
  new kv_shadow_num_c(list, "big", &big, 16);
  new kv_shadow_num_c(list, "ticks", &ticks);
  new kv_shadow_flag_c(list, "flag", &flag);
  kv_list_c* inner = new kv_list_c(list, "inner");
  kv_string_param_c* text = new kv_string_param_c(inner, "text", "", "", "", 600);
  text->set_text("a text  with blanks");
  kv_string_param_c* empty = new kv_string_param_c(inner, "empty", "", "", "", 64);
  const char* choices[] = {"one", "two", "three", nullptr};
  kv_enum_param_c* e = new kv_enum_param_c(inner, "choice", "", "", choices, 2);
  new kv_data_param_c(inner, "block", block, sizeof(block));

  std::string dir = temp_dir("state");
  ASSERT_TRUE(save(dir));
  std::string file = read_file(dir + "/sample");
  EXPECT_NE(file.find("  hex32 = 0x00001234\n"), std::string::npos) << file;
  EXPECT_NE(file.find("  neg = -5\n"), std::string::npos);
  EXPECT_NE(file.find("  ticks = 4886718345\n"), std::string::npos) << file;
  EXPECT_NE(file.find("    text = a text  with blanks\n"), std::string::npos);
  EXPECT_NE(file.find("    empty = none\n"), std::string::npos);
  EXPECT_NE(file.find("    block = sample.inner.block\n"), std::string::npos);
  EXPECT_EQ(read_file(dir + "/sample.inner.block"), std::string(block, block + sizeof(block)));
  EXPECT_EQ(kv_siminterface->get_param_string("general.restore_path")->get_text(), std::string("none"));

  hex32 = 0;
  neg = 7;
  big = 1;
  ticks = 2;
  flag = 0;
  text->set_text("changed");
  empty->set_text("x");
  e->set_value(0);
  for (u8& b : block) b = 0;
  ASSERT_TRUE(restore(dir));
  EXPECT_EQ(hex32, 0x1234u);
  EXPECT_EQ(neg, -5);
  EXPECT_EQ(big, 0xFEDCBA9876543210ull);
  EXPECT_EQ(ticks, 0x123456789ull);
  EXPECT_EQ(flag, 1u);
  EXPECT_STREQ(text->get_text(), "a text  with blanks");
  EXPECT_STREQ(empty->get_text(), "");
  EXPECT_EQ(e->get_value(), 2);
  EXPECT_EQ(block[299], u8(299 * 7));
  // A second restore gives the same state.
  ASSERT_TRUE(restore(dir));
  EXPECT_STREQ(text->get_text(), "a text  with blanks");
}

// Every device built so far declares its state; saving, changing the guest-visible
// registers and restoring gives back files identical to the first save.
TEST_F(StateFolderTest, WholeBoardRoundTrip) {
  load_pic();
  ASSERT_EQ(cmos_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr), 0);
  ASSERT_EQ(dma_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr), 0);
  ASSERT_EQ(pit_plugin_load(nullptr, KV_PLUGIN_CORE, 0, nullptr), 0);
  for (const char* dev : {"unmapped", "biosdev", "speaker", "extfpuirq", "parallel", "serial", "gameport"})
    load_optional(dev);
  start_devices();
  declare_all_device_state();
  // A guest's programming, so the state is not all defaults.
  outb(0x70, 0x0E);
  outb(0x71, 0x5A);
  outb(0x3F8 + 3, 0x83);
  outb(0x3F8, 12);
  outb(0x3F8 + 3, 0x03);
  outb(0x3F8 + 7, 0xA5);
  outb(0x378, 0x42);
  outb(0x201, 0);

  std::string first = temp_dir("first");
  ASSERT_TRUE(save(first));
  for (const char* name : {"cmos", "pic", "serial", "parallel", "gameport", "logopts", "config"}) {
    struct stat st;
    EXPECT_EQ(stat((first + "/" + name).c_str(), &st), 0) << name;
  }
  outb(0x70, 0x0E);
  outb(0x71, 0x00);
  outb(0x3F8 + 7, 0x00);
  outb(0x3F8 + 3, 0x80);
  outb(0x3F8, 1);
  outb(0x3F8 + 3, 0x00);
  outb(0x378, 0x00);
  ASSERT_TRUE(restore(first));
  outb(0x3F8 + 3, 0x03);  // the LCR is as saved: DLAB clear
  EXPECT_EQ(inb(0x3F8 + 7), 0xA5);
  EXPECT_EQ(inb(0x378), 0x42);
  std::string second = temp_dir("second");
  ASSERT_TRUE(save(second));
  for (int i = 0; i < root()->get_size(); i++) {
    std::string name = root()->child_at(i)->get_name();
    EXPECT_EQ(read_file(first + "/" + name), read_file(second + "/" + name)) << name;
  }
}

// Damaged or hostile state files are refused whole: nothing of them is stored.
TEST_F(StateFolderTest, HostileFoldersChangeNothing) {
  static u8 block[16];
  static u32 value = 3;
  static u32 flags = 0;
  kv_list_c* list = new kv_list_c(root(), "dev");
  new kv_shadow_num_c(list, "value", &value);
  new kv_shadow_flag_c(list, "flag", &flags);
  new kv_data_param_c(list, "block", block, sizeof(block));
  kv_string_param_c* bytes = new kv_string_param_c(list, "bytes", "", "", "", 2);
  bytes->set_options(KV_STR_RAW_BYTES);
  std::string dir = temp_dir("hostile");
  ASSERT_TRUE(save(dir));
  std::string secret = dir + "/../secret";
  write_file(secret, "0123456789abcdef");
  struct Case {
    const char* what;
    std::string text;
    std::string message;
  } cases[] = {
      {"side file outside", "dev = {\n  value = 9\n  block = ../secret\n}\n", "refused"},
      {"absolute side file", "dev = {\n  value = 9\n  block = " + secret + "\n}\n", "refused"},
      {"value missing", "dev = {\n  value =\n}\n", "value missing"},
      {"bad number", "dev = {\n  value = 12z\n}\n", "bad number"},
      {"wider than the field", "dev = {\n  value = 0x100000003\n}\n",
       "0x100000003 is out of range for 'value'"},
      {"negative for unsigned", "dev = {\n  value = -3\n}\n", "out of range"},
      {"bad byte text", "dev = {\n  value = 9\n  bytes = 0g:00\n}\n", "bad byte text for 'bytes'"},
      {"short byte text", "dev = {\n  value = 9\n  bytes = 00\n}\n", "bad byte text for 'bytes'"},
      {"past 64 bits", "dev = {\n  value = 0x1ffffffffffffffff\n}\n", "bad number"},
      {"unknown name", "dev = {\n  value = 9\n  nothing = 1\n}\n", "cannot find param!"},
      {"unbalanced", "dev = {\n  value = 9\n}\n}\n", "unbalanced"},
      {"not closed", "dev = {\n  value = 9\n", "not closed"},
      {"other list", "pic = {\n}\n", "cannot find param!"},
      {"empty", "", "holds no state for 'dev'"},
      {"blank lines only", "\n  \n", "holds no state for 'dev'"},
      {"key given twice", "dev = {\n  value = 9\n  value = 4\n}\n", "'value' is given twice"},
      {"list given twice", "dev = {\n  value = 9\n}\ndev = {\n}\n", "'dev' is given twice"},
  };
  auto expect_refused = [&dir](const std::string& text, const std::string& message) {
    write_file(dir + "/dev", text);
    value = 3;
    for (u8& b : block) b = 0;
    take_log();
    EXPECT_FALSE(restore(dir));
    EXPECT_EQ(value, 3u);
    EXPECT_EQ(block[1], 0);
    EXPECT_EQ(flags, 0u);
    EXPECT_TRUE(logged(message.c_str())) << message;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_refused(c.text, c.message);
  }
  // A flag is true or false (or 1 or 0), never whatever its text begins with.
  for (const char* flag : {"12abc", "nan", "maybe", "-1", "2", "4294967296", "truex", "TRUE"}) {
    SCOPED_TRACE(flag);
    expect_refused(std::string("dev = {\n  value = 9\n  flag = ") + flag + "\n}\n",
                   std::string("'") + flag + "' for 'flag' is neither true nor false");
  }
  // A side file that cannot serve refuses the folder before anything is stored: missing,
  // shorter than its block, a FIFO (reading it would block) or a link out of the folder.
  const std::string side = dir + "/dev.block";
  const std::string good = read_file(side);
  struct SideCase {
    const char* what;
    void (*make)(const std::string& side, const std::string& secret);
    const char* message;
  } side_cases[] = {
      {"missing", [](const std::string&, const std::string&) {}, "no regular file of the folder"},
      {"short", [](const std::string& p, const std::string&) { write_file(p, "0123"); },
       "holds 4 bytes, but its block 'block' has 16"},
      {"long", [](const std::string& p, const std::string&) { write_file(p, std::string(17, 'x')); },
       "holds 17 bytes, but its block 'block' has 16"},
      {"FIFO", [](const std::string& p, const std::string&) { mkfifo(p.c_str(), 0600); },
       "no regular file of the folder"},
      {"link outside",
       [](const std::string& p, const std::string& s) { (void)!symlink(s.c_str(), p.c_str()); },
       "no regular file of the folder"},
  };
  for (const SideCase& c : side_cases) {
    SCOPED_TRACE(c.what);
    remove(side.c_str());
    c.make(side, secret);
    expect_refused("dev = {\n  value = 9\n  block = dev.block\n}\n", c.message);
  }
  remove(side.c_str());
  write_file(side, good);
  // The flag's own forms are taken.
  write_file(dir + "/dev", "dev = {\n  value = 9\n  flag = 1\n}\n");
  EXPECT_TRUE(restore(dir));
  EXPECT_EQ(flags, 1u);
  // A state file that is a FIFO is refused at once instead of blocking the start-up.
  remove((dir + "/dev").c_str());
  ASSERT_EQ(mkfifo((dir + "/dev").c_str(), 0600), 0);
  take_log();
  EXPECT_FALSE(restore(dir));
  EXPECT_TRUE(logged("error in file open"));
  // A state list whose file is missing fails the load.
  remove((dir + "/dev").c_str());
  EXPECT_FALSE(restore(dir));
}

TEST_F(StateFolderTest, FailedSaveResetsTheRestorePath) {
  new kv_list_c(root(), "empty");
  EXPECT_FALSE(save("/nonexistent-folder/below"));
  EXPECT_STREQ(kv_siminterface->get_param_string("general.restore_path")->get_text(), "none");
}

TEST_F(StateFolderTest, LogOptionsRoundTripAndBadLinesAreReported) {
  logfunctions mod;
  mod.set_log_name_and_tag("sample", "SMPL");
  mod.set_action(LOG_LEVEL_ERROR, ACT_FATAL);
  std::string dir = temp_dir("logopts");
  ASSERT_TRUE(save(dir));
  std::string text = read_file(dir + "/logopts");
  EXPECT_NE(text.find("SMPL: DEBUG=ignore, INFO=report, ERROR=fatal, PANIC=report\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("\n: "), std::string::npos);  // modules without a tag get no line
  mod.set_action(LOG_LEVEL_ERROR, ACT_REPORT);
  write_file(dir + "/logopts", text + "NOPE: DEBUG=report\nSMPL: DEB\nSMPL: INFO=loud\n");
  kv_siminterface->get_param_string("general.restore_path")->set_text(dir.c_str());
  take_log();
  EXPECT_EQ(kv_siminterface->restore_logopts(), 1);
  kv_siminterface->get_param_string("general.restore_path")->set_text("none");
  EXPECT_EQ(mod.action(LOG_LEVEL_ERROR), ACT_FATAL);
  EXPECT_EQ(mod.action(LOG_LEVEL_INFO), ACT_REPORT);
  std::string log = take_log();
  EXPECT_NE(log.find("bad log action 'DEB'"), std::string::npos);
  EXPECT_NE(log.find("bad log action 'INFO=loud'"), std::string::npos);
  // A module missing is known only once the reset has made every device's module.
  EXPECT_EQ(log.find("not found"), std::string::npos) << log;
  EXPECT_TRUE(restore(dir));
  log = take_log();
  EXPECT_NE(log.find("restore_logopts(): log module '[NOPE ]' not found"), std::string::npos) << log;
}

// The modules of devices that the machine's reset creates (those behind a USB
// controller) do not exist yet when the log options are restored: their lines wait for
// them, and each module of a tag gets its own line. What waits past the end of the
// restore is reported and reaches no module made later.
TEST_F(StateFolderTest, LogOptionsReachModulesMadeLaterInTheRestore) {
  logfunctions early;
  early.set_log_name_and_tag("late_a", "LATEA");
  early.set_action(LOG_LEVEL_DEBUG, ACT_REPORT);
  std::string dir = temp_dir("logopts-late");
  ASSERT_TRUE(save(dir));
  write_file(dir + "/logopts", read_file(dir + "/logopts") +
                                   "LATEA: DEBUG=report, ERROR=fatal\n"
                                   "LATEB: INFO=ignore\n"
                                   "LATEB: ERROR=ignore\n"
                                   "GONE: DEBUG=report\n");
  early.set_action(LOG_LEVEL_DEBUG, ACT_IGNORE);
  kv_siminterface->get_param_string("general.restore_path")->set_text(dir.c_str());
  take_log();
  ASSERT_EQ(kv_siminterface->restore_logopts(), 1);
  EXPECT_EQ(early.action(LOG_LEVEL_DEBUG), ACT_REPORT);  // its saved line, the first of its tag
  EXPECT_EQ(early.action(LOG_LEVEL_ERROR), ACT_REPORT);
  logfunctions second_a, first_b, second_b, third_b;
  second_a.set_log_name_and_tag("late_a", "LATEA");
  first_b.set_log_name_and_tag("late_b", "LATEB");
  second_b.set_log_name_and_tag("late_b", "LATEB");
  EXPECT_EQ(second_a.action(LOG_LEVEL_DEBUG), ACT_REPORT);
  EXPECT_EQ(second_a.action(LOG_LEVEL_ERROR), ACT_FATAL);
  EXPECT_EQ(first_b.action(LOG_LEVEL_INFO), ACT_IGNORE);
  EXPECT_EQ(first_b.action(LOG_LEVEL_ERROR), ACT_REPORT);  // a level the line leaves alone
  EXPECT_EQ(second_b.action(LOG_LEVEL_INFO), ACT_REPORT);
  EXPECT_EQ(second_b.action(LOG_LEVEL_ERROR), ACT_IGNORE);
  EXPECT_TRUE(restore(dir));
  std::string log = take_log();
  EXPECT_NE(log.find("restore_logopts(): log module '[GONE ]' not found"), std::string::npos) << log;
  for (const char* tag : {"LATEA", "LATEB"}) EXPECT_EQ(log.find(tag), std::string::npos) << log;
  logfunctions gone;
  gone.set_log_name_and_tag("gone", "GONE");
  EXPECT_EQ(gone.action(LOG_LEVEL_DEBUG), ACT_IGNORE);
  third_b.set_log_name_and_tag("late_b", "LATEB");
  EXPECT_EQ(third_b.action(LOG_LEVEL_INFO), ACT_REPORT);
}

// A folder's log options give a level only what the log directives accept: an info or
// debug message never ends the run, a panic is never silent. Before that held, a state
// whose logopts made CTRL's infos fatal ended the start-up in an endless recursion.
TEST_F(StateFolderTest, RestoredLogActionsKeepToWhatTheDirectivesAccept) {
  logfunctions mod;
  mod.set_log_name_and_tag("sample", "SMPL");
  std::string dir = temp_dir("logopts");
  write_file(dir + "/logopts", "SMPL: DEBUG=fatal, INFO=ask, ERROR=fatal, PANIC=ignore\n");
  kv_siminterface->get_param_string("general.restore_path")->set_text(dir.c_str());
  take_log();
  EXPECT_EQ(kv_siminterface->restore_logopts(), 1);
  kv_siminterface->get_param_string("general.restore_path")->set_text("none");
  EXPECT_EQ(mod.action(LOG_LEVEL_DEBUG), ACT_IGNORE);
  EXPECT_EQ(mod.action(LOG_LEVEL_INFO), ACT_REPORT);
  EXPECT_EQ(mod.action(LOG_LEVEL_ERROR), ACT_FATAL);
  EXPECT_EQ(mod.action(LOG_LEVEL_PANIC), ACT_REPORT);
  std::string log = take_log();
  for (const char* piece : {"'DEBUG=fatal'", "'INFO=ask'", "'PANIC=ignore'"})
    EXPECT_NE(log.find(std::string("log action ") + piece + " refused for '[SMPL ]'"), std::string::npos)
        << piece;
}

// A CPU's list: the fields that only the hooks reach (EFLAGS with its arithmetic flags, the
// selectors, booleans, vector quadwords) and plain ones of every group come back exactly;
// a selector is split again, the SSE gate follows the restored CR4, and a hostile divide
// factor is derived from its register.
TEST_F(StateFolderTest, CpuStateRoundTrips) {
  kv_processor_c* cpu = new kv_processor_c(0);
  cpu->isa_extension_mask = (u64(1) << KV_ISA_SSE) | (u64(1) << KV_ISA_XSAVE);
  cpu->cpu_extension_mask = 1u << KV_FEAT_XAPIC_EXT;
  cpu->build_state_tree();
  cpu->gen_reg[3] = kv_reg_t(0x1122334455667788ull);
  cpu->RIP() = 0x1234;
  cpu->store_eflags(0x202 | KV_EFLAGS_ARITH);
  kv_processor_c::split_selector(0x2B, &cpu->sregs[KV_SEG_REG_DS].selector);
  seg_descriptor_t& ds = cpu->sregs[KV_SEG_REG_DS].cache;
  ds.valid = 7;
  ds.p = ds.segment = ds.u.segment.granularity = ds.u.segment.d_b = true;
  ds.dpl = 3;
  ds.type = 3;
  ds.u.segment.base = 0x12345000;
  ds.u.segment.limit_scaled = 0xFFFFFFFF;
  cpu->XCR0 = 7;
  cpu->CR4 = KV_CR4_OSFXSR;
  cpu->mxcsr = 0x1FA0;
  for (unsigned b = 0; b < sizeof(kv_vec_reg_t); b++) cpu->vmm[5].bytes[b] = u8(0xA0 + b);
  cpu->x87.st[3] = {0xC90FDAA22168C235ull, 0x4000};
  cpu->x87.tos = 5;
  cpu->x87.cwd = 0x0F7F;
  cpu->lapic.isr[0x41] = cpu->lapic.irr[0x80] = cpu->lapic.ier[0x20] = 1;
  cpu->lapic.timer_divconf = 0xB;  // divide by 1
  cpu->lapic.timer_divide_factor = 1;
  cpu->lapic.lvt[KV_LVT_PERFMON] = 0x10045;
  cpu->msr.pat = 0x0001020304050607ull;
  cpu->msr.mtrrfix4k[7] = 0x0606060606060606ull;
  cpu->TLB[5].ppf = 0x7000;

  std::string dir = temp_dir("cpu");
  ASSERT_TRUE(save(dir));
  std::string file = read_file(dir + "/cpu0");
  EXPECT_NE(file.find("  EFLAGS = 0xad7\n"), std::string::npos) << file;
  EXPECT_NE(file.find("    selector = 0x2b\n"), std::string::npos);
  EXPECT_NE(file.find("    granularity = true\n"), std::string::npos);
  EXPECT_NE(file.find("  CR4 = 0x00000200\n"), std::string::npos);
  EXPECT_NE(file.find("  XCR0 = 0x00000007\n"), std::string::npos);
  EXPECT_NE(file.find("    mtrrfix4k_f8000 = 0x606060606060606\n"), std::string::npos);
  std::string hostile = file;
  const size_t at = hostile.find("timer_divide_factor = 1\n");
  ASSERT_NE(at, std::string::npos);
  hostile.replace(at, 25, "timer_divide_factor = 0\n");
  write_file(dir + "/cpu0", hostile);

  const u32 flags = cpu->fold_eflags();
  const kv_vec_reg_t v5 = cpu->vmm[5];
  cpu->gen_reg[3] = 0;
  cpu->RIP() = 0;
  cpu->store_eflags(0x2);
  cpu->sregs[KV_SEG_REG_DS] = {};
  cpu->XCR0 = 1;
  cpu->CR4 = 0;
  cpu->sse_gate_open = 0;
  cpu->mxcsr = 0;
  cpu->vmm[5] = {};
  cpu->x87.st[3] = {};
  cpu->x87.tos = 0;
  cpu->x87.cwd = 0x40;
  cpu->lapic.isr[0x41] = cpu->lapic.irr[0x80] = cpu->lapic.ier[0x20] = 0;
  cpu->lapic.timer_divconf = 0;
  cpu->lapic.timer_divide_factor = 7;
  cpu->msr.pat = 0;
  cpu->TLB[5].ppf = 0;
  ASSERT_TRUE(restore(dir));
  EXPECT_EQ(u64(cpu->gen_reg[3]), u64(kv_reg_t(0x1122334455667788ull)));
  EXPECT_EQ(u64(cpu->RIP()), 0x1234u);
  EXPECT_EQ(cpu->fold_eflags(), flags);
  const seg_register_t& r = cpu->sregs[KV_SEG_REG_DS];
  EXPECT_EQ(r.selector.value, 0x2B);
  EXPECT_EQ(r.selector.index, 5);
  EXPECT_EQ(r.selector.rpl, 3);
  EXPECT_TRUE(r.cache.p && r.cache.segment && r.cache.u.segment.granularity && r.cache.u.segment.d_b);
  EXPECT_FALSE(r.cache.u.segment.avl);
  EXPECT_EQ(r.cache.dpl, 3);
  EXPECT_EQ(r.cache.u.segment.base, 0x12345000u);
  EXPECT_EQ(r.cache.u.segment.limit_scaled, 0xFFFFFFFFu);
  EXPECT_EQ(cpu->XCR0, 7u);
  EXPECT_EQ(cpu->CR4, u32(KV_CR4_OSFXSR));
  EXPECT_EQ(cpu->sse_gate_open, 1u);  // SSE runs again without a CR4 write
  EXPECT_EQ(cpu->mxcsr, 0x1FA0u);
  EXPECT_EQ(std::memcmp(cpu->vmm[5].bytes, v5.bytes, sizeof v5.bytes), 0);
  EXPECT_EQ(cpu->x87.st[3].fraction, 0xC90FDAA22168C235ull);
  EXPECT_EQ(cpu->x87.st[3].exp, 0x4000);
  EXPECT_EQ(cpu->x87.tos, 5);
  EXPECT_EQ(cpu->x87.cwd, 0x0F7F);
  EXPECT_EQ(cpu->lapic.isr[0x41] + cpu->lapic.irr[0x80] + cpu->lapic.ier[0x20], 3);
  EXPECT_EQ(cpu->lapic.timer_divconf, 0xBu);
  EXPECT_EQ(cpu->lapic.timer_divide_factor, 1u);  // not the 0 of the file
  EXPECT_EQ(cpu->lapic.lvt[KV_LVT_PERFMON], 0x10045u);
  EXPECT_EQ(cpu->msr.pat, 0x0001020304050607ull);
  EXPECT_EQ(cpu->TLB[5].ppf, 0x7000u);
  kv_siminterface->clear_state_root();
  delete cpu;
}
