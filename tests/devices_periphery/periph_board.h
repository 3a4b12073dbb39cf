// The bare board of the ISA periphery tests, with the configuration services and the
// interrupt controllers; the devices of the test are loaded by name from the plugin
// table.
#pragma once

#include <string>

#include "bare_board.h"
#include "framework/types.h"

class PeriphTest : public BareBoardFixture {
 protected:
  static void SetUpTestSuite();

  // Loads the interrupt controllers, programmed as a BIOS does with every line open
  // once the devices start.
  static void load_pic();
  // Loads an optional device through the plugin table by name.
  static void load_optional(const char* name);
  // init of every loaded device, then a hardware reset, then the PIC's programming.
  static void start_devices();

  // The interrupt controllers' input pin of an ISA line.
  static bool irq_level(unsigned line);
  // A fresh empty folder below the test program's scratch folder.
  static std::string temp_dir(const char* name);
  static std::string read_file(const std::string& path);
};
