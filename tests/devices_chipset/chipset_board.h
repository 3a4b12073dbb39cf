// The bare board of the chipset tests, with one stand-in CPU that records INTR and the
// asynchronous events the devices raise, and the chipset's own devices loaded through
// their plugin load functions.
#pragma once

#include "bare_board.h"
#include "framework/types.h"

class kv_pic_c;
class kv_pit_c;
class kv_cmos_c;
class kv_dma_c;

struct StandInCpu {
  bool intr = false;
  unsigned async_events = 0;
};
extern StandInCpu g_cpu;

class BoardTest : public BareBoardFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  kv_pic_c* load_pic();
  kv_pit_c* load_pit();
  kv_cmos_c* load_cmos();
  kv_dma_c* load_dma();
};

using kv_test::program_pics;
