#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora (corpus/<fuzzer>/), each input a small
file in the format its fuzzer's header comment describes:
    python3 tests/fuzz/make_seeds.py
The files are committed; run this again after changing a format."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(fuzzer, name, data):
    d = os.path.join(HERE, "corpus", fuzzer)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(bytes(data))


# --- usb_core: set-up byte, then operations (low three bits select) ----------
SETUP, OUT, IN, RESET, OTHER, SHORT, POLL, ANSWER = range(8)


def setup(t, r, v, i, n):
    return [SETUP] + list(struct.pack("<BBHHH", t, r, v, i, n))


def out(data):
    return [OUT, len(data)] + list(data)


def get(t, r, v, i, n, packets):
    """A device-to-host transfer: setup, `packets` IN collections, status."""
    return setup(t, r, v, i, n) + [IN] * packets + out([])


def no_data(t, r, v, i):
    return setup(t, r, v, i, 0) + [IN]


def cfg(mps_index, before_status=False, buf_index=6, set_config_cb=True):
    return [mps_index | (4 if before_status else 0) | (buf_index << 3) | (0x40 if set_config_cb else 0)]


linux = (cfg(3) + [RESET] + get(0x80, 6, 0x0100, 0, 64, 1) + [RESET] + no_data(0, 5, 5, 0)
         + get(0x80, 6, 0x0100, 0, 18, 1) + get(0x80, 6, 0x0600, 0, 10, 1)
         + get(0x80, 6, 0x0200, 0, 9, 1) + get(0x80, 6, 0x0200, 0, 72, 2)
         + get(0x80, 6, 0x0300, 0, 255, 1) + get(0x80, 6, 0x0302, 0x0409, 255, 1)
         + get(0x80, 6, 0x0304, 0x0409, 255, 5) + no_data(0, 9, 1, 0))
write("usb_core", "linux-enumeration", linux)
write("usb_core", "class-requests",
      cfg(0) + no_data(0, 9, 1, 0) + [ANSWER, 5, 7] + get(0xA1, 0x21, 0, 0, 7, 1)
      + [ANSWER, 1, 0] + setup(0x21, 0x20, 0, 0, 7) + out([0x80, 0x25, 0, 0, 0, 0, 8]) + [IN]
      + [ANSWER, 7, 0] + no_data(0x21, 0x22, 3, 0) + [ANSWER, 3, 40] + get(0xA1, 0x30, 0, 1, 64, 6)
      + [ANSWER, 0, 0] + no_data(0x21, 0x23, 0, 0) + [ANSWER, 2, 0] + no_data(0x21, 0x24, 0, 0))
write("usb_core", "status-and-features",
      cfg(1, before_status=True) + no_data(0, 5, 9, 0) + no_data(0, 9, 1, 0)
      + get(0x80, 0, 0, 0, 2, 1) + get(0x81, 0, 0, 0, 2, 1) + get(0x82, 0, 0, 0x81, 2, 1)
      + no_data(2, 3, 0, 0x81) + get(0x82, 0, 0, 0x81, 2, 1) + no_data(2, 1, 0, 0x81)
      + no_data(1, 11, 1, 0) + get(0x81, 10, 0, 0, 1, 1) + get(0x80, 8, 0, 0, 1, 1)
      + no_data(0, 9, 7, 0) + no_data(0, 9, 0, 0))
write("usb_core", "early-status-and-aborts",
      cfg(0, buf_index=3) + get(0x80, 6, 0x0200, 0, 255, 0) + [IN] + out([]) + [IN]
      + setup(0x80, 6, 0x0100, 0, 64) + [IN, IN, RESET] + [SHORT, 3, 0x80, 6, 0]
      + setup(0x21, 0x20, 0, 0, 20) + out([1] * 8) + out([2] * 3) + out([]) + [OTHER, 0x10, OTHER, 0x01, POLL])
write("usb_core", "small-buffer",
      cfg(2, buf_index=1) + get(0x80, 0, 0, 0, 2, 1) + get(0x80, 6, 0x0100, 0, 64, 1)
      + get(0x80, 6, 0x0301, 0x0409, 255, 1) + [ANSWER, 1, 255] + get(0xA1, 1, 0, 0, 300, 1))

# --- interpreter: chunks [link<<7 | length][gap in 100 us][bytes] -----------
def chunk(data, usb=False, gap=20):
    data = data.encode() if isinstance(data, str) else bytes(data)
    return [(0x80 if usb else 0) | len(data), gap] + list(data)


write("interpreter", "queries", chunk("TAFhpuz") + chunk("TAFhpuz", usb=True))
write("interpreter", "moves", chunk("0100+", gap=255) + chunk("3-50+", usb=True, gap=255) + chunk("B")
      + chunk("1", gap=5) + chunk("2000", gap=5) + chunk("+", gap=255) + chunk("4", usb=True) + chunk("-7+", gap=255))
write("interpreter", "periods", chunk("x1300+X2600+") + chunk("x0+X70000+x-5+") + chunk("0") + chunk("12-"))
write("interpreter", "converter", chunk("i", usb=True, gap=255) + chunk("s", gap=255) + chunk("g3+", gap=255)
      + chunk("S") + chunk("g7+", usb=True, gap=255) + chunk("DsI"))
write("interpreter", "port-closed-and-opened", chunk("", usb=True, gap=50) + chunk("Tu", usb=True, gap=50) + chunk("u")
      + chunk("", usb=True, gap=50) + chunk("u", usb=True, gap=50) + chunk("", usb=True, gap=1) + chunk("F", usb=True))
write("interpreter", "shutter", chunk("t", gap=100) + chunk("o", gap=255) + chunk("t", usb=True, gap=100) + chunk("oc", gap=255)
      + chunk("r", usb=True, gap=255) + chunk("ct"))
write("interpreter", "monitor-and-junk", chunk("M", gap=200) + chunk(b"\x00\xff+-\r\nqwe", usb=True) + chunk("M"))

# --- cdc_requests: [type][request][wValue][wIndex][wLength][data][after] -----
def req(t, r, v=0, i=0, n=0, data=b"", after=0):
    return [t, r] + list(struct.pack("<HHH", v, i, n)) + list(data) + [after]


def coding(rate, stop=0, parity=0, bits=8):
    return struct.pack("<IBBB", rate, stop, parity, bits)


write("cdc_requests", "line-codings",
      req(0x01, 0x00, n=7, data=coding(9600)) + req(0x81, 0x01, n=7)
      + req(0x01, 0x00, n=7, data=coding(57600, 1, 1, 8)) + req(0x81, 0x01, n=7, after=1)
      + req(0x01, 0x00, n=7, data=coding(19200, 0, 3, 8)) + req(0x01, 0x00, n=7, data=coding(1000))
      + req(0x01, 0x00, n=7, data=coding(0, 2, 2, 7)) + req(0x81, 0x01, n=64))
write("cdc_requests", "control-lines",
      req(0x01, 0x02, v=0) + req(0x01, 0x02, v=2, after=1) + req(0x01, 0x02, v=3, after=1) + req(0x01, 0x03, v=500))
write("cdc_requests", "odd-requests",
      req(0x01, 0x00, n=6, data=coding(9600)[:6]) + req(0x01, 0x00, n=8, data=coding(9600) + b"\x00")
      + req(0x81, 0x00, n=7) + req(0x00, 0x01, n=7, data=coding(9600)) + req(0x02, 0x02, v=3)
      + req(0x01, 0x90, v=1, n=2, data=b"ab") + req(0x81, 0xFE, n=1) + req(0x01, 0x00, n=200, data=bytes(200)))

# --- elf: the file's bytes ----------------------------------------------------
def elf(segments, sections=(), symbols=(), machine=40, etype=2):
    """An ELF32 little-endian file: segments are (paddr, bytes), programmed as
    PT_LOAD; sections are (name, flags, addr, size) headers with no contents;
    symbols are (name, value) functions, put in a .symtab with its .strtab."""
    ph_off, data = 52, b""
    offsets = []
    for _, body in segments:
        offsets.append(ph_off + 32 * len(segments) + len(data))
        data += body
    phdrs = b"".join(struct.pack("<8I", 1, off, addr, addr, len(body), len(body), 5, 4)
                     for (addr, body), off in zip(segments, offsets))
    strtab = b"\0" + b"".join(n.encode() + b"\0" for n, _ in symbols)
    symtab, at = bytes(16), 1
    for n, value in symbols:
        symtab += struct.pack("<IIIBBH", at, value, 2, 0x12, 0, 1)
        at += len(n) + 1
    body = phdrs + data
    sym_off = ph_off + len(body)
    str_off = sym_off + len(symtab)
    sh_off = str_off + len(strtab)
    shdrs = bytes(40)  # the null section
    for _, flags, addr, size in sections:
        shdrs += struct.pack("<10I", 0, 8, flags, addr, 0, size, 0, 0, 4, 0)
    if symbols:
        n = len(sections) + 1
        shdrs += struct.pack("<10I", 0, 2, 0, 0, sym_off, len(symtab), n + 1, 1, 4, 16)
        shdrs += struct.pack("<10I", 0, 3, 0, 0, str_off, len(strtab), 0, 0, 1, 0)
    shnum = len(shdrs) // 40
    header = (b"\x7fELF\x01\x01\x01" + bytes(9)
              + struct.pack("<HHIIIIIHHHHHH", etype, machine, 1, 0x08000009, ph_off, sh_off, 0x05000200,
                            52, 32, len(segments), 40, shnum, 0))
    return header + body + symtab + strtab + shdrs


vectors = struct.pack("<II", 0x2000C000, 0x08000009) + b"\xfe\xe7\x00\xbf"  # sp, reset; b .
write("elf", "minimal", elf([(0x08000000, vectors)]))
write("elf", "sections-and-symbols",
      elf([(0x08000000, vectors), (0x08000800, bytes(64))],
          sections=[("data", 3, 0x20000000, 0x44), ("bss", 3, 0x20000044, 0xA00)],
          symbols=[("reset", 0x08000009), ("wait_hint", 0x0800000B), ("main", 0x08000009)]))
write("elf", "outside-flash", elf([(0x20000000, vectors)]))
write("elf", "bad-vectors", elf([(0x08000000, struct.pack("<II", 0x30000000, 0x08000008))]))
write("elf", "other-machine", elf([(0x08000000, vectors)], machine=3))
