/* Plays a few notes through the OPL3 FM synthesiser of the sound test's Linux guest the
 * way a MIDI player does: it loads one FM instrument into the OPL3's hardware-dependent
 * device (as sbiload does), then sends note-on and note-off events to the "OPL3 FM"
 * port of the ALSA sequencer, whose driver programs the chip. Static, without alsa-lib:
 * the sequencer's own ioctls and events.
 *   kvseq NOTE... */
#include <fcntl.h>
#include <sound/asequencer.h>
#include <sound/asound_fm.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int load_instrument(void) {
  int fd = open("/dev/snd/hwC0D0", O_WRONLY);
  if (fd < 0) {
    perror("/dev/snd/hwC0D0");
    return -1;
  }
  struct sbi_patch p;
  memset(&p, 0, sizeof p);
  memcpy(p.key, FM_KEY_2OP, 4);
  strcpy(p.name, "kvseq organ");
  /* Modulator and carrier: multiplier, level, attack/decay, sustain/release, wave;
   * then feedback and connection. */
  static const unsigned char sbi[11] = {0x01, 0x01, 0x10, 0x00, 0xF0, 0xF0, 0x77, 0x77, 0x00, 0x00, 0x01};
  memcpy(p.data, sbi, sizeof sbi);
  ssize_t w = write(fd, &p, sizeof p);
  close(fd);
  if (w != (ssize_t)sizeof p) {
    perror("loading the instrument");
    return -1;
  }
  return 0;
}

static int send_note(int fd, int port, int client, int type, int note) {
  struct snd_seq_event ev;
  memset(&ev, 0, sizeof ev);
  ev.type = (snd_seq_event_type_t)type;
  ev.queue = SNDRV_SEQ_QUEUE_DIRECT;
  ev.source.port = (unsigned char)port;
  ev.dest.client = (unsigned char)client;
  ev.dest.port = 0;
  ev.data.note.channel = 0;
  ev.data.note.note = (unsigned char)note;
  ev.data.note.velocity = type == SNDRV_SEQ_EVENT_NOTEON ? 100 : 0;
  return write(fd, &ev, sizeof ev) == (ssize_t)sizeof ev ? 0 : -1;
}

int main(int argc, char** argv) {
  if (load_instrument()) return 1;
  int fd = open("/dev/snd/seq", O_RDWR);
  if (fd < 0) {
    perror("/dev/snd/seq");
    return 1;
  }
  int me = -1;
  ioctl(fd, SNDRV_SEQ_IOCTL_CLIENT_ID, &me);
  struct snd_seq_port_info port;
  memset(&port, 0, sizeof port);
  port.addr.client = (unsigned char)me;
  strcpy(port.name, "kvseq");
  port.capability = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_SUBS_READ;
  port.type = SNDRV_SEQ_PORT_TYPE_MIDI_GENERIC | SNDRV_SEQ_PORT_TYPE_APPLICATION;
  if (ioctl(fd, SNDRV_SEQ_IOCTL_CREATE_PORT, &port) < 0) {
    perror("creating the port");
    return 1;
  }
  struct snd_seq_client_info client;
  memset(&client, 0, sizeof client);
  client.client = -1;
  int opl = -1;
  while (opl < 0 && ioctl(fd, SNDRV_SEQ_IOCTL_QUERY_NEXT_CLIENT, &client) == 0)
    if (strstr(client.name, "OPL3")) opl = client.client;
  if (opl < 0) {
    printf("KVSEQ no OPL3 client\n");
    return 1;
  }
  printf("KVSEQ playing to client %d: %s\n", opl, client.name);
  /* Connecting sets the synthesiser up for the sequencer. */
  struct snd_seq_port_subscribe sub;
  memset(&sub, 0, sizeof sub);
  sub.sender = port.addr;
  sub.dest.client = (unsigned char)opl;
  sub.dest.port = 0;
  if (ioctl(fd, SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT, &sub) < 0) {
    perror("connecting to the OPL3 port");
    return 1;
  }
  for (int i = 1; i < argc; i++) {
    int note = atoi(argv[i]);
    if (send_note(fd, port.addr.port, opl, SNDRV_SEQ_EVENT_NOTEON, note)) perror("note on");
    usleep(150000);
    if (send_note(fd, port.addr.port, opl, SNDRV_SEQ_EVENT_NOTEOFF, note)) perror("note off");
    usleep(50000);
  }
  printf("KVSEQ done\n");
  close(fd);
  return 0;
}
