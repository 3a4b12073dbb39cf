// The host's sound: wave output and input through SDL2's audio, MIDI output through the
// ALSA sequencer. Nothing is opened before a caller asks for it, and every open answers
// null with the reason in `why` when the host has no such device, so that a sound
// module can say once what failed and go on silent. SDL's driver choice follows its
// environment: `SDL_AUDIODRIVER=disk` with `SDL_DISKAUDIOFILE` writes the played
// stream to a file (and `SDL_DISKAUDIODELAY` sets its pace).
#pragma once

#include <cstddef>

#include "framework/types.h"

struct host_wave_out_t;
struct host_wave_in_t;
struct host_midi_out_t;

// Samples are unsigned when `bits` is 8 and signed little-endian when it is 16;
// `channels` is 1 or 2. The device plays exactly this format (SDL converts if the
// hardware wants another).
host_wave_out_t* host_wave_out_open(int frequency, int bits, int channels, char* why, size_t why_size);
// Appends to the output queue; never blocks.
bool host_wave_out_queue(host_wave_out_t* out, const void* data, u32 length);
// Bytes queued and not yet handed to the device.
u32 host_wave_out_queued(host_wave_out_t* out);
// True when the device plays at its sample rate in real time (a sound card or a sound
// server); false for SDL's "disk" and "dummy" drivers, which take what they are given
// at a pace of their own and must not set the guest's.
bool host_wave_out_realtime(host_wave_out_t* out);
// The device takes the queue a period at a time. One that plays in real time plays
// silence until a fifth of a second is queued (or as long has passed), at the start
// and after it ran dry; one that takes sound at its own pace waits for each whole
// period, so that a file holds the stream without gaps.
// Drain waits until the queue is empty (its last short period played as it is), or
// until it has not gone down for `stall_ms` milliseconds.
void host_wave_out_drain(host_wave_out_t* out, u32 stall_ms);
// Drops what is queued and closes the device.
void host_wave_out_close(host_wave_out_t* out);

host_wave_in_t* host_wave_in_open(int frequency, int bits, int channels, char* why, size_t why_size);
// Takes up to `length` recorded bytes without waiting; answers how many it took.
u32 host_wave_in_read(host_wave_in_t* in, void* buffer, u32 length);
void host_wave_in_close(host_wave_in_t* in);

// Opens a sequencer client with one output port. When `address` is a sequencer address
// ("client:port" or a client's name) the port is connected to it; otherwise it waits
// for a subscriber.
host_midi_out_t* host_midi_out_open(const char* address, char* why, size_t why_size);
// A channel or system message of one to three bytes, status byte first.
bool host_midi_out_short(host_midi_out_t* out, const u8* message, int length);
// A whole system-exclusive message, 0xF0 through 0xF7.
bool host_midi_out_sysex(host_midi_out_t* out, const u8* message, int length);
void host_midi_out_close(host_midi_out_t* out);
