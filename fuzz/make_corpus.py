#!/usr/bin/env python3
"""Writes the seed corpora of the read_frame and reply fuzz targets: for
read_frame, valid frames of every opcode and at the limits, and frames broken
in each way the decoder refuses; for reply, a first byte that chooses the
request (0 GetClipboardRequest, 1 OpenUrl, both of seq 7) and what the guest's
service answers. Files are named after what they hold; running it again
rewrites the same bytes and leaves other files (regression cases found by the
fuzzer) alone.

    fuzz/make_corpus.py            # writes fuzz/corpus/read_frame/ and fuzz/corpus/reply/
"""
import pathlib
import struct

CORPORA = pathlib.Path(__file__).resolve().parent / "corpus"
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


GET = b"\x00"
OPEN_URL = b"\x01"
REPLY_SEEDS = {
    "get_reply": GET + frame(3, 7, TEXT_MIME, b"guest text"),
    "get_empty_reply": GET + frame(4, 7),
    "get_error_reply": GET + frame(6, 7, TEXT_MIME, b"wl-paste: \x1b]52;c;?\x07"),
    "get_reply_other_seq": GET + frame(3, 8, TEXT_MIME, b"stale"),
    "get_reply_then_more": GET + frame(3, 7, TEXT_MIME, b"x") + frame(4, 7),
    "get_closed_at_once": GET,
    "get_header_truncated": GET + frame(3, 7)[:9],
    "get_data_truncated": GET + frame(3, 7, TEXT_MIME, b"cut short")[:-2],
    "get_data_too_large": GET + header(3, 7, 0, MAX_DATA_LEN + 1),
    "get_mime_invalid_utf8": GET + frame(3, 7, b"text/\xff", b"x"),
    "open_url_closed": OPEN_URL,
    "open_url_answered": OPEN_URL + frame(4, 7),
}


def write(folder, seeds):
    folder.mkdir(parents=True, exist_ok=True)
    for name, content in seeds.items():
        (folder / name).write_bytes(content)


def main():
    write(CORPORA / "read_frame", SEEDS)
    write(CORPORA / "reply", REPLY_SEEDS)


if __name__ == "__main__":
    main()
