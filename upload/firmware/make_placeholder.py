#!/usr/bin/env python3
"""Writes the placeholder drive image tornel_placeholder.bin (87,792 bytes).

A readable banner, then bytes from a 32-bit xorshift generator with a fixed seed,
so every run writes the same file and no page or frame repeats another.
"""
import pathlib

SIZE = 87792
BANNER = b"TORNEL PLACEHOLDER IMAGE - NOT DRIVE FIRMWARE\n"

def main():
    out = bytearray(BANNER)
    state = 0x7E3A9C15
    while len(out) < SIZE:
        state ^= (state << 13) & 0xFFFFFFFF
        state ^= state >> 17
        state ^= (state << 5) & 0xFFFFFFFF
        out.append(state & 0xFF)
    path = pathlib.Path(__file__).with_name("tornel_placeholder.bin")
    path.write_bytes(bytes(out))

if __name__ == "__main__":
    main()
