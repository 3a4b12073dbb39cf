// The 16550A model: registers after init, baud rates, the interrupt identification
// priorities, FIFO trigger levels, loopback, configuration keywords, the host
// connections and the serial mouse.
#include "devices/ports/serial.h"

#include <unistd.h>

#include <string>
#include <thread>

#include "devices/bus/device_registry.h"
#include "framework/param.h"
#include "framework/siminterface.h"
#include "host/host_socket.h"
#include "periph_board.h"

class SerialTest : public PeriphTest {
 protected:
  static constexpr u16 kCom1 = 0x3F8;
  static kv_serial_c* start(int mode = KV_SER_MODE_NULL, const std::string& dev = "") {
    load_pic();
    load_optional("serial");
    set_param("ports.serial.1.enabled", 1);
    set_param("ports.serial.1.mode", mode);
    set_text("ports.serial.1.dev", dev.c_str());
    start_devices();
    take_log();
    return serial_model();
  }
  static void set_divisor(u16 divisor, u8 lcr = 0x03) {
    outb(kCom1 + 3, 0x80 | lcr);
    outb(kCom1 + 0, u8(divisor));
    outb(kCom1 + 1, u8(divisor >> 8));
    outb(kCom1 + 3, lcr);
  }
  static u8 iir() { return inb(kCom1 + 2); }
};

TEST_F(SerialTest, RegistersAfterInit) {
  kv_serial_c* dev = start();
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(inb(kCom1 + 5), 0x60);
  EXPECT_EQ(iir(), 0x01);
  EXPECT_EQ(inb(kCom1 + 6), 0x30);
  outb(kCom1 + 3, 0x80);
  EXPECT_EQ(inb(kCom1 + 0), 1);
  EXPECT_EQ(inb(kCom1 + 1), 0);
  EXPECT_EQ(dev->s[0].baudrate, 115200);
  // COM2 is not enabled: its ports stay unclaimed.
  EXPECT_EQ(inb(0x2F8 + 5), 0xFF);
}

TEST_F(SerialTest, BaudRatesAndCharacterTime) {
  kv_serial_c* dev = start();
  struct Case {
    u16 divisor;
    s32 baud;
  } cases[] = {{12, 9600}, {7, 16457}, {1, 115200}, {0x0180, 300}, {0xFFFF, 1}};
  for (const Case& c : cases) {
    set_divisor(c.divisor);
    EXPECT_EQ(dev->s[0].baudrate, c.baud) << c.divisor;
  }
  set_divisor(12);
  EXPECT_EQ(dev->char_time_usec(0), 833u);  // 8 data bits at 9600
  // A zero divisor keeps the previous rate.
  outb(kCom1 + 3, 0x80);
  outb(kCom1 + 1, 0);
  outb(kCom1 + 0, 0);
  EXPECT_EQ(dev->s[0].baudrate, 9600);
}

TEST_F(SerialTest, SlowestRateStillPollsWithoutDividingByZero) {
  kv_serial_c* dev = start();
  set_divisor(0xFFFF, 0x00);  // 1 baud, 5 data bits: under one character a second
  EXPECT_EQ(dev->s[0].baudrate, 1);
  run_usec(20000000);
  EXPECT_EQ(dev->s[0].rx_pollstate, 1);
}

TEST_F(SerialTest, ThrWriteRaisesAtOnceAndIirReadLowers) {
  start();
  outb(kCom1 + 4, 0x08);      // OUT2
  outb(kCom1 + 1, 0x02);      // THR empty interrupt
  EXPECT_TRUE(irq_level(4));  // enabling with the THR empty raises at once
  EXPECT_EQ(iir(), 0x02);
  EXPECT_FALSE(irq_level(4));
  outb(kCom1, 'A');
  EXPECT_TRUE(irq_level(4));
  EXPECT_EQ(iir(), 0x02);
  EXPECT_FALSE(irq_level(4));
  EXPECT_EQ(iir(), 0x01);
}

// Several sources active at once come out of the identification register highest
// priority first; each read of its own status register retires it.
TEST_F(SerialTest, InterruptIdentificationPriorities) {
  kv_serial_c* dev = start();
  set_divisor(1);
  outb(kCom1 + 1, 0x0F);
  outb(kCom1 + 4, 0x18);  // loopback, OUT2
  iir();                  // retire the THR-empty interrupt of enabling
  outb(kCom1 + 4, 0x1A);  // RTS: CTS follows, a modem-status change
  EXPECT_TRUE(irq_level(4));
  EXPECT_EQ(dev->s[0].cts, 1u);
  EXPECT_EQ(dev->s[0].delta_cts, 1u);
  outb(kCom1, 'x');                  // into the shift register at once: THR empty again
  run_usec(dev->char_time_usec(0));  // looped back: received data
  outb(kCom1 + 3, 0x43);             // break in loopback: line status (and a zero byte, an overrun)
  struct Step {
    u16 read_port;  // a status register to read after the identification, 0 for none
    u8 expect;
  } steps[] = {
      {kCom1 + 5, 0x06},  // line status, retired by reading the LSR
      {kCom1 + 0, 0x04},  // received data, retired by reading the RBR
      {0, 0x00},          // the THR-empty interrupt was retired by the read above
      {kCom1 + 6, 0x00},  // modem status, retired by reading the MSR
      {0, 0x01},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(iir(), s.expect);
    if (s.read_port) inb(s.read_port);
  }
  EXPECT_FALSE(irq_level(4));
}

TEST_F(SerialTest, FifoTriggerLevelsAndTimeout) {
  kv_serial_c* dev = start();
  for (u8 code = 0; code < 4; code++) {
    static const int kLevel[4] = {1, 4, 8, 14};
    SCOPED_TRACE(int(code));
    outb(kCom1 + 3, 0x03);                    // 8 data bits
    outb(kCom1 + 2, u8(0x07 | (code << 6)));  // FIFOs on and cleared, trigger code
    outb(kCom1 + 1, 0x01);
    outb(kCom1 + 4, 0x18);
    u32 ct = dev->char_time_usec(0);
    for (int i = 0; i < kLevel[code]; i++) outb(kCom1, u8('a' + i));
    // All but the last received: the trigger is not reached yet.
    run_usec(u64(ct) * (kLevel[code] - 1) + ct / 2);
    EXPECT_EQ(iir(), 0xC1);
    run_usec(ct);
    EXPECT_EQ(iir(), 0xC4);
    EXPECT_TRUE(irq_level(4));
    // Reading all but one keeps the interrupt; the last empties the FIFO.
    for (int i = 0; i < kLevel[code] - 1; i++) inb(kCom1);
    EXPECT_EQ(iir(), 0xC4);
    EXPECT_EQ(inb(kCom1), u8('a' + kLevel[code] - 1));
    EXPECT_EQ(iir(), 0xC1);
    EXPECT_FALSE(irq_level(4));
  }
  // Fewer bytes than the trigger end in the timeout interrupt after 16 character times.
  outb(kCom1 + 2, 0x47);  // trigger 4
  outb(kCom1, 'z');
  u32 ct = dev->char_time_usec(0);
  run_usec(ct + ct / 2);
  EXPECT_EQ(iir(), 0xC1);
  run_usec(16 * ct);
  EXPECT_EQ(iir(), 0xCC);
  EXPECT_EQ(inb(kCom1), 'z');
  EXPECT_EQ(iir(), 0xC1);
}

TEST_F(SerialTest, TransmitFifoOverflowDropsTheByte) {
  kv_serial_c* dev = start();
  outb(kCom1 + 2, 0x07);
  outb(kCom1, 0);  // straight into the shift register
  for (int i = 0; i < 16; i++) outb(kCom1, u8(i));
  EXPECT_EQ(dev->s[0].tx_fifo_end, 16);
  EXPECT_FALSE(logged("transmit FIFO overflow"));
  outb(kCom1, 0xEE);
  EXPECT_TRUE(logged("com1: transmit FIFO overflow"));
  EXPECT_EQ(dev->s[0].tx_fifo_end, 16);
}

TEST_F(SerialTest, ConfigurationKeywords) {
  start();
  struct Case {
    const char* keyword;
    const char* message;
  } cases[] = {
      {"com0", "ctx: comX directive malformed."},
      {"com5", "ctx: comX port number out of range."},
      {"comx1", "ctx: unknown directive 'comx1'"},
  };
  for (const Case& c : cases) {
    char kw[16], param[] = "enabled=1";
    snprintf(kw, sizeof(kw), "%s", c.keyword);
    char* params[] = {kw, param};
    parse_com_option("ctx", 2, params);
    EXPECT_TRUE(logged(c.message)) << c.keyword;
  }
  // A parameter the port does not have refuses the line, naming what it has.
  char kw[] = "com2", on[] = "enabled=1", good[] = "mode=file", bad[] = "speed=9600";
  char* params[] = {kw, on, good, bad};
  EXPECT_EQ(parse_com_option("ctx", 4, params), -1);
  EXPECT_TRUE(logged("ctx: com2: unknown parameter 'speed'; the parameters are: enabled, mode, dev"));
  EXPECT_EQ(kv_siminterface->get_param_enum("ports.serial.2.mode")->get_value(), KV_SER_MODE_FILE);
  set_param("ports.serial.2.mode", 0);
  set_param("ports.serial.2.enabled", 0);
}

TEST_F(SerialTest, NoEnabledPortTurnsThePluginOff) {
  load_pic();
  load_optional("serial");
  set_param("ports.serial.1.enabled", 0);
  start_devices();
  EXPECT_TRUE(logged("serial ports disabled"));
  EXPECT_EQ(kv_siminterface->get_param_bool("general.plugin_ctrl.serial")->get_value(), 0);
  EXPECT_EQ(inb(kCom1 + 5), 0xFF);
  set_param("general.plugin_ctrl.serial", 1);
}

TEST_F(SerialTest, SerialMouseIdentifiesAndSendsPackets) {
  struct Case {
    int type;
    std::vector<u8> id;
  } cases[] = {{3, {0x4D}}, {4, {0x4D, 0x5A, 0x40, 0, 0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    set_param("keyboard_mouse.mouse.type", c.type);
    kv_serial_c* dev = start(KV_SER_MODE_MOUSE);
    outb(kCom1 + 3, 0x02);  // 7 data bits
    outb(kCom1 + 4, 0x01);  // DTR alone
    outb(kCom1 + 4, 0x03);  // DTR and RTS: the mouse answers
    EXPECT_EQ(dev->mouse_internal_buffer.num_elements, int(c.id.size()));
    for (size_t i = 0; i < c.id.size(); i++) EXPECT_EQ(dev->mouse_internal_buffer.buffer[i], c.id[i]);
    TearDown();
    SetUp();
  }
  set_param("keyboard_mouse.mouse.type", 3);
  kv_serial_c* dev = start(KV_SER_MODE_MOUSE);
  // Without DTR and RTS both set the movement is dropped.
  device_registry.deliver_mouse_motion(10, -4, 0, 1, false);
  kv_serial_c::serial_mouse_motion(dev, 10, -4, 0, 1, false);
  EXPECT_EQ(dev->mouse_internal_buffer.num_elements, 0);
  outb(kCom1 + 3, 0x02);
  outb(kCom1 + 4, 0x0B);  // DTR, RTS, OUT2
  kv_serial_c::serial_mouse_motion(dev, 10, -4, 0, 1, false);
  ASSERT_EQ(dev->mouse_internal_buffer.num_elements, 3);
  EXPECT_EQ(dev->mouse_internal_buffer.buffer[0], 0x60);
  EXPECT_EQ(dev->mouse_internal_buffer.buffer[1], 0x05);
  EXPECT_EQ(dev->mouse_internal_buffer.buffer[2], 0x02);
  // The receive poll delivers the queue one byte per character time.
  set_divisor(1, 0x02);
  outb(kCom1 + 1, 0x01);
  run_usec(2000);
  EXPECT_EQ(inb(kCom1 + 5) & 1, 1);
  EXPECT_EQ(inb(kCom1), 0x60);
  // +300 is halved and clamped to 127 per packet; the rest waits in the accumulator.
  kv_serial_c::serial_mouse_motion(dev, 300, 0, 0, 0, false);
  EXPECT_EQ(dev->mouse_delayed_dx, 0);
  set_param("keyboard_mouse.mouse.type", 1);
}

// A pipe-server port waits at start-up for its client; then bytes flow both ways.
TEST_F(SerialTest, PipeServerWaitsForItsClientAndCarriesBytesBothWays) {
  std::string path = temp_dir("pipe") + "/com1.sock";
  int client = -1;
  std::thread peer([&] {
    for (int i = 0; i < 500 && client < 0; i++) {
      client = host_local_connect(path.c_str());
      if (client < 0) usleep(10000);
    }
    if (client >= 0) host_socket_send_byte(client, 'Z');
  });
  kv_serial_c* dev = start(KV_SER_MODE_PIPE_SERVER, path);
  peer.join();
  ASSERT_GE(client, 0);
  EXPECT_GE(dev->s[0].host_pipe, 0);
  set_divisor(1);
  outb(kCom1, 'Q');
  run_usec(1000);
  u8 got = 0;
  for (int i = 0; i < 100 && !host_socket_poll_byte(client, &got); i++) usleep(1000);
  EXPECT_EQ(got, 'Q');
  run_usec(200000);
  EXPECT_EQ(inb(kCom1 + 5) & 1, 1);
  EXPECT_EQ(inb(kCom1), 'Z');
  host_socket_close(client);
}

// A socket-server port on loopback waits at start-up for its client; then bytes flow
// both ways.
TEST_F(SerialTest, SocketServerWaitsForItsClientAndCarriesBytesBothWays) {
  u16 tcp_port = u16(20000 + getpid() % 20000);
  std::string dev = "localhost:" + std::to_string(tcp_port);
  int client = -1;
  std::thread peer([&] {
    u32 addr;
    char ip[32];
    if (!host_resolve_ipv4("localhost", &addr, ip, sizeof(ip))) return;
    for (int i = 0; i < 500 && client < 0; i++) {
      client = host_tcp_connect(addr, tcp_port);
      if (client < 0) usleep(10000);
    }
    if (client >= 0) host_socket_send_byte(client, 'S');
  });
  log_debug_too(false);
  kv_serial_c* dev_obj = start(KV_SER_MODE_SOCKET_SERVER, dev);
  peer.join();
  ASSERT_GE(client, 0);
  ASSERT_GE(dev_obj->s[0].host_socket, 0);
  set_divisor(1);
  outb(kCom1, 'T');
  run_usec(1000);
  u8 got = 0;
  for (int i = 0; i < 100 && !host_socket_poll_byte(client, &got); i++) usleep(1000);
  EXPECT_EQ(got, 'T');
  run_usec(200000);
  EXPECT_EQ(inb(kCom1 + 5) & 1, 1);
  EXPECT_EQ(inb(kCom1), 'S');
  host_socket_close(client);
}

TEST_F(SerialTest, SocketServerLogsItsWait) {
  // The message is written before the wait; a client that never comes would block, so
  // the wait is ended by one that connects at once.
  u16 tcp_port = u16(20001 + getpid() % 20000);
  std::thread peer([&] {
    u32 addr;
    char ip[32];
    host_resolve_ipv4("127.0.0.1", &addr, ip, sizeof(ip));
    int fd = -1;
    for (int i = 0; i < 500 && fd < 0; i++) {
      fd = host_tcp_connect(addr, tcp_port);
      if (fd < 0) usleep(10000);
    }
    host_socket_close(fd);
  });
  load_pic();
  load_optional("serial");
  set_param("ports.serial.1.enabled", 1);
  set_param("ports.serial.1.mode", KV_SER_MODE_SOCKET_SERVER);
  set_text("ports.serial.1.dev", ("localhost:" + std::to_string(tcp_port)).c_str());
  start_devices();
  peer.join();
  EXPECT_TRUE(
      logged("com1: waiting for client to connect (host:localhost, port:" + std::to_string(tcp_port) + ")"));
}
