#!/usr/bin/env python3
"""Writes the seed corpora (corpus/<target>/) from readable scripts.

Each fuzz target reads its input front to back as a script (fuzz_util.h: Input); these seeds
are a few scripts that reach each target's ordinary paths at once, so that the fuzzer starts
from streams, dialogues and texts that mean something. Run it after changing a script format:
    tests/fuzz/seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u16(v):
    return struct.pack('<H', v & 0xffff)


def i32(v):
    return struct.pack('<I', v & 0xffffffff)


def write(target, name, data):
    d = os.path.join(HERE, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(bytes(data))


# ---- ring_driver.h steps ----
FMT = {'float': 0, '16bit': 3, '8bit': 5, 'mp3': 7, 'aac': 8}  # indexes into its table
BURST_FMT = {'float': 0, '16bit': 1, '8bit': 2}


def block(shift):  # block size frames >> shift
    return [2, shift]


def burst(fmt, channels, big_endian, shift, seed, count):
    return [8, BURST_FMT[fmt], channels, 0 if big_endian else 1] + block(shift) + list(u16(seed)) + [count - 1]


def packet(counter, fmt, channels, order_idx, fs, seed, delivery):
    """counter, fs and delivery: (mode, extra bytes the mode reads).
    counter: 0 next, 1 same, 2 older (a byte), 3 any (four bytes); order_idx: 0-2 little-endian,
    3 and 4 swapped; fs: 0-2 whole, 3 of 128 frames, 4 any (two bytes), 5 any (four bytes);
    delivery: 0 header lost, 1 payload lost, 2 split (two bytes), 3 longer/shorter (two
    bytes), 4 duplicated, else whole."""
    out = [0, counter[0]] + list(counter[1]) + [FMT[fmt], channels, order_idx, fs[0]] + list(fs[1])
    return out + list(u16(seed)) + [delivery[0]] + list(delivery[1])


N, W = (0, ()), (0, ())  # next counter, whole framesize


def intake(n):
    return [4, n - 1]


def play(shift, times):
    return [6] + block(shift) + [times - 1]


def raw_header(order, fmt, counter, channels, framesize):
    return [3] + [order, fmt & 0xff, 0, 0] + list(i32(counter)) + [channels & 0xff, 0, 0, 0] + \
        list(i32(framesize)) + [0] * 8


def ring_config(outlets, frames_idx, slots, threshold, drop_aac, silence, drop_oldest=1):
    return [outlets - 1, frames_idx, slots - 2, 0, threshold - 1, drop_aac, silence, drop_oldest]


def ring_seeds(target, cfg):
    write(target, 'steady', cfg + burst('float', 2, False, 1, 0x1234, 8) +
          burst('16bit', 2, True, 1, 0x11, 8) + burst('8bit', 1, False, 2, 7, 6))
    write(target, 'losses', cfg + packet(N, 'float', 2, 0, W, 1, (4, ())) + packet(N, 'float', 2, 0, W, 2, (0, ())) +
          packet(N, '16bit', 2, 3, W, 3, (1, ())) + packet(N, 'float', 2, 0, W, 4, (2, (0, 9))) +
          packet(N, '8bit', 1, 0, W, 5, (3, (1, 3))) + packet(N, 'float', 2, 0, (3, ()), 6, (9, ())) +
          intake(16) + play(1, 8))
    write(target, 'follow', cfg + [11, 0, 1] + burst('float', 2, False, 1, 9, 4) +
          packet((2, (1,)), 'float', 2, 0, W, 10, (9, ())) + packet(N, 'float', 2, 0, W, 11, (9, ())) +
          packet((3, (0x40, 0, 0, 0)), 'float', 2, 0, W, 12, (9, ())) + intake(8) + play(1, 8) +
          [11, 0, 0] + burst('16bit', 1, False, 0, 3, 4))
    write(target, 'hostile', cfg + raw_header(1, 1, 5, 100, 1024) + raw_header(1, 1, 6, -3, 1024) +
          raw_header(1, 1, 7, 2, 1 << 30) + raw_header(0, 11, 8, 2, -5) + [2, 20] + [0] * 20 +
          [10, 0, 10, 2] + packet(N, 'aac', 2, 0, W, 1, (9, ())) + packet(N, 'mp3', 2, 0, (4, (0, 2)), 1, (9, ())) +
          intake(16) + play(1, 4) + [9, 2] + burst('float', 2, False, 1, 1, 5))
    write(target, 'blocksizes', cfg + burst('float', 2, False, 0, 5, 3) + burst('float', 2, False, 7, 5, 3) +
          play(3, 8) + [6, 0, 0x30, 0, 2] + [6, 1, 0, 0] + [9, 4] + burst('8bit', 2, False, 4, 2, 4) +
          [11, 2, 1] + [11, 3])


ring_seeds('ring', ring_config(2, 0, 4, 3, 1, 1))
# A ring that empties when full, fed more than it holds before it plays.
write('ring', 'emptied', ring_config(2, 0, 4, 3, 1, 1, 0) +
      sum((packet(N, 'float', 2, 0, W, k, (9, ())) for k in range(1, 7)), []) + intake(16) + play(1, 8))
write('ring', 'wide', ring_config(32, 0, 4, 2, 1, 1) + burst('float', 32, False, 1, 3, 5) +
      burst('16bit', 17, True, 0, 4, 4))

# The tester: its mode first (0 measuring, 1 echo), then its own steps or the ring's (4..7).
def tester(step):
    return [4] + step


for mode, name in ((0, 'measuring'), (1, 'echo')):
    write('tester', name, [mode] + [1, 1] + [0, 2, 40] + tester(burst('float', 2, False, 2, 1, 8)) +
          [3] + [0, 2, 20] + tester(burst('16bit', 2, False, 2, 2, 8)) + [3] + [2] + list(i32(5)) +
          list(i32(30)) + [2] + list(i32(-2147483648)) + list(i32(2147483647)))
write('tester', 'nodsp', [0] + [1, 0] + tester(burst('float', 2, False, 2, 1, 4)) + [3] +
      tester(packet((3, (1, 0, 0, 0)), 'mp3', 2, 0, (3, ()), 1, (9, ()))) + tester(intake(4)) + tester(play(2, 4)))
write('tester', 'wrapped', [0, 1, 1] + [0, 0, 255] * 4 + tester(burst('float', 2, False, 2, 1, 8)) +
      tester([9, 0]) + tester(packet((3, (0, 0, 0, 0x80)), 'float', 2, 1, W, 7, (9, ()))) + tester(intake(2)))

# ---- the sender: inlets - 1, frames (3: 256), stamp (3: yes), then steps ----
def blocks(shift, count, seed=1, stamp=0):
    return [0, shift, count - 1] + (list(u16(seed)) + list(i32(stamp))) * count


SENDER_FMT = {'float': 0, '16bit': 1, '8bit': 2, 'mp3': 3, 'aac': 4, 'floaty': 5}
write('sender', 'plain', [1, 0, 0] + blocks(1, 8))
write('sender', 'changes', [3, 0, 0] + blocks(1, 3) + [4, SENDER_FMT['16bit']] + blocks(1, 4) +
      [3, 201, 2] + blocks(2, 8) + [4, SENDER_FMT['8bit']] + blocks(0, 2) + [3, 0, 0] + blocks(1, 4) +
      [4, SENDER_FMT['mp3']] + blocks(7, 8))
write('sender', 'reconnect', [0, 0, 0] + blocks(1, 3) + [5, 0] + blocks(1, 4) + [6, 0] + blocks(1, 4))
write('sender', 'tester', [1, 3, 3] + blocks(2, 8, 3, 77) + [4, SENDER_FMT['16bit']] + blocks(2, 8, 4, -1))
write('sender', 'wide', [31, 0, 0] + blocks(0, 2) + [3, 201, 32] + blocks(0, 2))

# ---- texts ----
ADV = b'Qarn-ADV\r\nAPP:puredata\r\nNID:abc\r\nTAG:drums,bass,\r\nSMP:44100|64\r\n'
write('announce', 'adv', b'\x00' + ADV)
write('announce', 'src', b'\x00' + b'Qarn-SRC\r\nAPP:\r\nNID:\r\nTAG:drums\r\nSMP:|\r\n')
write('announce', 'odd', b'\x00' + b'qarn-rep\r\nsmp:4e9|-7\r\ntag:' + b'x' * 80 + b'\r\nnid:' + b'n' * 30 +
      b'\rapp:')
write('announce', 'record', b'\x01' + b'\x08puredata\x03abc\x02\x05drums\x04bass\x01\x03keys' + b'\x00' * 4 +
      b'\x01' + i32(44100) + i32(64) + b'\x01\x05drums')

write('sockgets', 'negotiation', u16(0) + b'NEGOACK\n\rNEGOOK\n\r49152\n\rFC_ACK\n\r')
write('sockgets', 'short', u16(4) + b'abcdef\nab\r\rc\n\nend-without-newline')
write('sockgets', 'long', u16(0) + b'y' * 300 + b'\n\r' + b'z' * 10)

write('nego_client', 'agree', b'\x00\x00\x03NEGOACK\n\rNEGOOK\n\rNEGOFAIL\n\rNEGOOK\n\rFC_ACK\n\rFC_ACK\n\r')
write('nego_client', 'refused', b'\x00\x01\x00NEGOACK\n\rNEGOFAIL\n\r')
write('nego_client', 'garbage', b'\x00\x00\x01' + b'x' * 300 + b'NEGOACK\n\r\r\rNEG\x00OOK\n\rNEGOOK')
write('nego_server', 'agree', b'\x00\x00NEGOSTART\n\r44100\n\r65535\n\r0\n\r50000\n\rFC_CH\n\rFC_CH\n\rxx\n\r')
write('nego_server', 'wrong_rate', b'\x00\x00NEGOSTART\n\r441000\n\r')
write('nego_server', 'no_start', b'\x00\x01GET / HTTP/1.0\n\r\n\r')
write('nego_server', 'long', b'\x00\x00' + b'NEGOSTART' + b'-' * 300 + b'\n\r48000\n\r\n\r')
