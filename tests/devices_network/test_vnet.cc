// The virtual network as the guest sees it through the NE2000: ARP, ICMP echo, DHCP,
// and the null mover's logs.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "framework/param.h"
#include "framework/siminterface.h"
#include "ne2k_driver.h"
#include "net_frames.h"

using namespace net_frames;

namespace {
// Sends raw Ethernet frames through the card's ports and checks what the virtual host puts back
// into the receive ring, or what the null mover writes to its log files. The fixture's builders
// make ARP, ICMP and DHCP frames, and exchange() transmits one, lets simulated time pass and
// drains the ring. Answers are checked by byte offset: the IP header starts at 14, the UDP or ICMP
// header at 34 and UDP data at 42. The later tests also pass answers to tshark and carry one
// across a saved and restored state.
const u8 kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
}

// Starts each test with an open card on the "vnet" mover and a fresh temporary folder for TFTP.
// The virtual host keeps what it learns between exchanges, which is why echo and TFTP tests begin
// with an ARP request.
class VnetTest : public Ne2kTest {
 protected:
  void SetUp() override {
    Ne2kTest::SetUp();
    memcpy(host_mac, kMac, 6);
    // The virtual host's address is the card's with the two lowest bits of the last byte flipped:
    // 0x56 becomes 0x55.
    host_mac[5] ^= 3;
    start_card("vnet", temp_dir("tftp"));
    open_card(0x04);
    // Drops the start-up messages, so that later log checks see only what the test caused.
    take_log();
  }
  // Sends a frame, lets the virtual host answer, and answers what reached the ring.
  std::vector<std::vector<u8>> exchange(const std::vector<u8>& frame) {
    transmit(frame);
    // The answer arrives only as simulated time passes; without this run the ring would still be
    // empty.
    run_usec(5000);
    std::vector<std::vector<u8>> got;
    // Empties the ring, so the next exchange() does not count answers from this one.
    for (std::vector<u8> f = receive(); !f.empty(); f = receive()) got.push_back(f);
    return got;
  }
  std::vector<u8> arp_request(const u8* target_ip) {
    std::vector<u8> f = ethernet(kBroadcast, kMac, 0x0806);
    // Ethernet, IPv4, address lengths 6 and 4, then opcode 1 for a request.
    std::vector<u8> arp = {0, 1, 8, 0, 6, 4, 0, 1};
    arp.insert(arp.end(), kMac, kMac + 6);
    arp.insert(arp.end(), kGuestIp, kGuestIp + 4);
    // The target's hardware address is what the request asks for, so it goes out as zeros.
    arp.insert(arp.end(), 6, 0);
    arp.insert(arp.end(), target_ip, target_ip + 4);
    f.insert(f.end(), arp.begin(), arp.end());
    // 14 + 28 = 42 bytes, padded to the shortest Ethernet frame without its checksum.
    f.resize(60);
    return f;
  }
  std::vector<u8> echo_request(unsigned data_bytes) {
    std::vector<u8> icmp(8 + data_bytes);
    icmp[0] = 8;
    put16(icmp, 4, 0x1234);
    put16(icmp, 6, 1);
    for (unsigned i = 0; i < data_bytes; i++) icmp[8 + i] = u8(i);
    // Must come last: the sum covers the whole message, with the checksum field itself still zero.
    put16(icmp, 2, ~ones_complement_sum16(icmp.data(), unsigned(icmp.size())) & 0xFFFF);
    return ipv4(host_mac, kMac, kGuestIp, kHostIp, 1, icmp);
  }
  // A DHCP message of the card with the options given (the end option is added).
  std::vector<u8> dhcp(const std::vector<u8>& options, const u8* ciaddr = nullptr) {
    // 236 bytes of fixed BOOTP fields and the four-byte magic cookie; the options follow at 240.
    std::vector<u8> m(240);
    m[0] = 1;
    m[1] = 1;
    m[2] = 6;
    m[4] = 0xDE;
    m[5] = 0xAD;
    if (ciaddr) memcpy(m.data() + 12, ciaddr, 4);
    memcpy(m.data() + 28, kMac, 6);
    const u8 cookie[4] = {99, 130, 83, 99};
    memcpy(m.data() + 236, cookie, 4);
    m.insert(m.end(), options.begin(), options.end());
    m.push_back(255);
    const u8 zero[4] = {0, 0, 0, 0};
    // The source address is zero because the client has none yet. The last four bytes of
    // kBroadcast serve as the IP address 255.255.255.255.
    return ipv4(kBroadcast, kMac, zero, kBroadcast + 2, 17, udp(68, 67, m));
  }
  // The option codes of a DHCP answer in order, with the lease time seen.
  static std::vector<unsigned> option_codes(const std::vector<u8>& f, u32* lease) {
    std::vector<unsigned> codes;
    // Ethernet, IP and UDP headers take 14 + 20 + 8 = 42 bytes, the fixed DHCP part and its cookie
    // 240.
    size_t at = 42 + 240;
    while (at < f.size() && f[at] != 255) {
      // An answer without option 51 leaves *lease untouched, so callers set it to 0 first.
      if (f[at] == 51) *lease = u32(f[at + 2] << 24 | f[at + 3] << 16 | f[at + 4] << 8 | f[at + 5]);
      codes.push_back(f[at]);
      // An option is a code, a length and that many data bytes: the lease option, with length 4,
      // moves on by 6.
      at += 2 + f[at + 1];
    }
    codes.push_back(255);
    return codes;
  }
  u8 host_mac[6];
};

TEST_F(VnetTest, ArpIsAnsweredForTheHostOnly) {
  auto got = exchange(arp_request(kHostIp));
  ASSERT_EQ(got.size(), 1u);
  const std::vector<u8>& r = got[0];
  EXPECT_EQ(r.size(), 60u);
  EXPECT_EQ(std::vector<u8>(r.begin(), r.begin() + 6), std::vector<u8>(kMac, kMac + 6));
  EXPECT_EQ(get16(r, 12), 0x0806u);
  // The ARP body starts at 14: opcode at 20, sender's hardware address at 22, sender's IP at 28
  // and target's IP at 38.
  EXPECT_EQ(get16(r, 20), 2u);  // reply
  EXPECT_EQ(std::vector<u8>(r.begin() + 22, r.begin() + 28), std::vector<u8>(host_mac, host_mac + 6));
  EXPECT_EQ(std::vector<u8>(r.begin() + 28, r.begin() + 32), std::vector<u8>(kHostIp, kHostIp + 4));
  EXPECT_EQ(std::vector<u8>(r.begin() + 38, r.begin() + 42), std::vector<u8>(kGuestIp, kGuestIp + 4));
  const u8 other[4] = {192, 168, 10, 5};
  // Another address in the same network gets silence: the virtual host does not answer on behalf
  // of others.
  EXPECT_TRUE(exchange(arp_request(other)).empty());
}

TEST_F(VnetTest, EchoIsAnsweredUpToItsSizeLimit) {
  exchange(arp_request(kHostIp));  // the host learns the guest's address
  auto got = exchange(echo_request(56));
  ASSERT_EQ(got.size(), 1u);
  std::string why;
  EXPECT_TRUE(checksums_ok(got[0], &why)) << why;
  EXPECT_EQ(got[0][34], 0);  // echo reply
  EXPECT_EQ(get16(got[0], 38), 0x1234u);
  EXPECT_EQ(std::vector<u8>(got[0].begin() + 30, got[0].begin() + 34),
            std::vector<u8>(kGuestIp, kGuestIp + 4));
  take_log();
  log_debug_too(true);
  // 56 data bytes were answered above; 100 are refused, with the reason in the log.
  EXPECT_TRUE(exchange(echo_request(100)).empty());
  EXPECT_TRUE(logged("icmp echo: size of an echo packet is too long"));
}

TEST_F(VnetTest, MalformedFramesAreDroppedWithTheirReasons) {
  log_debug_too(true);
  std::vector<u8> options = echo_request(8);
  // The header claims 24 bytes instead of 20. Its checksum is not brought up to date, yet the
  // reason expected is the one about options.
  options[14] = 0x46;  // header length 6
  std::vector<u8> lying = echo_request(8);
  put16(lying, 16, 1500);  // total length beyond the frame
  // The header checksum is computed again, from a zeroed field, so that the length is the only
  // thing wrong: 1500 claimed in a frame of 50 bytes.
  lying[24] = lying[25] = 0;
  put16(lying, 24, ~ones_complement_sum16(lying.data() + 14, 20) & 0xFFFF);
  std::vector<u8> port53 = ipv4(host_mac, kMac, kGuestIp, kHostIp, 17, udp(1000, 53, {1, 2, 3}));
  struct Case {
    std::vector<u8> frame;
    const char* message;
  } cases[] = {
      {options, "ip: option header is not implemented"},
      {lying, "does not fit the frame"},
      {port53, "udp - unhandled port 53"},
  };
  for (const Case& c : cases) {
    // Clears the log so that a reason left by the case before cannot satisfy this one.
    take_log();
    EXPECT_TRUE(exchange(c.frame).empty()) << c.message;
    EXPECT_TRUE(logged(c.message)) << c.message;
  }
}

TEST_F(VnetTest, DhcpOfferListsOptionsInTheClientsOrder) {
  const char name[] = "guest";
  // Option 53 with value 1 is a DHCPDISCOVER; option 12 carries the client's host name, five bytes
  // without a closing zero.
  std::vector<u8> opts = {53, 1, 1, 12, 5};
  opts.insert(opts.end(), name, name + 5);
  // Option 55 lists seven wanted parameters; their order here is the order expected in the offer.
  const std::vector<u8> wanted = {55, 7, 1, 3, 6, 12, 15, 28, 42};
  opts.insert(opts.end(), wanted.begin(), wanted.end());
  log_debug_too(true);
  auto got = exchange(dhcp(opts));
  ASSERT_EQ(got.size(), 1u);
  const std::vector<u8>& r = got[0];
  std::string why;
  EXPECT_TRUE(checksums_ok(r, &why)) << why;
  // 548 bytes of UDP data is the smallest IPv4 datagram every host must accept, 576, less 20 for
  // IP and 8 for UDP.
  EXPECT_GE(r.size() - 42, 548u);
  EXPECT_EQ(get16(r, 34), 67u);
  EXPECT_EQ(get16(r, 36), 68u);
  EXPECT_EQ(std::vector<u8>(r.begin() + 30, r.begin() + 34), std::vector<u8>({255, 255, 255, 255}));
  // Offset 16 of the DHCP message is the address offered to the client; offset 108, below, is the
  // boot file name.
  EXPECT_EQ(std::vector<u8>(r.begin() + 42 + 16, r.begin() + 42 + 20),
            std::vector<u8>(kGuestIp, kGuestIp + 4));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[42 + 108])), "pxelinux.0");
  u32 lease = 0;
  // The message type comes first, then 1, 3, 12 and 28 as the client ordered them; 6, 15 and 42
  // are left out. Lease time (51) and server (54) were not asked for and follow before the end
  // mark.
  EXPECT_EQ(option_codes(r, &lease), std::vector<unsigned>({53, 1, 3, 12, 28, 51, 54, 255}));
  EXPECT_EQ(lease, 28800u);
  std::string log = take_log();
  EXPECT_NE(log.find("requested parameter 15 not supported yet"), std::string::npos);
  EXPECT_NE(log.find("requested parameter 42 not supported yet"), std::string::npos);
  EXPECT_NE(log.find("requested parameter 12 not supported yet"), std::string::npos);
}

TEST_F(VnetTest, DhcpRequestIsAcknowledgedOrRefused) {
  // The first row asks for the guest's address and a lease of 2 * 256 + 88 = 600 seconds, and gets
  // both (5, acknowledged). The second names no address in option 50 and is refused (6); its wish
  // for 0x15180 = 86400 seconds gives way to 28800. The third names another server in option 54,
  // so this one must stay silent.
  struct Case {
    std::vector<u8> options;
    const u8* ciaddr;
    int type;  // 0: no answer
    u32 lease;
  } cases[] = {
      {{53, 1, 3, 50, 4, 192, 168, 10, 2, 51, 4, 0, 0, 2, 88}, nullptr, 5, 600},
      {{53, 1, 3, 51, 4, 0, 1, 0x51, 0x80}, nullptr, 6, 28800},
      {{53, 1, 3, 54, 4, 192, 168, 10, 7}, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    // A current address outside the virtual network, used wherever a row gives none. The first row
    // is acknowledged all the same because of its option 50.
    const u8 elsewhere[4] = {10, 0, 0, 5};
    auto got = exchange(dhcp(c.options, c.ciaddr ? c.ciaddr : elsewhere));
    if (!c.type) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    u32 lease = 0;
    option_codes(got[0], &lease);
    // The message type is the first option: code at 240, length at 241, value at 242.
    EXPECT_EQ(got[0][42 + 242], c.type);
    // Acknowledgements and refusals both name the server.
    std::vector<unsigned> codes = option_codes(got[0], &lease);
    EXPECT_NE(std::find(codes.begin(), codes.end(), 54u), codes.end());
    EXPECT_EQ(lease, c.lease);
    EXPECT_EQ(std::vector<u8>(got[0].begin() + 42 + 16, got[0].begin() + 42 + 20),
              std::vector<u8>(kGuestIp, kGuestIp + 4));
  }
}

// Two requests sent back to back, before the first answer went out: both answers
// reach the guest, in order.
TEST_F(VnetTest, AnswersQueuedTogetherAllArrive) {
  exchange(arp_request(kHostIp));
  transmit(echo_request(8));
  // No simulated time is run between the two transmits, so the second request is sent while the
  // first answer is still waiting.
  transmit(arp_request(kHostIp));
  run_usec(5000);
  std::vector<u8> first = receive(), second = receive();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  // The echo reply (IPv4) was asked for first and must come before the ARP reply.
  EXPECT_EQ(get16(first, 12), 0x0800u);
  EXPECT_EQ(get16(second, 12), 0x0806u);
}

class NullMoverTest : public Ne2kTest {};

TEST_F(NullMoverTest, LogsEveryFrameWhenConfigured) {
  std::string dir = temp_dir("logs");
  load_card();
  // The log paths are set after load_card() and before start_card(), so that the mover starts with
  // them.
  set_text("network.ne2k.txlog", (dir + "/tx.log").c_str());
  set_text("network.ne2k.txdump", (dir + "/tx.txt").c_str());
  start_card("null");
  open_card();
  // One byte more than a dump row holds, which forces a second, short row.
  std::vector<u8> frame(17);
  // The bytes run from 0x1E to 0x2D: two control characters, shown as dots, then printable ones
  // from the space on. The last byte, 0x80, is shown as a dot too.
  for (size_t i = 0; i < frame.size(); i++) frame[i] = u8(0x1E + i);
  frame[16] = 0x80;
  transmit(frame);
  run_usec(1000);
  EXPECT_EQ(inb(kBase + 7) & 0x02, 0x02);  // transmitted
  // The log holds the bare frame bytes, with no header and no padding up to 60.
  EXPECT_EQ(read_file(dir + "/tx.log"), std::string(frame.begin(), frame.end()));
  std::string dump = read_file(dir + "/tx.txt");
  EXPECT_NE(dump.find("MAC address = 52:54:00:12:34:56\n--\n"), std::string::npos) << dump;
  // The text column starts at 49 in both rows: the full row has 47 characters of hex and two
  // spaces, the short one 2 + 46 and one space.
  EXPECT_NE(dump.find("a packet from guest to host, length 17\n"
                      "1e 1f 20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d  .. !\"#$%&'()*+,-\n"
                      "80" +
                      std::string(3 + 15 * 3 - 2, ' ') + " .\n--\n"),
            std::string::npos)
      << dump;
  struct stat st;
  ASSERT_EQ(stat((dir + "/tx.log").c_str(), &st), 0);
  // The log is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A TFTP read as a client does it: the size first, then the data, each answer from
// port 69 to the client's port with correct checksums.
TEST_F(VnetTest, TftpReadThroughTheCard) {
  exchange(arp_request(kHostIp));
  // The folder SetUp() made for TFTP reads back as the "ethdev" parameter, so the file can be put
  // where the server looks.
  const char* root = kv_siminterface->get_param_string("network.ne2k.ethdev", nullptr)->get_text();
  FILE* f = fopen((std::string(root) + "/small.txt").c_str(), "wb");
  fputs("small\n", f);
  fclose(f);
  std::vector<u8> rrq = {0, 1};
  // The + 1 takes in each word's closing zero, which TFTP needs as separator.
  for (const char* w : {"small.txt", "octet", "tsize", "0"}) rrq.insert(rrq.end(), w, w + strlen(w) + 1);
  auto got = exchange(ipv4(host_mac, kMac, kGuestIp, kHostIp, 17, udp(40000, 69, rrq)));
  ASSERT_EQ(got.size(), 1u);
  std::string why;
  EXPECT_TRUE(checksums_ok(got[0], &why)) << why;
  EXPECT_EQ(get16(got[0], 34), 69u);
  EXPECT_EQ(get16(got[0], 36), 40000u);
  EXPECT_EQ(get16(got[0], 42), 6u);  // OACK
  // ACK 0 accepts the options; the first data block follows only after it.
  got = exchange(ipv4(host_mac, kMac, kGuestIp, kHostIp, 17, udp(40000, 69, {0, 4, 0, 0})));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(checksums_ok(got[0], &why)) << why;
  EXPECT_EQ(get16(got[0], 42), 3u);
  // The data starts at 42 + 4 = 46. Just the six file bytes are compared, as short frames are
  // padded to 60.
  EXPECT_EQ(std::string(got[0].begin() + 46, got[0].begin() + 52), "small\n");
}

// The answers as a standard decoder reads them: written to a capture file and decoded
// by tshark with every checksum checked.
TEST_F(VnetTest, AnswersDecodeCleanlyInTshark) {
  if (std::system("tshark --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tshark";
  std::vector<std::vector<u8>> answers;
  auto keep = [&](const std::vector<std::vector<u8>>& got) {
    answers.insert(answers.end(), got.begin(), got.end());
  };
  keep(exchange(arp_request(kHostIp)));
  keep(exchange(echo_request(56)));
  const std::vector<u8> wanted = {53, 1, 1, 55, 4, 1, 3, 28, 51};
  keep(exchange(dhcp(wanted)));
  const char* root = kv_siminterface->get_param_string("network.ne2k.ethdev", nullptr)->get_text();
  FILE* f = fopen((std::string(root) + "/odd.txt").c_str(), "wb");
  fputs("odd", f);  // an odd UDP length
  fclose(f);
  std::vector<u8> rrq = {0, 1};
  // Without options the server answers with the first data block at once, so this request too
  // gives exactly one answer.
  for (const char* w : {"odd.txt", "octet"}) rrq.insert(rrq.end(), w, w + strlen(w) + 1);
  keep(exchange(ipv4(host_mac, kMac, kGuestIp, kHostIp, 17, udp(40000, 69, rrq))));
  ASSERT_EQ(answers.size(), 4u);

  std::string pcap = temp_dir("pcap") + "/answers.pcap";
  FILE* out = fopen(pcap.c_str(), "wb");
  // The pcap file header in the host's byte order, which the magic number tells the reader. On a
  // little-endian host 0x00040002 is stored as major version 2, then minor 4. The last value, 1,
  // is the Ethernet link type.
  const u32 header[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 1};
  fwrite(header, sizeof(header), 1, out);
  u32 usec = 0;
  for (const std::vector<u8>& a : answers) {
    // Seconds, microseconds, bytes stored and bytes on the wire; each frame is stamped a
    // millisecond after the one before.
    const u32 record[4] = {0, usec += 1000, u32(a.size()), u32(a.size())};
    fwrite(record, sizeof(record), 1, out);
    fwrite(a.data(), a.size(), 1, out);
  }
  // Closed before tshark runs, since buffered data would otherwise be missing from the file it
  // reads.
  fclose(out);
  std::string text_path = pcap + ".txt";
  // The two -o settings make tshark verify the checksums, and -V prints every field for the
  // searches below. Its error output goes into the same text.
  std::string command = "tshark -r '" + pcap +
                        "' -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -V > '" + text_path +
                        "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::string text = read_file(text_path);
  for (const char* bad : {"[bad", "incorrect", "Malformed", "Bad checksum"})
    EXPECT_EQ(text.find(bad), std::string::npos) << bad << " in\n" << text;
  for (const char* good : {"Opcode: reply (2)", "Type: 0 (Echo (ping) reply)", "DHCP: Offer (2)",
                           "Boot file name: pxelinux.0", "Opcode: Data Packet (3)"})
    EXPECT_NE(text.find(good), std::string::npos) << good << " in\n" << text;
  // The offer's options in the client's order, then the server's own, then the end.
  size_t at = 0;
  for (const char* option : {"Option: (53)", "Option: (1)", "Option: (3)", "Option: (28)", "Option: (51)",
                             "Option: (54)", "Option: (255)"}) {
    // Each search starts where the last option was found, so an option out of order counts as
    // missing. The closing parenthesis keeps "(1)" from matching "(12)".
    size_t next = text.find(option, at);
    EXPECT_NE(next, std::string::npos) << option << " after offset " << at << " in\n" << text;
    if (next != std::string::npos) at = next;
  }
}

// A state saved between the guest's request and its reading of the answer: the restore
// brings the ring back with that answer in it, and the traffic goes on.
TEST_F(VnetTest, SavedStateInTheMiddleOfTrafficRestoresAndTrafficGoesOn) {
  declare_all_device_state();
  exchange(arp_request(kHostIp));  // the host learns the guest's address
  transmit(echo_request(24));
  run_usec(5000);
  std::string dir = temp_dir("ne2k-state");
  // Saved while the answer is still unread in the ring; the read that follows only gets the copy
  // to compare with.
  ASSERT_EQ(kv_siminterface->save_state_folder(dir.c_str()), 1);
  std::vector<u8> answer = receive();
  ASSERT_FALSE(answer.empty());
  // The guest goes on after the save: more traffic, then a reset of the card.
  exchange(echo_request(8));
  // Reading the reset port resets the card, so the state to restore into differs from the one
  // saved.
  inb(kBase + 0x1F);
  // The load takes its folder from this parameter, which is put back to "none" straight
  // afterwards.
  kv_siminterface->get_param_string("general.restore_path")->set_text(dir.c_str());
  ASSERT_EQ(kv_siminterface->load_saved_hardware(), 1);
  kv_siminterface->get_param_string("general.restore_path")->set_text("none");
  after_restore_all_devices();
  EXPECT_EQ(receive(), answer);
  // The ring must hold the saved answer and nothing more.
  EXPECT_TRUE(receive().empty());
  // Sent without another ARP request, so the virtual host must still know where the guest is.
  auto got = exchange(echo_request(16));
  ASSERT_EQ(got.size(), 1u);
  std::string why;
  EXPECT_TRUE(checksums_ok(got[0], &why)) << why;
  EXPECT_EQ(got[0].size(), 60u);  // 58 bytes, padded to the shortest frame
  kv_siminterface->clear_state_root();
}
