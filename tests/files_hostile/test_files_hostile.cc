// The MSR file and the OS loader's files when they name no regular file: a FIFO would
// block the start-up for good, so each is refused at once with a message. The loader's
// test comes last: it leaves the log on a file of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bare_board.h"
#include "cpu/cpu.h"
#include "cpu/msr.h"
#include "framework/logio.h"
#include "framework/param.h"
#include "framework/siminterface.h"
#include "machine/os_loader.h"
#include "memory/guest_memory.h"
#include "temp_dir.h"

namespace {

class HostileFilesTest : public BareBoardTest {
 protected:
  static void SetUpTestSuite() {
    kv_test::start_bare_board();
    kv_test::set_log_actions(ACT_IGNORE);
    if (!kv_cpu_count) {
      kv_cpu_count = 1;
      kv_cpu_table[0] = new kv_processor_c(0);
      kv_cpu_table[0]->init_FetchDecodeTables();
    }
    dir_ = kv_test::make_temp_dir("hostile-files");
    ASSERT_FALSE(dir_.empty());
    fifo_ = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
  }
  static void TearDownTestSuite() { kv_test::remove_tree(dir_); }
  // Runs the OS loader with the given files and answers its log; `quitted` tells whether
  // it ended the run by quit_sim. The log goes to a file of its own, as quit_sim closes
  // the log file.
  static std::string run_loader(const char* which, const std::string& image, const std::string& iolog,
                                bool* quitted) {
    set_choice("boot_params.load32bitos.which", which);
    set_text("boot_params.load32bitos.path", image.c_str());
    set_text("boot_params.load32bitos.initrd", "");
    set_text("boot_params.load32bitos.iolog", iolog.c_str());
    std::string path = dir_ + "/loader.log";
    kv_log_sink()->attach_log_stream(fopen(path.c_str(), "w"));
    jmp_buf quit;
    *quitted = setjmp(quit) != 0;
    if (!*quitted) {
      kv_siminterface->set_quit_jump_buffer(&quit);
      load_32bit_os_image();
      kv_log_sink()->close_log_file();
    }
    kv_siminterface->set_quit_jump_buffer(nullptr);
    std::string text;
    if (FILE* f = fopen(path.c_str(), "r")) {
      for (int c; (c = fgetc(f)) != EOF;) text.push_back(char(c));
      fclose(f);
    }
    remove(path.c_str());
    return text;
  }
  static std::string dir_, fifo_;
};

std::string HostileFilesTest::dir_, HostileFilesTest::fifo_;

TEST_F(HostileFilesTest, MsrFileThatIsAFifoIsRefused) {
  take_log();
  EXPECT_EQ(load_msr_definitions(kv_cpu_table[0], fifo_.c_str()), -1);
  EXPECT_TRUE(logged("the MSR definition file '" + fifo_ + "' is not a regular file"));
  EXPECT_EQ(load_msr_definitions(kv_cpu_table[0], dir_.c_str()), -1);
}

TEST_F(HostileFilesTest, OsLoaderRefusesFifosAndFolders) {
  std::string kernel = dir_ + "/kernel.bin";
  FILE* f = fopen(kernel.c_str(), "wb");
  fputs("\xEB\xFE", f);
  fclose(f);
  // A replay file that is a FIFO is skipped with its message; the kernel still loads.
  bool quitted;
  std::string log = run_loader("nullkernel", kernel, fifo_, &quitted);
  EXPECT_FALSE(quitted);
  EXPECT_TRUE(contains(log, "could not open IO init file.")) << log;
  EXPECT_TRUE(contains(log, "load_kernel_image: '" + kernel + "', size=2 read into memory at 00100000"));
  for (const std::string& image : {fifo_, dir_}) {
    SCOPED_TRACE(image);
    log = run_loader("linux", image, "", &quitted);
    EXPECT_TRUE(quitted);
    EXPECT_TRUE(contains(log, "load_kernel_image: couldn't open image file '" + image + "'.")) << log;
  }
  remove(kernel.c_str());
}

}  // namespace
