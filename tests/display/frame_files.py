"""Frame files for the camera stand-in's tests: small files whose headers
claim a picture of gigabytes (most of them decode to it), and plain pictures
in the same formats, each byte order and container the engine reads."""

import io
import struct
import zlib

from PIL import Image


def write_png_bomb(path, width, height):
    """A true 1-bit grey PNG of width x height: a few kilobytes on disk, more
    than a gigabyte once decoded to colour."""
    row = b"\0" * (1 + (width + 7) // 8)
    packer = zlib.compressobj(9)
    data = b"".join(packer.compress(row) for _ in range(height)) + packer.flush()

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    path.write_bytes(b"\x89PNG\r\n\x1a\n"
                     + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 1, 0, 0, 0, 0))
                     + chunk(b"IDAT", data) + chunk(b"IEND", b""))


def write_deflate_tiff(path, width, height):
    """A grey TIFF of width x height in deflate-compressed one-row strips that
    all share one compressed row: a few hundred kilobytes on disk, more than a
    gigabyte once decoded to colour."""
    row = zlib.compress(b"\0" * width, 9)
    short, long_ = 3, 4
    entries = [(256, long_, 1, width), (257, long_, 1, height), (258, short, 1, 8),
               (259, short, 1, 8),  # deflate
               (262, short, 1, 1), (273, long_, height, None), (277, short, 1, 1),
               (278, long_, 1, 1), (279, long_, height, None)]
    offsets_at = 8 + 2 + 12 * len(entries) + 4
    counts_at = offsets_at + 4 * height
    row_at = counts_at + 4 * height
    ifd = struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        if value is None:
            value = offsets_at if tag == 273 else counts_at
        ifd += struct.pack("<HHI", tag, kind, count)
        ifd += struct.pack("<I", value) if kind == long_ else struct.pack("<HH", value, 0)
    ifd += struct.pack("<I", 0)
    path.write_bytes(b"II" + struct.pack("<HI", 42, 8) + ifd
                     + struct.pack(f"<{height}I", *[row_at] * height)
                     + struct.pack(f"<{height}I", *[len(row)] * height) + row)


def write_jpeg_with_a_stray_byte(path, width, height):
    """A small JPEG whose frame header claims width x height, with one stray
    byte before that header's marker: libjpeg passes over it (with a warning)
    and decodes the whole claimed size."""
    buf = io.BytesIO()
    Image.new("RGB", (16, 16), (90, 90, 90)).save(buf, "JPEG")
    data = bytearray(buf.getvalue())
    at = 2
    while data[at + 1] != 0xC0:
        at += 2 + struct.unpack(">H", data[at + 2:at + 4])[0]
    struct.pack_into(">HH", data, at + 5, height, width)
    path.write_bytes(data[:at] + b"\0" + data[at:])


# --- TIFF -----------------------------------------------------------------

SHORT, LONG, LONG8 = 3, 4, 16
_SIZES = {SHORT: (2, "H"), LONG: (4, "I"), LONG8: (8, "Q")}


def tiff_file(entries_for, blobs, big_endian=False, bigtiff=False):
    """A TIFF of one directory followed by `blobs` (picture data).
    entries_for(offsets of the blobs) gives the directory's entries as
    (tag, type, [values]) in tag order; values that do not fit in the entry
    are placed after the directory."""
    order = ">" if big_endian else "<"
    field, count_code = (8, "Q") if bigtiff else (4, "I")
    header_size = 16 if bigtiff else 8
    entries = entries_for([0] * len(blobs))
    ifd_size = (8 + 20 * len(entries) + 8) if bigtiff else (2 + 12 * len(entries) + 4)
    extra_at = header_size + ifd_size
    extra_size = sum(_SIZES[kind][0] * len(values) for _, kind, values in entries
                     if _SIZES[kind][0] * len(values) > field)
    offsets, at = [], extra_at + extra_size
    for blob in blobs:
        offsets.append(at)
        at += len(blob)
    entries = entries_for(offsets)

    if bigtiff:
        out = (b"MM" if big_endian else b"II") + struct.pack(order + "HHHQ", 43, 8, 0, header_size)
        out += struct.pack(order + "Q", len(entries))
    else:
        out = (b"MM" if big_endian else b"II") + struct.pack(order + "HI", 42, header_size)
        out += struct.pack(order + "H", len(entries))
    extra = b""
    for tag, kind, values in entries:
        size, code = _SIZES[kind]
        data = struct.pack(order + code * len(values), *values)
        out += struct.pack(order + "HH" + count_code, tag, kind, len(values))
        if len(data) <= field:
            out += data + b"\0" * (field - len(data))
        else:
            out += struct.pack(order + count_code, extra_at + len(extra))
            extra += data
    out += b"\0" * field  # no next directory
    assert len(out) == extra_at and len(extra) == extra_size
    return out + extra + b"".join(blobs)


def write_tiled_tiff(path, width, height, big_endian=False, bigtiff=False, tile=512):
    """A grey TIFF of width x height in deflate-compressed tiles (512 x 512
    unless told) that all share one compressed tile: some 30 KB on disk for
    30000 x 30000, which a decoder unpacks into gigabytes."""
    # Compressed a row at a time: a test's own memory stays small (a child
    # process's peak counts its parent's from before it started).
    packer = zlib.compressobj(9)
    row = b"\0" * tile
    data = b"".join(packer.compress(row) for _ in range(tile)) + packer.flush()
    count = -(-width // tile) * -(-height // tile)
    offset_kind = LONG8 if bigtiff else LONG
    size_kind = LONG8 if bigtiff else LONG

    def entries(offsets):
        return [(256, LONG, [width]), (257, LONG, [height]), (258, SHORT, [8]),
                (259, SHORT, [8]),  # deflate
                (262, SHORT, [1]), (277, SHORT, [1]), (322, LONG, [tile]), (323, LONG, [tile]),
                (324, offset_kind, [offsets[0]] * count), (325, size_kind, [len(data)] * count)]

    path.write_bytes(tiff_file(entries, [data], big_endian, bigtiff))


def write_plain_tiff(path, image, big_endian=False, bigtiff=False):
    """The PIL image as an uncompressed RGB TIFF in one strip."""
    pixels = image.convert("RGB").tobytes()
    width, height = image.size

    def entries(offsets):
        return [(256, LONG, [width]), (257, LONG, [height]), (258, SHORT, [8, 8, 8]),
                (259, SHORT, [1]), (262, SHORT, [2]), (273, LONG, [offsets[0]]),
                (277, SHORT, [3]), (278, LONG, [height]), (279, LONG, [len(pixels)])]

    path.write_bytes(tiff_file(entries, [pixels], big_endian, bigtiff))


# --- WebP -----------------------------------------------------------------

def _lossless_bitstream(width, height):
    """A lossless (VP8L) bitstream of width x height in one colour: each of
    its prefix codes has a single symbol, so its pixels take no bits at all."""
    bits, count = 0, 0

    def put(value, n):
        nonlocal bits, count
        bits |= value << count
        count += n

    put(0x2F, 8)  # the lossless signature
    put(width - 1, 14)
    put(height - 1, 14)
    put(0, 4)  # no alpha hint, version 0
    put(0, 3)  # no transform, no colour cache, no meta prefix codes
    for symbol in (0, 128, 128, 255, 0):  # green, red, blue, alpha, distance
        put(0b101, 3)  # a simple code of one symbol, written in 8 bits
        put(symbol, 8)
    return bits.to_bytes((count + 7) // 8, "little")


def _riff_webp(*chunks):
    body = b"WEBP"
    for fourcc, data in chunks:
        body += fourcc + struct.pack("<I", len(data)) + data + b"\0" * (len(data) % 2)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def write_webp(path, width, height):
    """A lossless WebP of width x height in one colour (a few dozen bytes on
    disk)."""
    path.write_bytes(_riff_webp((b"VP8L", _lossless_bitstream(width, height))))


def write_extended_webp(path, width, height):
    """The same picture in the extended container, whose canvas gives the
    size."""
    vp8x = struct.pack("<I", 0) + (width - 1).to_bytes(3, "little") \
        + (height - 1).to_bytes(3, "little")
    path.write_bytes(_riff_webp((b"VP8X", vp8x), (b"VP8L", _lossless_bitstream(width, height))))


def write_lossy_webp_header(path, width, height):
    """A lossy (VP8) WebP key frame's header claiming width x height, with no
    picture data after it."""
    frame = bytes([0x10, 0x02, 0x00, 0x9D, 0x01, 0x2A]) + struct.pack("<HH", width, height)
    path.write_bytes(_riff_webp((b"VP8 ", frame)))


def write_plain_webp(path, image, kind):
    """The PIL image as a WebP of `kind`: "lossy" (VP8), "lossless" (VP8L) or
    "extended" (VP8X: lossy with a see-through alpha channel)."""
    buf = io.BytesIO()
    if kind == "extended":
        rgba = image.convert("RGBA")
        rgba.putalpha(254)
        rgba.save(buf, "WEBP", quality=90)
    else:
        image.convert("RGB").save(buf, "WEBP", quality=90, lossless=kind == "lossless")
    data = buf.getvalue()
    assert data[12:16] == {"lossy": b"VP8 ", "lossless": b"VP8L", "extended": b"VP8X"}[kind]
    path.write_bytes(data)
