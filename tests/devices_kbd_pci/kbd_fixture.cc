#include "kbd_fixture.h"
#include "gui/host_gui.h"

#include <cstdio>

void KeyboardTest::SetUp() {
  BoardTest::SetUp();
  kv_gui = &gui;
}

void KeyboardTest::TearDown() {
  BoardTest::TearDown();
  kv_gui = nullptr;
}

std::vector<u8> KeyboardTest::drain() {
  std::vector<u8> out;
  for (int idle = 0; idle < 8 && out.size() < 200;) {
    if (status() & 0x01) {
      out.push_back(u8(inp(0x60)));
      idle = 0;
    } else {
      tick();
      idle++;
    }
  }
  return out;
}

std::string hex(const Bytes& b) {
  std::string s;
  char t[4];
  for (u8 v : b) {
    snprintf(t, sizeof(t), "%s%02X", s.empty() ? "" : " ", v);
    s += t;
  }
  return s;
}
