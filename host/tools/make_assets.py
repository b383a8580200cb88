"""Draws the host's theme images and the museum (data file and texture atlas).

Standard library only. Run it from anywhere: it writes below the host folder
    data/theme/blue/images/*.png
    data/museum/museum_data.json, museum.atlas, museum-0.png
"""
import json
import math
import os
import struct
import zlib

HOST = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
THEME_DIR = os.path.join(HOST, "data", "theme", "blue", "images")
MUSEUM_DIR = os.path.join(HOST, "data", "museum")
ATLAS_NAME = "museum"                      # data/museum/museum.atlas
ATLAS_URL_BASE = "data/museum/" + ATLAS_NAME

GLYPH = (240, 244, 250, 255)               # colour of the icon glyphs


# ---------------------------------------------------------------- PNG writer

def write_png(path, width, height, rgba):
    """Writes 8-bit RGBA rows (top row first) as a PNG file."""
    def chunk(tag, data):
        body = tag + data
        return (struct.pack(">I", len(data)) + body
                + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF))
    stride = width * 4
    raw = b"".join(b"\x00" + bytes(rgba[y * stride:(y + 1) * stride])
                   for y in range(height))
    png = (b"\x89PNG\r\n\x1a\n"
           + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(raw, 9))
           + chunk(b"IEND", b""))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as fd:
        fd.write(png)


# ---------------------------------------------------------------- raster

def sd_box(px, py, cx, cy, hw, hh, r=0.0):
    """Signed distance to a rounded box centred on (cx, cy)."""
    qx = abs(px - cx) - hw + r
    qy = abs(py - cy) - hh + r
    return (math.hypot(max(qx, 0.0), max(qy, 0.0))
            + min(max(qx, qy), 0.0) - r)


def sd_segment(px, py, ax, ay, bx, by):
    """Distance to the segment a-b."""
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


class Canvas:
    """Straight-alpha RGBA float canvas; shapes are signed distance functions
    anti-aliased over one pixel. y grows downwards."""

    def __init__(self, w, h, fill=(0, 0, 0, 0)):      # fill alpha 0..1
        self.w, self.h = w, h
        self.px = [list(fill) for _ in range(w * h)]

    def blend(self, x, y, color, cov):
        dst = self.px[y * self.w + x]
        if color is None:                       # erase
            dst[3] *= 1.0 - cov
            return
        a = color[3] / 255.0 * cov
        out_a = a + dst[3] * (1.0 - a)
        if out_a <= 0.0:
            return
        for i in range(3):
            dst[i] = (color[i] * a + dst[i] * dst[3] * (1.0 - a)) / out_a
        dst[3] = out_a

    def shape(self, sdf, box, color):
        """Fills where sdf(x, y) < 0 inside box (x0, y0, x1, y1); color may
        be a function of y, or None to erase."""
        x0, y0, x1, y1 = box
        for y in range(max(0, int(y0) - 1), min(self.h, int(y1) + 2)):
            c = color(y) if callable(color) else color
            for x in range(max(0, int(x0) - 1), min(self.w, int(x1) + 2)):
                cov = 0.5 - sdf(x + 0.5, y + 0.5)
                if cov > 0.0:
                    self.blend(x, y, c, min(cov, 1.0))

    def rect(self, x, y, w, h, color, r=0.0):
        cx, cy = x + w / 2.0, y + h / 2.0
        self.shape(lambda px, py: sd_box(px, py, cx, cy, w / 2.0, h / 2.0, r),
                   (x, y, x + w, y + h), color)

    def frame(self, x, y, w, h, r, width, color):
        cx, cy = x + w / 2.0, y + h / 2.0
        self.shape(lambda px, py: abs(sd_box(px, py, cx, cy, w / 2.0, h / 2.0, r))
                   - width / 2.0, (x - width, y - width, x + w + width, y + h + width),
                   color)

    def circle(self, cx, cy, r, color):
        self.shape(lambda px, py: math.hypot(px - cx, py - cy) - r,
                   (cx - r, cy - r, cx + r, cy + r), color)

    def ring(self, cx, cy, r, width, color):
        self.shape(lambda px, py: abs(math.hypot(px - cx, py - cy) - r) - width / 2.0,
                   (cx - r - width, cy - r - width, cx + r + width, cy + r + width), color)

    def line(self, ax, ay, bx, by, width, color):
        hw = width / 2.0
        self.shape(lambda px, py: sd_segment(px, py, ax, ay, bx, by) - hw,
                   (min(ax, bx) - hw, min(ay, by) - hw, max(ax, bx) + hw, max(ay, by) + hw),
                   color)

    def polyline(self, points, width, color):
        for (ax, ay), (bx, by) in zip(points, points[1:]):
            self.line(ax, ay, bx, by, width, color)

    def mirrored(self):
        out = Canvas(self.w, self.h)
        for y in range(self.h):
            row = y * self.w
            for x in range(self.w):
                out.px[row + x] = list(self.px[row + self.w - 1 - x])
        return out

    def blit(self, src, ox, oy):
        for y in range(src.h):
            for x in range(src.w):
                self.px[(oy + y) * self.w + ox + x] = list(src.px[y * src.w + x])

    def save(self, path):
        data = bytearray()
        for p in self.px:
            data.extend(max(0, min(255, int(round(v)))) for v in p[:3])
            data.append(max(0, min(255, int(round(p[3] * 255)))))
        write_png(path, self.w, self.h, data)


# ---------------------------------------------------------------- pixel font

FONT = {  # 5x7 glyphs, one hex byte per row, bit 4 leftmost
    '0': '0e11131519110e', '1': '040c040404040e', '2': '0e11010204081f',
    '3': '1f02040201110e', '4': '02060a121f0202', '5': '1f101e0101110e',
    '6': '0608101e11110e', '7': '1f010204080808', '8': '0e11110e11110e',
    '9': '0e11110f01020c', 'A': '0e11111f111111', 'C': '0e11101010110e',
    'D': '1e11111111111e', 'E': '1f10101e10101f', 'H': '1111111f111111',
    'I': '0e04040404040e', 'K': '11121418141211', 'L': '1010101010101f',
    'M': '111b1515111111', 'N': '11111915131111', 'O': '0e11111111110e',
    'P': '1e11111e101010', 'R': '1e11111e141211', 'S': '0f10100e01011e',
    'T': '1f040404040404', 'U': '1111111111110e', ' ': '00000000000000',
}


def text(cv, s, cx, cy, max_w, max_scale, color):
    """Draws s centred on (cx, cy) at the largest scale that fits max_w."""
    scale = max(1, min(max_scale, int(max_w // (6 * len(s) - 1))))
    x = int(round(cx - (6 * len(s) - 1) * scale / 2.0))
    y = int(round(cy - 7 * scale / 2.0))
    for ch in s:
        rows = bytes.fromhex(FONT[ch])
        for j, bits in enumerate(rows):
            for i in range(5):
                if bits & (0x10 >> i):
                    cv.rect(x + i * scale, y + j * scale, scale, scale, color)
        x += 6 * scale


# ---------------------------------------------------------------- theme images

def icon_copy(cv):
    cv.frame(10, 8, 30, 36, 4, 4, GLYPH)
    cv.rect(20, 18, 38, 44, None, 6)           # clear under the front sheet
    cv.frame(24, 22, 30, 36, 4, 4, GLYPH)


def icon_save(cv):
    cv.line(32, 8, 32, 38, 5, GLYPH)
    cv.polyline([(20, 27), (32, 39), (44, 27)], 5, GLYPH)
    cv.polyline([(10, 40), (10, 54), (54, 54), (54, 40)], 5, GLYPH)


def icon_share(cv):
    pts = [(18, 32), (46, 16), (46, 48)]
    cv.line(*pts[0], *pts[1], 3.5, GLYPH)
    cv.line(*pts[0], *pts[2], 3.5, GLYPH)
    for x, y in pts:
        cv.circle(x, y, 7.5, GLYPH)


def magnifier(cv, cx, cy, r, handle=0.9):
    cv.ring(cx, cy, r, 4.5, GLYPH)
    k = (r + 2) / math.sqrt(2)
    cv.line(cx + k, cy + k, cx + k + r * handle, cy + k + r * handle, 6, GLYPH)


def icon_find(cv):
    magnifier(cv, 27, 27, 15)


def icon_find_next(cv):
    magnifier(cv, 21, 21, 12, 0.6)
    cv.line(30, 52, 56, 52, 4.5, GLYPH)
    cv.polyline([(48, 44), (56, 52), (48, 60)], 4.5, GLYPH)


def icon_left_arrow(cv):
    cv.line(14, 32, 50, 32, 5, GLYPH)
    cv.polyline([(28, 18), (14, 32), (28, 46)], 5, GLYPH)


def icon_logs(cv):
    cv.frame(14, 8, 36, 48, 4, 4, GLYPH)
    for y, w in ((20, 22), (28, 22), (36, 22), (44, 14)):
        cv.line(21, y, 21 + w, y, 3.5, GLYPH)


def but_cylinder():
    # Mid-tone with a light rim, so white text stays readable and the image
    # can still be tinted; corners fit inside a 16 px border.
    cv = Canvas(64, 64)
    cv.rect(1, 1, 62, 62, lambda y: (140 - 0.6 * y, 148 - 0.6 * y, 164 - 0.6 * y, 225), 14)
    cv.frame(1.5, 1.5, 61, 61, 13.5, 1.5, (220, 226, 236, 150))
    return cv


def focused_overlay():
    cv = Canvas(64, 64)
    cx = cy = 32
    for y in range(64):
        for x in range(64):
            d = -sd_box(x + 0.5, y + 0.5, cx, cy, 31, 31, 8)   # depth inside
            if d > 0:
                glow = math.exp(-d / 3.5)
                a = 0.08 + 0.85 * glow if d > 1 else d * 0.93
                cv.px[y * 64 + x] = [255, 255, 255, min(a, 0.93)]
    return cv


def make_theme():
    icons = {"copy": icon_copy, "save": icon_save, "share": icon_share,
             "find": icon_find, "find_next": icon_find_next,
             "left_arrow": icon_left_arrow, "logs": icon_logs}
    images = {}
    for name, draw in icons.items():
        cv = Canvas(64, 64)
        draw(cv)
        images[name] = cv
    images["find_previous"] = images["find_next"].mirrored()
    images["but_cylinder"] = but_cylinder()
    images["bkank"] = Canvas(32, 32, (18, 34, 68, 1.0))
    images["focused_overlay"] = focused_overlay()
    for name, cv in images.items():
        cv.save(os.path.join(THEME_DIR, name + ".png"))
    return sorted(images)


# ---------------------------------------------------------------- museum

PIC_W, PIC_H = 240, 150
SILVER, GOLD = (196, 198, 204, 255), (214, 176, 84, 255)

# picture id -> style, maker, model, body, pins, accent (lid or label), text, pins per side
CHIPS = {
    "intel_4004": ("dip", "INTEL", "4004",
        (232, 226, 210, 255), GOLD, (150, 150, 150, 255), (40, 40, 48, 255), 8),
    "intel_8086": ("dip", "INTEL", "8086",
        (112, 86, 138, 255), GOLD, GOLD, (250, 250, 250, 255), 20),
    "intel_80386": ("square", "INTEL", "80386",
        (176, 176, 182, 255), GOLD, (120, 120, 128, 255), (250, 250, 250, 255), 14),
    "intel_pentium": ("square", "INTEL", "PENTIUM",
        (226, 224, 216, 255), GOLD, GOLD, (60, 44, 16, 255), 14),
    "amd_am386": ("square", "AMD", "AM386",
        (36, 36, 40, 255), SILVER, (0, 150, 110, 255), (250, 250, 250, 255), 12),
    "amd_k6": ("square", "AMD", "K6",
        (204, 204, 198, 255), GOLD, (64, 66, 72, 255), (80, 220, 150, 255), 14),
    "amd_athlon_64": ("square", "AMD", "ATHLON 64",
        (30, 110, 62, 255), GOLD, (194, 198, 204, 255), (24, 28, 36, 255), 14),
    "mos_6502": ("dip", "MOS", "6502",
        (54, 48, 44, 255), SILVER, (200, 60, 50, 255), (246, 246, 246, 255), 20),
    "motorola_68000": ("dip", "MOTOROLA", "68000",
        (222, 222, 222, 255), GOLD, (40, 70, 150, 255), (250, 250, 250, 255), 32),
    "arm1": ("square", "ACORN", "ARM1",
        (30, 30, 34, 255), SILVER, (50, 130, 220, 255), (250, 250, 250, 255), 12),
}


def draw_chip(style, maker, model, body, pin, accent, ink, pins):
    cv = Canvas(PIC_W, PIC_H)
    shadow = (0, 0, 0, 70)
    if style == "dip":
        bx, by, bw, bh = 16, 40, 208, 70
        pitch = bw / pins
        for i in range(pins):
            x = bx + pitch * (i + 0.5) - pitch * 0.22
            for y in (by - 14, by + bh):
                cv.rect(x, y, pitch * 0.44, 14, pin, 1)
        cv.rect(bx + 3, by + 4, bw, bh, shadow, 6)
        cv.rect(bx, by, bw, bh, body, 6)
        cv.shape(lambda px, py: max(math.hypot(px - bx, py - by - bh / 2.0) - 9,
                                    bx - px), (bx, by, bx + 9, by + bh), (0, 0, 0, 90))  # notch
        cv.circle(bx + 16, by + bh - 12, 4, (0, 0, 0, 80))       # pin 1 mark
        cv.rect(bx + 26, by + 10, bw - 52, bh - 20, accent, 4)
        text(cv, maker, 120, by + 22, 120, 2, ink)
        text(cv, model, 120, by + 45, bw - 70, 3, ink)
    else:
        s, bx, by = 122, 59, 14
        pitch = s / pins
        for i in range(pins):
            p = pitch * (i + 0.5) - pitch * 0.2
            cv.rect(bx + p, by - 8, pitch * 0.4, 8, pin, 1)
            cv.rect(bx + p, by + s, pitch * 0.4, 8, pin, 1)
            cv.rect(bx - 8, by + p, 8, pitch * 0.4, pin, 1)
            cv.rect(bx + s, by + p, 8, pitch * 0.4, pin, 1)
        cv.rect(bx + 3, by + 4, s, s, shadow, 6)
        cv.rect(bx, by, s, s, body, 6)
        cv.circle(bx + 10, by + 10, 3.5, (0, 0, 0, 90))          # pin 1 mark
        cv.rect(bx + 16, by + 16, s - 32, s - 32, accent, 5)
        lines = model.split()
        text(cv, maker, 120, by + 34 - 8 * (len(lines) - 1), s - 40, 2, ink)
        for n, line in enumerate(lines):
            text(cv, line, 120, by + 62 + 24 * n - 10 * (len(lines) - 1),
                 s - 36, 4 if len(lines) == 1 else 3, ink)
    return cv


def rec(gen_label, gen, facts, history, pic):
    record = {gen_label: gen} if gen_label else {}
    record.update(facts)
    record["Historic background"] = history
    record["image"] = "%s/%s.png" % (ATLAS_URL_BASE, pic)
    return record


INTEL, AMD = "Generation of Intel Architecture", "Generation of AMD Architecture "

MUSEUM = {
    "Intel": {
        "Intel 4004": rec(INTEL, "1", {
            "Introduced": "1971", "Architecture": "4-bit",
            "Instruction set": "MCS-4, 46 instructions", "Cores": "1",
            "Technology": "10 \u00b5m PMOS", "Technology (transistors)": "2,300",
            "Frequency": "108 kHz - 740 kHz",
            "Example system": "Busicom 141-PF calculator", "Cache": "None"},
            "The 4004 was the first commercially available single-chip "
            "microprocessor. Federico Faggin, Ted Hoff, Stanley Mazor and "
            "Busicom's Masatoshi Shima designed it for the Japanese calculator "
            "maker Busicom; Intel later regained the rights to sell it to "
            "other customers.", "intel_4004"),
        "Intel 8086": rec(INTEL, "2", {
            "Introduced": "1978", "Architecture": "16-bit",
            "Instruction set": "x86", "Cores": "1",
            "Technology": "3 \u00b5m HMOS", "Technology (transistors)": "29,000",
            "Frequency": "5 MHz - 10 MHz",
            "Example system": "IBM PS/2 Model 30", "Cache": "None"},
            "The 8086 introduced the x86 instruction set, which personal "
            "computers still run today in extended form. Its 20-bit address "
            "bus reaches 1 MB of memory through segments. The IBM PC used its "
            "sibling, the 8088, which has an 8-bit external data bus.",
            "intel_8086"),
        "Intel 80386": rec(INTEL, "3", {
            "Introduced": "1985", "Architecture": "32-bit",
            "Instruction set": "IA-32 (x86)", "Cores": "1",
            "Technology (transistors)": "275,000",
            "Frequency": "12 MHz - 33 MHz",
            "Example system": "Compaq Deskpro 386", "Cache": "None"},
            "The 80386 extended x86 to 32 bits and added paged virtual "
            "memory, founding the IA-32 architecture. Compaq shipped the "
            "first 386 PC, the Deskpro 386, in 1986, ahead of IBM. Linux was "
            "first written for a 386 PC in 1991.", "intel_80386"),
        "Intel Pentium": rec(INTEL, "4", {
            "Introduced": "1993", "Architecture": "32-bit, superscalar",
            "Instruction set": "IA-32 (x86)", "Cores": "1",
            "Technology": "0.8 \u00b5m BiCMOS (first models)",
            "Technology (transistors)": "3.1 million (first models)",
            "Frequency": "60 MHz - 66 MHz (first models)",
            "Cache L1": "8 KB instruction + 8 KB data"},
            "The Pentium was the first superscalar x86 processor, able to "
            "execute two instructions per clock cycle. Intel gave it a name "
            "instead of the number 586 because numbers could not be "
            "trademarked. A flaw in its floating-point divider, the FDIV bug, "
            "led Intel to offer replacement chips in 1994.", "intel_pentium"),
    },
    "AMD": {
        "AMD Am386": rec(AMD, "1", {
            "Introduced": "1991", "Architecture": "32-bit",
            "Instruction set": "IA-32 (x86), Intel 80386 compatible",
            "Cores": "1", "Frequency": "up to 40 MHz", "Cache": "None"},
            "The Am386 was AMD's compatible version of the Intel 80386. Its "
            "launch was delayed by legal disputes with Intel. Its 40 MHz "
            "model outpaced Intel's fastest 386, which ran at 33 MHz, and "
            "was popular in low-cost PCs.", "amd_am386"),
        "AMD K6": rec(AMD, "2", {
            "Introduced": "1997", "Architecture": "32-bit",
            "Instruction set": "IA-32 (x86) with MMX", "Cores": "1",
            "Technology": "0.35 \u00b5m CMOS (later 0.25 \u00b5m)",
            "Technology (transistors)": "8.8 million",
            "Frequency": "166 MHz - 300 MHz",
            "Cache L1": "32 KB instruction + 32 KB data"},
            "The K6 grew out of the Nx686 design of NexGen, a company that "
            "AMD acquired in 1996. It fitted the Socket 7 mainboards of the "
            "Intel Pentium and competed with the Pentium II at a lower "
            "price.", "amd_k6"),
        "AMD Athlon 64": rec(AMD, "3", {
            "Introduced": "2003", "Architecture": "64-bit",
            "Instruction set": "AMD64 (x86-64)", "Cores": "1",
            "Technology": "130 nm SOI (first models)",
            "Frequency": "2.0 GHz and up",
            "Cache L1": "64 KB instruction + 64 KB data",
            "Cache L2": "512 KB or 1 MB"},
            "The Athlon 64 was the first 64-bit x86 processor for desktop "
            "PCs, bringing AMD's 64-bit extension of x86 to home users. It "
            "also moved the memory controller onto the processor chip. Intel "
            "later adopted the same 64-bit extension for its own "
            "processors.", "amd_athlon_64"),
    },
    "Other_Designs": {
        "MOS 6502": rec(None, None, {
            "Introduced": "1975", "Architecture": "8-bit, 16-bit address bus",
            "Instruction set": "6502, 56 instructions", "Cores": "1",
            "Technology": "NMOS", "Technology (transistors)": "3,510",
            "Frequency": "1 MHz - 2 MHz",
            "Example systems": "Apple II, Commodore PET, BBC Micro",
            "Cache": "None"},
            "The 6502 was designed at MOS Technology by a team around Chuck "
            "Peddle that had left Motorola. Sold for 25 US dollars when "
            "rival processors cost several times as much, it and its "
            "variants powered many home computers and game consoles of the "
            "late 1970s and 1980s.", "mos_6502"),
        "Motorola 68000": rec(None, None, {
            "Introduced": "1979",
            "Architecture": "32-bit registers, 16-bit data bus, 24-bit address bus",
            "Instruction set": "68k", "Cores": "1", "Technology": "HMOS",
            "Frequency": "4 MHz - 16.67 MHz",
            "Example systems": "Apple Macintosh, Commodore Amiga, Atari ST",
            "Cache": "None"},
            "The 68000 combined 32-bit registers and a flat 24-bit address "
            "space with a 16-bit data bus. It powered the first Apple "
            "Macintosh in 1984 as well as the Commodore Amiga and Atari ST "
            "home computers.", "motorola_68000"),
        "ARM1": rec(None, None, {
            "Introduced": "1985", "Architecture": "32-bit RISC, 26-bit address space",
            "Instruction set": "ARM (ARMv1)", "Cores": "1",
            "Technology": "3 \u00b5m", "Technology (transistors)": "about 25,000",
            "Example system": "ARM Evaluation System for the BBC Micro",
            "Cache": "None"},
            "The ARM1 was designed at Acorn Computers by Sophie Wilson and "
            "Steve Furber and made by VLSI Technology; the first chips "
            "worked in April 1985. It drew so little power that a test chip "
            "kept running with its supply disconnected, fed by its input "
            "signals. Its descendants became the most widely used processors "
            "in phones and embedded devices.", "arm1"),
    },
}


def make_museum():
    pad, cols = 2, 2
    ids = list(CHIPS)
    rows = (len(ids) + cols - 1) // cols
    page_w, page_h = cols * (PIC_W + pad) + pad, rows * (PIC_H + pad) + pad
    page = Canvas(page_w, page_h)
    regions = {}
    for n, pic in enumerate(ids):
        x = pad + (n % cols) * (PIC_W + pad)
        y = pad + (n // cols) * (PIC_H + pad)
        page.blit(draw_chip(*CHIPS[pic]), x, y)
        regions[pic] = [x, page_h - y - PIC_H, PIC_W, PIC_H]   # y from the bottom
    page_name = ATLAS_NAME + "-0.png"
    page.save(os.path.join(MUSEUM_DIR, page_name))
    with open(os.path.join(MUSEUM_DIR, ATLAS_NAME + ".atlas"), "w") as fd:
        json.dump({page_name: regions}, fd)
    for group in MUSEUM.values():
        for record in group.values():
            assert record["image"][len(ATLAS_URL_BASE) + 1:-4] in regions
    with open(os.path.join(MUSEUM_DIR, "museum_data.json"), "w") as fd:
        json.dump(MUSEUM, fd, indent=1)                   # ASCII with \u escapes
        fd.write("\n")
    return ids


if __name__ == "__main__":
    print("theme:", ", ".join(make_theme()))
    print("museum:", ", ".join(make_museum()))
