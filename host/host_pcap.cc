#include "host/host_pcap.h"

#include <dlfcn.h>

#include <sys/time.h>
#include <cstdio>
#include <cstring>

namespace {

// The few declarations of libpcap's interface that are used, so that the build needs
// no development package: the library is looked for when a machine asks for it.
struct pcap_pkthdr_t {
  struct timeval ts;
  unsigned caplen;
  unsigned len;
};
typedef void pcap_handle_t;
const int kPcapErrbufSize = 256;

struct pcap_library_t {
  void* handle = nullptr;
  pcap_handle_t* (*open_live)(const char*, int, int, int, char*) = nullptr;
  int (*setnonblock)(pcap_handle_t*, int, char*) = nullptr;
  int (*next_ex)(pcap_handle_t*, pcap_pkthdr_t**, const u8**) = nullptr;
  int (*sendpacket)(pcap_handle_t*, const u8*, int) = nullptr;
  char* (*geterr)(pcap_handle_t*) = nullptr;
  void (*close)(pcap_handle_t*) = nullptr;
};

template <class FN>
bool resolve(void* handle, const char* name, FN* fn) {
  *fn = reinterpret_cast<FN>(dlsym(handle, name));
  return *fn != nullptr;
}

// Loaded once and kept for the process: several cards may share it.
pcap_library_t* library(char* why, size_t why_size) {
  static pcap_library_t lib;
  if (lib.handle) return &lib;
  // libpcap's own name first; Debian's package keeps the library under its old soname.
  const char* names[] = {"libpcap.so.1", "libpcap.so.0.8"};
  const char* name = names[0];
  void* h = nullptr;
  for (const char* n : names)
    if ((h = dlopen(n, RTLD_NOW | RTLD_LOCAL))) {
      name = n;
      break;
    }
  if (!h) {
    snprintf(why, why_size, "could not load the packet library %s (nor %s)", names[0], names[1]);
    return nullptr;
  }
  pcap_library_t l;
  l.handle = h;
  if (!resolve(h, "pcap_open_live", &l.open_live) || !resolve(h, "pcap_setnonblock", &l.setnonblock) ||
      !resolve(h, "pcap_next_ex", &l.next_ex) || !resolve(h, "pcap_sendpacket", &l.sendpacket) ||
      !resolve(h, "pcap_geterr", &l.geterr) || !resolve(h, "pcap_close", &l.close)) {
    snprintf(why, why_size, "the packet library %s lacks an entry point", name);
    dlclose(h);
    return nullptr;
  }
  lib = l;
  return &lib;
}

}  // namespace

struct host_pcap_t {
  pcap_library_t* lib;
  pcap_handle_t* pcap;
};

host_pcap_t* host_pcap_open(const char* ifname, char* why, size_t why_size) {
  pcap_library_t* lib = library(why, why_size);
  if (!lib) return nullptr;
  if (!ifname || !*ifname) {
    snprintf(why, why_size, "no host interface named (\"ethdev\" is empty)");
    return nullptr;
  }
  char errbuf[kPcapErrbufSize] = {};
  // The whole frame, promiscuous (the guest's MAC is not the interface's), 1 ms buffering.
  pcap_handle_t* pcap = lib->open_live(ifname, 65535, 1, 1, errbuf);
  if (!pcap) {
    snprintf(why, why_size, "could not open host interface '%s': %s", ifname, errbuf);
    return nullptr;
  }
  if (lib->setnonblock(pcap, 1, errbuf) < 0) {
    snprintf(why, why_size, "host interface '%s' cannot be read without waiting: %s", ifname, errbuf);
    lib->close(pcap);
    return nullptr;
  }
  return new host_pcap_t{lib, pcap};
}

bool host_pcap_send(host_pcap_t* p, const void* frame, unsigned length, char* why, size_t why_size) {
  if (p->lib->sendpacket(p->pcap, static_cast<const u8*>(frame), int(length)) == 0) return true;
  snprintf(why, why_size, "%s", p->lib->geterr(p->pcap));
  return false;
}

int host_pcap_poll(host_pcap_t* p, host_pcap_frame_fn take, void* owner) {
  int count = 0;
  // Bounded: a busy interface cannot hold the caller here for ever.
  for (int i = 0; i < 4096; i++) {
    pcap_pkthdr_t* header = nullptr;
    const u8* data = nullptr;
    if (p->lib->next_ex(p->pcap, &header, &data) != 1) break;
    take(owner, data, header->caplen, header->len);
    count++;
  }
  return count;
}

void host_pcap_close(host_pcap_t* p) {
  if (!p) return;
  p->lib->close(p->pcap);
  delete p;
}
