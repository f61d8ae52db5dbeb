#!/usr/bin/env python3
"""Writes the seed corpus of the read_frame fuzz target: valid frames of every
opcode and at the limits, and frames broken in each way the decoder refuses.
Files are named after what they hold; running it again rewrites the same bytes
and leaves other files (regression cases found by the fuzzer) alone.

    fuzz/make_corpus.py            # writes fuzz/corpus/read_frame/
"""
import pathlib
import struct

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus" / "read_frame"
TEXT_MIME = b"text/plain;charset=utf-8"
MAX_MIME_LEN = 256
MAX_DATA_LEN = 1048576
UNREAD = b"text/plain never read"


def header(opcode, seq, mime_len, data_len, version=2, reserved=0):
    return struct.pack("<BBHIII", version, opcode, reserved, seq, mime_len, data_len)


def frame(opcode, seq, mime=b"", data=b"", **fields):
    return header(opcode, seq, len(mime), len(data), **fields) + mime + data


def utf8_mime_of_max_len():
    # Two-byte characters up to exactly MAX_MIME_LEN bytes.
    mime = b"text/x;n=" + "é".encode() * 123 + b"x"
    assert len(mime) == MAX_MIME_LEN
    return mime


SEEDS = {
    # Valid frames.
    "empty_reply_seq7": frame(4, 7),
    "set_clipboard_text": frame(1, 258, TEXT_MIME, b"hello"),
    "get_clipboard_request_png": frame(2, 1, b"image/png"),
    "get_clipboard_reply_binary": frame(3, 0xFFFFFFFF, b"application/octet-stream",
                                        bytes(range(256))),
    "open_url": frame(5, 42, b"", b"https://example.org/path?q=1"),
    "error_reply": frame(6, 3, TEXT_MIME, b"spawn wl-copy"),
    "mime_max_len_utf8": frame(1, 9, utf8_mime_of_max_len(), b"x"),
    "reserved_bytes_set": frame(4, 11, reserved=0x55AA),
    "two_frames": frame(4, 1) + frame(1, 2, TEXT_MIME, b"second"),
    # Refused headers, followed by bytes that must stay unread.
    "version_mismatch": header(9, 1, 0, 0, version=3) + UNREAD,
    "unknown_opcode_0": header(0, 1, 0, 0) + UNREAD,
    "unknown_opcode_7": header(7, 1, 0, 0) + UNREAD,
    "mime_too_large": header(1, 1, MAX_MIME_LEN + 1, MAX_DATA_LEN + 1) + UNREAD,
    "data_too_large": header(1, 1, 0, MAX_DATA_LEN + 1) + UNREAD,
    "lengths_max_u32": header(1, 1, 0xFFFFFFFF, 0xFFFFFFFF) + UNREAD,
    # Broken bodies and early ends of stream.
    "no_bytes": b"",
    "header_truncated": frame(4, 7)[:10],
    "mime_truncated": frame(1, 1, TEXT_MIME, b"data")[:20],
    "data_truncated": frame(1, 1, TEXT_MIME, b"data")[:-1],
    "data_max_len_truncated": header(3, 1, 0, MAX_DATA_LEN) + b"only a little",
    "mime_invalid_utf8": frame(1, 1, b"\xc3\x28", b"abc"),
    "mime_overlong_utf8": frame(1, 1, b"text/\xc0\xaf", b""),
}


def main():
    CORPUS.mkdir(parents=True, exist_ok=True)
    for name, content in SEEDS.items():
        (CORPUS / name).write_bytes(content)


if __name__ == "__main__":
    main()
