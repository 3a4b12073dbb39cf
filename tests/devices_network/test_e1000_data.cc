// The e1000's transmit and receive rings, driven through guest memory and the register
// window as a guest driver drives them; what the card sends is caught by a mover that
// keeps every frame, and what it receives is read back from the guest's buffers.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "e1000_fixture.h"
#include "framework/pc_system.h"
#include "net_frames.h"

using namespace e1000_test;
using net_frames::get16;
using net_frames::put16;

namespace {

const u64 kTxRing = 0x100000, kRxRing = 0x110000;
const u64 kTxData = 0x200000, kRxData = 0x400000;
const u8 kPeer[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x99};
const u8 kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

class capture_mover_c : public kv_packet_mover_c {
 public:
  void sendpkt(const void* frame, unsigned length) override {
    const u8* p = static_cast<const u8*>(frame);
    frames.emplace_back(p, p + length);
  }
  std::vector<std::vector<u8>> frames;
};

u32 get32(const std::vector<u8>& f, size_t at) { return get16(f, at) << 16 | get16(f, at + 2); }

// A TCP/IPv4 frame of `payload` bytes as a driver hands it to the card for
// segmentation: IP checksum 0, the TCP checksum field holding the pseudo-header sum
// without the length, flags ACK, PSH and FIN.
std::vector<u8> tcp_frame(unsigned payload, u32 seq, u16 ident) {
  const u8 src[4] = {10, 0, 0, 2}, dst[4] = {10, 0, 0, 1};
  std::vector<u8> tcp(20);
  put16(tcp, 0, 40000);
  put16(tcp, 2, 80);
  tcp[4] = u8(seq >> 24), tcp[5] = u8(seq >> 16), tcp[6] = u8(seq >> 8), tcp[7] = u8(seq);
  tcp[12] = 0x50;
  tcp[13] = 0x19;
  put16(tcp, 14, 8192);
  for (unsigned i = 0; i < payload; i++) tcp.push_back(u8(i * 7 + 3));
  std::vector<u8> f = net_frames::ipv4(kPeer, kMac, src, dst, 6, tcp);
  put16(f, 18, ident);
  put16(f, 24, 0);
  put16(f, 16, 0);  // the card writes each segment's length
  u8 pseudo[12] = {10, 0, 0, 2, 10, 0, 0, 1, 0, 6, 0, 0};
  put16(f, 50, ones_complement_sum16(pseudo, 12));
  return f;
}

// Whether a TCP/IPv4 frame's IP and TCP checksums are both right.
bool tcp_checksums_ok(const std::vector<u8>& f) {
  if (ones_complement_sum16(f.data() + 14, 20) != 0xFFFF) return false;
  unsigned tcp_len = get16(f, 16) - 20;
  std::vector<u8> pseudo(f.begin() + 26, f.begin() + 34);
  pseudo.push_back(0);
  pseudo.push_back(6);
  pseudo.push_back(u8(tcp_len >> 8));
  pseudo.push_back(u8(tcp_len));
  u32 sum = ones_complement_sum16(pseudo.data(), 12) + ones_complement_sum16(f.data() + 34, tcp_len);
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum == 0xFFFF;
}

void write_pcap(const std::string& path, const std::vector<std::vector<u8>>& frames) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  const u32 header[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 1};
  fwrite(header, sizeof(header), 1, f);
  u32 usec = 0;
  for (const auto& frame : frames) {
    const u32 record[4] = {0, usec++, u32(frame.size()), u32(frame.size())};
    fwrite(record, sizeof(record), 1, f);
    fwrite(frame.data(), frame.size(), 1, f);
  }
  fclose(f);
}

std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof(buf), p)) out += buf;
    pclose(p);
  }
  return out;
}

class E1000DataTest : public E1000Test {
 protected:
  void SetUp() override {
    E1000Test::SetUp();
    delete card->mover;
    capture = new capture_mover_c;
    card->mover = capture;
    wr(E1000_TDBAL, u32(kTxRing));
    wr(E1000_TDLEN, 8 * 16);
    wr(E1000_RDBAL, u32(kRxRing));
    wr(E1000_RDLEN, 8 * 16);
    for (unsigned i = 0; i < 8; i++) put_rxd(i, kRxData + i * 0x4000);
  }

  static void wmem(u64 addr, const void* data, size_t len) {
    const u8* p = static_cast<const u8*>(data);
    while (len) {
      size_t piece = 0x1000 - (addr & 0xFFF);
      if (piece > len) piece = len;
      guest_memory.dmaWritePhysicalPage(addr, unsigned(piece), const_cast<u8*>(p));
      addr += piece, p += piece, len -= piece;
    }
  }
  static std::vector<u8> rmem(u64 addr, size_t len) {
    std::vector<u8> v(len);
    for (size_t done = 0; done < len;) {
      size_t piece = 0x1000 - ((addr + done) & 0xFFF);
      if (piece > len - done) piece = len - done;
      guest_memory.dmaReadPhysicalPage(addr + done, unsigned(piece), v.data() + done);
      done += piece;
    }
    return v;
  }
  static u32 rd32(u64 addr) {
    std::vector<u8> v = rmem(addr, 4);
    return u32(v[0]) | u32(v[1]) << 8 | u32(v[2]) << 16 | u32(v[3]) << 24;
  }

  static void put_txd(unsigned index, u64 addr_or_ctx, u32 lower, u32 upper) {
    u32 d[4] = {u32(addr_or_ctx), u32(addr_or_ctx >> 32), lower, upper};
    wmem(kTxRing + index * 16, d, 16);
  }
  // A context descriptor from its fields.
  static void put_context(unsigned index, u8 ipcss, u8 ipcso, u16 ipcse, u8 tucss, u8 tucso, u16 tucse,
                          u32 lower, u8 hdr_len, u16 mss) {
    u64 ctx = u64(ipcss) | u64(ipcso) << 8 | u64(ipcse) << 16 | u64(tucss) << 32 | u64(tucso) << 40 |
              u64(tucse) << 48;
    put_txd(index, ctx, lower | E1000_TXD_DEXT, u32(hdr_len) << 8 | u32(mss) << 16);
  }
  static void put_rxd(unsigned index, u64 buffer) {
    u32 d[4] = {u32(buffer), u32(buffer >> 32), 0, 0};
    wmem(kRxRing + index * 16, d, 16);
  }
  static u32 txd_status(unsigned index) { return rd32(kTxRing + index * 16 + 12) & 0xFF; }
  static u32 rxd_word(unsigned index, unsigned byte) { return rd32(kRxRing + index * 16 + byte); }

  void start_tx() { wr(E1000_TCTL, 2); }
  void start_rx(u32 rctl) {
    wr(E1000_RCTL, rctl | 2);
    wr(E1000_RA, u32(kMac[0]) | u32(kMac[1]) << 8 | u32(kMac[2]) << 16 | u32(kMac[3]) << 24);
    wr(E1000_RA + 4, u32(kMac[4]) | u32(kMac[5]) << 8 | 0x80000000u);
  }

  capture_mover_c* capture = nullptr;
};

// The segmentation case of a 4,054-byte send: three segments with the headers fixed up
// and both checksums inserted; tshark checks the checksums again where it is installed.
TEST_F(E1000DataTest, SegmentationOf4054Bytes) {
  const u32 seq = 0x11223344;
  const u16 ident = 0x4321;
  std::vector<u8> f = tcp_frame(4000, seq, ident);
  ASSERT_EQ(f.size(), 4054u);
  wmem(kTxData, f.data(), f.size());
  start_tx();
  put_context(0, 14, 24, 33, 34, 50, 0, E1000_TXD_TSE | E1000_TXD_IP | E1000_TXD_TCP | 4000, 54, 1460);
  put_txd(1, kTxData, E1000_TXD_DEXT | E1000_TXD_DTYP_D | E1000_TXD_TSE | E1000_TXD_EOP | E1000_TXD_RS | 4054,
          (E1000_TXD_POPTS_IXSM | E1000_TXD_POPTS_TXSM) << 8);
  wr(E1000_TDT, 2);
  ASSERT_EQ(capture->frames.size(), 3u);
  const unsigned sizes[3] = {1514, 1514, 1134};
  std::vector<u8> payload;
  for (unsigned i = 0; i < 3; i++) {
    const std::vector<u8>& s = capture->frames[i];
    ASSERT_EQ(s.size(), sizes[i]) << i;
    EXPECT_EQ(get16(s, 16), sizes[i] - 14) << i;
    EXPECT_EQ(get16(s, 18), unsigned(ident + i)) << i;
    EXPECT_EQ(get32(s, 38), seq + 1460 * i) << i;
    EXPECT_EQ(s[47], i < 2 ? 0x10 : 0x19) << i;  // FIN and PSH only on the last
    EXPECT_TRUE(tcp_checksums_ok(s)) << i;
    payload.insert(payload.end(), s.begin() + 54, s.end());
  }
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), f.begin() + 54));
  EXPECT_EQ(txd_status(1), 1u);
  EXPECT_EQ(rd(E1000_TDH), 2u);
  EXPECT_EQ(rd(E1000_GPTC), 3u);

  if (run_output("command -v tshark").empty()) return;
  std::string pcap = temp_dir("e1000_tso") + "/tso.pcap";
  write_pcap(pcap, capture->frames);
  std::string out =
      run_output("tshark -r " + pcap +
                 " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -T fields -e tcp.seq_raw"
                 " -e ip.checksum.status -e tcp.checksum.status 2>/dev/null");
  char want[128];
  snprintf(want, sizeof(want), "%u\t1\t1\n%u\t1\t1\n%u\t1\t1\n", seq, seq + 1460, seq + 2920);
  EXPECT_EQ(out, want);
}

// Descriptor sequences and what leaves the card: frame sizes, the first bytes that
// matter, the descriptors' status and the causes raised 10 microseconds later.
TEST_F(E1000DataTest, TransmitDescriptorCases) {
  const u32 L = 0, EOP = E1000_TXD_EOP, RS = E1000_TXD_RS;
  const u32 DATA = E1000_TXD_DEXT | E1000_TXD_DTYP_D;
  struct desc_t {
    bool context;
    u32 length_or_lower;  // data: length | bits; context: lower bits
    u32 flags;            // data: command bits; context: TUCSS << 8 | TUCSO
    u32 upper;
  };
  struct {
    const char* name;
    u32 ctrl, vet;
    std::vector<desc_t> descs;
    std::vector<unsigned> sizes;  // the frames sent
    u32 causes;                   // raised by the timer
    u32 status_of_last;           // status byte of the last descriptor
  } cases[] = {
      {"three legacy descriptors make one frame",
       0,
       0,
       {{false, 100, L, 0}, {false, 200, L, 0}, {false, 300, EOP, 0}},
       {600},
       E1000_ICR_TXQE,
       0},
      {"RS on one descriptor", 0, 0, {{false, 60, EOP | RS, 0}}, {60}, E1000_ICR_TXQE | E1000_ICR_TXDW, 1},
      {"VLAN insertion",
       1u << 30,
       0x8100,
       {{false, 60, EOP | RS | E1000_TXD_VLE, 0x00050000}},
       {64},
       E1000_ICR_TXQE | E1000_ICR_TXDW,
       1},
      {"VLE without VME sends untagged",
       0,
       0x8100,
       {{false, 60, EOP | E1000_TXD_VLE, 0x00050000}},
       {60},
       E1000_ICR_TXQE,
       0},
      {"more than 64 KB is refused",
       0,
       0,
       {{false, 30000, L, 0}, {false, 30000, L, 0}, {false, 30000, L, 0}, {false, 100, EOP, 0}},
       {},
       E1000_ICR_TXQE | E1000_ICR_TXDW,
       3},
      {"segmentation with MSS 0 is refused",
       0,
       0,
       {{true, E1000_TXD_TSE | E1000_TXD_IP | E1000_TXD_TCP | 1000, 34 << 8 | 50, 54 << 8},
        {false, DATA | E1000_TXD_TSE | 1054, EOP, 0}},
       {},
       E1000_ICR_TXQE | E1000_ICR_TXDW,
       3},
      {"a checksum start past the frame is refused",
       0,
       0,
       {{true, 0, 200 << 8 | 210, 0}, {false, DATA | 60, EOP, E1000_TXD_POPTS_TXSM << 8}},
       {},
       E1000_ICR_TXQE | E1000_ICR_TXDW,
       3},
  };
  std::vector<u8> bytes(0x10000);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = u8(i);
  wmem(kTxData, bytes.data(), bytes.size());
  for (const auto& c : cases) {
    card->reset(KV_RESET_KIND_HARD);
    wr(E1000_TDBAL, u32(kTxRing));
    wr(E1000_TDLEN, 8 * 16);
    wr(E1000_CTRL, c.ctrl);
    wr(E1000_VET, c.vet);
    capture->frames.clear();
    unsigned n = 0;
    for (const desc_t& d : c.descs) {
      if (d.context) {
        put_context(n++, 14, 24, 0, u8(d.flags >> 8), u8(d.flags), 0, d.length_or_lower, u8(d.upper >> 8),
                    u16(d.upper >> 16));
      } else {
        u32 lower = d.length_or_lower | d.flags;
        put_txd(n++, kTxData, lower, d.upper);
      }
    }
    start_tx();
    wr(E1000_TDT, n);
    EXPECT_EQ(rd(E1000_TDH), n) << c.name;
    EXPECT_EQ(rd(E1000_ICR), 0u) << c.name;  // not before the delay
    run_usec(20);
    EXPECT_EQ(rd(E1000_ICR), c.causes | E1000_ICR_ASSERTED) << c.name;
    EXPECT_EQ(txd_status(n - 1), c.status_of_last) << c.name;
    ASSERT_EQ(capture->frames.size(), c.sizes.size()) << c.name;
    for (size_t k = 0; k < c.sizes.size(); k++) EXPECT_EQ(capture->frames[k].size(), c.sizes[k]) << c.name;
    if (c.vet && (c.ctrl >> 30)) {
      const std::vector<u8>& f = capture->frames[0];
      EXPECT_EQ(get32(f, 12), 0x81000005u) << c.name;
      EXPECT_TRUE(std::equal(f.begin(), f.begin() + 12, bytes.begin())) << c.name;
      EXPECT_TRUE(std::equal(f.begin() + 16, f.end(), bytes.begin() + 12)) << c.name;
      EXPECT_EQ(rd(E1000_TOTL), 60u) << c.name;  // counted untagged
    }
  }
  // After a refused frame the ring goes on with the next one.
  put_txd(2, kTxData, 60 | EOP, 0);
  wr(E1000_TDT, 3);
  EXPECT_EQ(capture->frames.size(), 1u);
}

TEST_F(E1000DataTest, TransmitContextAndChecksums) {
  // TUCSO 0 with TCP takes TUCSS + 16; IXSM with IPCSE 0 sums to the frame's end.
  std::vector<u8> f = tcp_frame(20, 1, 7);
  put16(f, 16, unsigned(f.size() - 14));
  put16(f, 50, 0);
  wmem(kTxData, f.data(), f.size());
  start_tx();
  put_context(0, 14, 24, 0, 34, 0, 0, E1000_TXD_TCP | E1000_TXD_IP, 0, 0);
  put_txd(1, kTxData, E1000_TXD_DEXT | E1000_TXD_DTYP_D | E1000_TXD_EOP | u32(f.size()),
          (E1000_TXD_POPTS_IXSM | E1000_TXD_POPTS_TXSM) << 8);
  wr(E1000_TDT, 2);
  EXPECT_EQ(card->tx.tucso, 50);
  ASSERT_EQ(capture->frames.size(), 1u);
  const std::vector<u8>& s = capture->frames[0];
  // The IP sum covers the TCP bytes too here (to the frame's end), so the IP header
  // alone does not sum to 0xFFFF; the whole range from IPCSS does.
  EXPECT_EQ(ones_complement_sum16(s.data() + 14, unsigned(s.size() - 14)), 0xFFFFu);
  EXPECT_NE(get16(s, 50), 0u);
}

TEST_F(E1000DataTest, TransmitEnableAndCauses) {
  put_txd(0, kTxData, 60 | E1000_TXD_EOP | E1000_TXD_RS, 0);
  put_txd(1, kTxData, 60 | E1000_TXD_EOP, 0);
  // TCTL.EN clear: the tail moves nothing and raises nothing.
  wr(E1000_TDT, 1);
  run_usec(20);
  EXPECT_EQ(rd(E1000_TDH), 0u);
  EXPECT_EQ(rd(E1000_ICR), 0u);
  EXPECT_TRUE(capture->frames.empty());
  // Enabling processes what waits; a second pass within the delay keeps TXDW.
  start_tx();
  EXPECT_EQ(capture->frames.size(), 1u);
  wr(E1000_TDT, 2);
  EXPECT_EQ(capture->frames.size(), 2u);
  run_usec(20);
  EXPECT_EQ(rd(E1000_ICR), E1000_ICR_ASSERTED | E1000_ICR_TXQE | E1000_ICR_TXDW);
  // A later pass without RS raises no stale TXDW.
  put_txd(2, kTxData, 60 | E1000_TXD_EOP, 0);
  wr(E1000_TDT, 3);
  run_usec(20);
  EXPECT_EQ(rd(E1000_ICR), E1000_ICR_ASSERTED | E1000_ICR_TXQE);
  // A tail outside the ring ends the walk at once, with an error.
  take_log();
  wr(E1000_TDT, 9);
  EXPECT_EQ(rd(E1000_TDH), 3u);
  EXPECT_TRUE(logged("outside the ring of 8 descriptors"));
  // So does an empty ring with a tail that differs from the head.
  wr(E1000_TDLEN, 0);
  wr(E1000_TDT, 4);
  EXPECT_EQ(capture->frames.size(), 3u);
}

// Frames delivered to the card and what the guest finds in its ring.
TEST_F(E1000DataTest, ReceiveCases) {
  std::vector<u8> arp = net_frames::ethernet(kMac, kPeer, 0x0806);
  arp.resize(42, 0xAB);
  std::vector<u8> big = net_frames::ethernet(kMac, kPeer, 0x0800);
  for (unsigned i = 14; i < 1514; i++) big.push_back(u8(i));
  std::vector<u8> tagged = net_frames::ethernet(kMac, kPeer, 0x8100);
  tagged.resize(80, 0x5A);
  put16(tagged, 14, 0x0005);
  put16(tagged, 16, 0x0800);
  std::vector<u8> multicast =
      net_frames::ethernet(std::vector<u8>{1, 0, 0x5E, 0, 0, 1}.data(), kPeer, 0x0800);
  multicast.resize(60);
  std::vector<u8> other = net_frames::ethernet(kBroadcast, kPeer, 0x0800);
  memcpy(other.data(), kPeer, 6);
  other.resize(60);
  struct {
    const char* name;
    const std::vector<u8>* frame;
    u32 rctl, ctrl;
    int mta_index;  // the MTA word set, -1 for none
    u32 mta_bit, vfta;
    std::vector<u32> lengths;  // of the descriptors used; empty: dropped
    u32 status_of_last, special;
  } cases[] = {
      {"a short frame is padded to 60", &arp, 0, 0, -1, 0, 0, {64}, 0x07, 0},
      {"SECRC counts no FCS", &arp, 1u << 26, 0, -1, 0, 0, {60}, 0x07, 0},
      {"1514 bytes over 1024-byte buffers", &big, 0x00010000, 0, -1, 0, 0, {1024, 494}, 0x07, 0},
      {"multicast, MO 0: MTA[0] bit 16", &multicast, 0, 0, 0, 16, 0, {64}, 0x07, 0},
      {"multicast, MO 3: MTA[8] bit 0", &multicast, 3u << 12, 0, 8, 0, 0, {64}, 0x07, 0},
      {"multicast, its MTA bit clear", &multicast, 0, 0, -1, 0, 0, {}, 0, 0},
      {"promiscuous takes it anyway", &multicast, 1u << 3, 0, -1, 0, 0, {64}, 0x07, 0},
      {"another station's unicast", &other, 0, 0, -1, 0, 0, {}, 0, 0},
      {"tag stripped", &tagged, 0, 1u << 30, -1, 0, 0, {80}, 0x0F, 5},
      {"tag left without VME", &tagged, 0, 0, -1, 0, 0, {84}, 0x07, 0},
      {"VLAN filter drops", &tagged, 1u << 18, 1u << 30, -1, 0, 0, {}, 0, 0},
      {"VLAN filter passes", &tagged, 1u << 18, 1u << 30, -1, 0, 1u << 5, {80}, 0x0F, 5},
  };
  for (const auto& c : cases) {
    card->reset(KV_RESET_KIND_HARD);
    wr(E1000_RDBAL, u32(kRxRing));
    wr(E1000_RDLEN, 8 * 16);
    for (unsigned i = 0; i < 8; i++) put_rxd(i, kRxData + i * 0x4000);
    wr(E1000_CTRL, c.ctrl);
    wr(E1000_VET, 0x8100);
    if (c.mta_index >= 0) wr(E1000_MTA + u32(c.mta_index) * 4, 1u << c.mta_bit);
    wr(E1000_VFTA, c.vfta);
    wr(E1000_RDT, 7);
    start_rx(c.rctl);
    EXPECT_EQ(card->rx_status(), KV_RX_READY | KV_RX_SPEED_1000) << c.name;
    card->receive_frame(c.frame->data(), u32(c.frame->size()));
    EXPECT_EQ(rd(E1000_RDH), c.lengths.size()) << c.name;
    EXPECT_EQ(rd(E1000_ICR) & E1000_ICR_RXT0, c.lengths.empty() ? 0u : u32(E1000_ICR_RXT0)) << c.name;
    std::vector<u8> got;
    for (size_t i = 0; i < c.lengths.size(); i++) {
      EXPECT_EQ(rxd_word(unsigned(i), 8) & 0xFFFF, c.lengths[i]) << c.name << " " << i;
      u32 status = rxd_word(unsigned(i), 12);
      bool last = i + 1 == c.lengths.size();
      EXPECT_EQ(status & 0xFF, last ? c.status_of_last : (c.status_of_last & ~6u)) << c.name << " " << i;
      EXPECT_EQ(status >> 16, c.special) << c.name;
      std::vector<u8> piece = rmem(kRxData + i * 0x4000, c.lengths[i]);
      got.insert(got.end(), piece.begin(), piece.end());
    }
    if (c.lengths.empty()) continue;
    std::vector<u8> want = *c.frame;
    if (c.special) want.erase(want.begin() + 12, want.begin() + 16);
    want.resize(want.size() < 60 ? 60 : want.size(), 0);
    ASSERT_GE(got.size(), want.size()) << c.name;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << c.name;
  }
}

TEST_F(E1000DataTest, ReceiveRingUseAndErrors) {
  std::vector<u8> f = net_frames::ethernet(kMac, kPeer, 0x0800);
  f.resize(60);
  start_rx(0);
  // RDH 0, RDT 0 and nothing consumed yet: the whole ring is free.
  wr(E1000_RDT, 0);
  for (unsigned i = 0; i < 8; i++) {
    EXPECT_EQ(card->rx_status(), KV_RX_READY | KV_RX_SPEED_1000) << i;
    card->receive_frame(f.data(), u32(f.size()));
    // RXDMT0 comes with RXT0 once at most 4 descriptors are left (RDMTS 0: half).
    u32 icr = rd(E1000_ICR);
    EXPECT_EQ(icr & E1000_ICR_RXDMT0, i >= 3 ? u32(E1000_ICR_RXDMT0) : 0u) << i;
  }
  // Used up: the card says so, and a frame delivered anyway is lost with RXO.
  EXPECT_EQ(card->rx_status(), u32(KV_RX_SPEED_1000));
  card->receive_frame(f.data(), u32(f.size()));
  EXPECT_EQ(rd(E1000_ICR), E1000_ICR_ASSERTED | E1000_ICR_RXO);
  EXPECT_EQ(rd(E1000_GPRC), 8u);
  wr(E1000_RDT, 0);
  EXPECT_EQ(card->rx_status(), KV_RX_READY | KV_RX_SPEED_1000);

  // A descriptor without a buffer ends the frame there, marked as an error.
  card->reset(KV_RESET_KIND_HARD);
  wr(E1000_RDBAL, u32(kRxRing));
  wr(E1000_RDLEN, 8 * 16);
  for (unsigned i = 0; i < 8; i++) put_rxd(i, 0);
  start_rx(0);
  wr(E1000_RDT, 4);
  take_log();
  card->receive_frame(f.data(), u32(f.size()));
  EXPECT_TRUE(logged("Null RX descriptor!!"));
  EXPECT_EQ(rd(E1000_RDH), 1u);
  EXPECT_EQ(rxd_word(0, 12) & 0xFFFF, u32(E1000_RXD_ERR_RXE) << 8 | 0x03);
  EXPECT_EQ(rd(E1000_ICR), E1000_ICR_ASSERTED | E1000_ICR_RXO);
  // A tail outside the ring loses the frame with RXO and touches nothing.
  wr(E1000_RDT, 12);
  card->receive_frame(f.data(), u32(f.size()));
  EXPECT_EQ(rd(E1000_RDH), 1u);
  EXPECT_EQ(rd(E1000_ICR), E1000_ICR_ASSERTED | E1000_ICR_RXO);
  // Receive disabled: nothing arrives, and the card is not ready.
  wr(E1000_RCTL, 0);
  EXPECT_EQ(card->rx_status(), u32(KV_RX_SPEED_1000));
}

// The host mover on an interface that does not exist: one error naming the interface,
// then the null mover carries the card's frames.
TEST_F(E1000Test, HostMoverThatCannotOpenFallsBackToNull) {
  take_log();
  log_debug_too(true);
  kv_mover_logs_t logs;
  kv_packet_mover_c* m =
      create_packet_mover("win32", "kv-no-such-if0", kMac, nullptr, nullptr, card, "", logs);
  std::string text = take_log();
  log_debug_too(false);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(contains(text, "could not open host interface 'kv-no-such-if0'")) << text;
  EXPECT_TRUE(contains(text, "null network driver")) << text;
  const u8 frame[60] = {};
  m->sendpkt(frame, sizeof(frame));
  delete m;
}

}  // namespace
