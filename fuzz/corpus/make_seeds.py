#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target into fuzz/corpus/<target>/.

Seeds are small valid inputs (archives made by zipfile, real request and answer heads, settings
images, XML, URLs, protocol datagrams), so that a short fuzzing run starts from the shapes a parser
meets in use instead of searching for them from nothing. Each target's input layout (prefix bytes
that pick a chunk size, a code page, ...) is described at the top of its fuzz/<target>.cpp.

Run from anywhere: python3 fuzz/corpus/make_seeds.py (the output is deterministic).
"""
import io
import os
import random
import shutil
import struct
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
# Fixed times and a fixed random stream make the files the same on every run.
TIME = (2026, 12, 12, 18, 30, 0)
random.seed(2026)


def write(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode('utf-8')
    assert len(data) <= 8192, (target, name, len(data))
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


def zip_bytes(members, compression=zipfile.ZIP_DEFLATED, comment=b'', zip64=False, stream=False):
    """An archive made by zipfile; with stream=True written to a stream that cannot seek, which
    gives data descriptors after the members."""
    class Forward(io.RawIOBase):
        def __init__(self):
            self.data = bytearray()

        def writable(self):
            return True

        def write(self, b):
            self.data += b
            return len(b)

    out = Forward() if stream else io.BytesIO()
    with zipfile.ZipFile(out, 'w', compression) as z:
        for item in members:
            name, data = item[0], item[1]
            info = name if isinstance(name, zipfile.ZipInfo) else zipfile.ZipInfo(name, TIME)
            info.compress_type = item[2] if len(item) > 2 else compression
            with z.open(info, 'w', force_zip64=zip64) as f:
                f.write(data)
        z.comment = comment
    return bytes(out.data) if stream else out.getvalue()


class Cp437Info(zipfile.ZipInfo):
    """A name written in code page 437 without the UTF-8 flag, as old archivers do."""

    def _encodeFilenameFlags(self):
        return self.filename.encode('cp437'), self.flag_bits


def utf16(text):
    return text.encode('utf-16-le')


# ZipArchiveFuzz: whole archives.
mixed = b' '.join(random.choice([b'alpha', b'beta', b'gamma', b'\r\n']) for _ in range(600))
write('ZipArchiveFuzz', 'stored-and-deflated.zip',
      zip_bytes([('readme.txt', b'Hello, zip! Hello, zip!'), ('dir/', b''),
                 ('dir/mixed.txt', mixed), ('stored.bin', bytes(range(256)), zipfile.ZIP_STORED)]))
write('ZipArchiveFuzz', 'zeros-32773.zip', zip_bytes([('zeros.bin', bytes(32773))]))
write('ZipArchiveFuzz', 'zip64.zip', zip_bytes([('a.txt', b'a' * 300), ('b.txt', b'bee')], zip64=True))
write('ZipArchiveFuzz', 'data-descriptors.zip',
      zip_bytes([('streamed.txt', mixed[:900]), ('empty.txt', b'')], stream=True))
write('ZipArchiveFuzz', 'comment.zip', zip_bytes([('m.txt', b'member')], comment=b'an archive comment'))
write('ZipArchiveFuzz', 'cp437-names.zip',
      zip_bytes([(Cp437Info('caf\u00e9.txt', TIME), b'e acute'), (Cp437Info('caf\u00e8.txt', TIME), b'e grave'),
                 ('na\u00efve.txt', b'utf-8 flagged')]))
write('ZipArchiveFuzz', 'empty.zip', zip_bytes([]))

# SettingsImageFuzz: settings stores as zip images, in the folder layout and the plain layout.
def index(text):
    return utf16('\ufeff<?xml version="1.0" encoding="utf-16"?>\r\n' + text)


write('SettingsImageFuzz', 'folders.zip', zip_bytes([
    ('index.xml', index('<index>\r\n\t<data colour="blue"/>\r\n\t<file name="cert"/>\r\n'
                        '\t<file name="big"/>\r\n\t<folder name="Program"/>\r\n</index>\r\n')),
    ('cert', b'secret bytes'),
    ('big', bytes(32773)),
    ('Program/index.xml', index('<index>\r\n\t<data version="7"/>\r\n\t<file name="blob"/>\r\n</index>\r\n')),
    ('Program/blob', b'\x00\x01\x02'),
]))
write('SettingsImageFuzz', 'plain.zip', zip_bytes([
    ('index.xml', index('<plainindex>\r\n\t<data colour="red"/>\r\n\t<file name="cert"/>\r\n'
                        '\t<folder name="Program">\r\n\t\t<data version="8"/>\r\n\t\t<file name="blob"/>\r\n'
                        '\t</folder>\r\n</plainindex>\r\n')),
    ('cert', b'plain secret'),
    ('Program_blob', b'blob of the plain layout'),
]))
write('SettingsImageFuzz', 'utf8-index.zip', zip_bytes([
    ('index.xml', '<?xml version="1.0" encoding="utf-8"?>\n<index><data a="1" b="two"/></index>\n'.encode())]))

# XMLParserFuzz: documents (an odd size is read as UTF-8, an even one as UTF-16 when unmarked).
write('XMLParserFuzz', 'command.xml',
      '<?xml version="1.0" encoding="utf-8"?>\n<command name="install" url="http://10.0.0.1/pkg.zip">'
      '<arg value="a &amp; b &lt;c&gt; &quot;q&quot; &#160;&#x41;"/>\n<!-- a comment with > inside -->'
      '<text>some   text\r\n\tand more</text></command>\n ')
write('XMLParserFuzz', 'settings-index.xml',
      index('<index>\r\n\t<data colour="blue" size="10"/>\r\n\t<folder name="Program"/>\r\n</index>\r\n'))
write('XMLParserFuzz', 'nested.xml', '<a><b><c d="1"/><c d="2">x</c></b><e/></a>')
# Many nodes in few bytes: empty elements, and texts between them (each its own node).
write('XMLParserFuzz', 'many-elements.xml', '<r>' + '<x/>' * 2000 + '</r>')
write('XMLParserFuzz', 'many-texts.xml', '<r>' + 'a<x/>' * 1600 + '</r>')
# UTF-32 declaring itself: little-endian after its mark, big-endian known by its first bytes alone.
write('XMLParserFuzz', 'utf32le-declared.xml',
      ('\ufeff<?xml version="1.0" encoding="UTF-32LE"?>\n<r a="\u00e9 &#x41;">text \U0001F600<c/>'
       '</r>').encode('utf-32-le'))
write('XMLParserFuzz', 'utf32be-unmarked-declared.xml',
      '<?xml version="1.0" encoding="utf-32"?><r><c d="1">\u0436</c></r>'.encode('utf-32-be'))
# UTF-32 without a mark, as the outside paths read it: each byte order, with no declaration, with
# one naming its own order and one naming the other, cut short, with values that are no character,
# and UCS-4 in an unusual octet order.
write('XMLParserFuzz', 'utf32le-unmarked.xml',
      '<r a="\u00e9">text \U0001F600<c d="1"/></r>'.encode('utf-32-le'))
write('XMLParserFuzz', 'utf32be-unmarked-declared-be.xml',
      '<?xml version="1.0" encoding="UTF-32BE"?>\r\n<r><c>\u0436 &amp; x</c></r>'.encode('utf-32-be'))
write('XMLParserFuzz', 'utf32le-unmarked-declared-be.xml',
      '<?xml version="1.0" encoding="UTF-32BE"?><r/>'.encode('utf-32-le'))
write('XMLParserFuzz', 'utf32le-unmarked-cut.xml', '<r a="1">text</r>'.encode('utf-32-le') + b'\0\0')
write('XMLParserFuzz', 'utf32be-unmarked-bad-values.xml',
      '<r>a'.encode('utf-32-be') + struct.pack('>I', 0x110000) + struct.pack('>I', 0xD800) + '</r>'.encode('utf-32-be'))
write('XMLParserFuzz', 'ucs4-2143-unmarked.xml', b'\0\0<\0\0\0r\0\0\0/\0\0\0>\0')
# Character references past the last character, decimal and hexadecimal.
write('XMLParserFuzz', 'reference-out-of-range.xml',
      '<r a="&#1114112;">&#99999999999999999999;&#x110000;&#x10FFFF;</r>')

# URLFuzz: byte 0 = form (0: one byte per unit), byte 1 = code page index (0: UTF-8).
for i, url in enumerate(['http://user:pw@example.com:8080/a/b/c.html?x=1&y=%20z&name=%D0%B0#frag',
                         'https://[::1]:8443/admin/listeners.zip?filter=%2Fa%0A%2Fb',
                         'rtmp://10.0.0.1/live/stream?token=abc+def',
                         'udp://239.0.0.1:1234', 'file:///C:/dir/a.zip::sub/member.txt']):
    write('URLFuzz', 'url-%d' % i, bytes([0, 0]) + url.encode())
write('URLFuzz', 'url-utf16', bytes([1, 5]) + utf16('http://h\u00f6st.example/p\u00e4th?q=\u0444'))

# URLManagerFuzz: byte 0 = form; the rest is a path or URL of any kind the manager parses.
for i, path in enumerate(['C:\\dir\\sub\\file.txt', '/var/lib/quenfold/settings/index.xml',
                          'temp://Settings/Program/index.xml', 'http://host:81/path/page?x=1',
                          'registry://HKEY_LOCAL_MACHINE/Software/Vendor/value.string',
                          'D:\\dir\\a.zip::sub\\file.txt', 'resource://httpadminlisthtml', '\\\\server\\share\\f']):
    write('URLManagerFuzz', 'path-%d' % i, bytes([0]) + path.encode())

# HttpRequestFuzz: byte 0 = chunk size; the rest is a request head (and body) as curl sends it.
requests = [
    'GET /index.html?x=1&y=2 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n',
    'POST /backup?name=a.zip HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n'
    'Content-Length: 11\r\nConnection: keep-alive\r\n\r\nfilter=%2Fa',
    'GET http://example.com/a/b HTTP/1.1\r\nHost: example.com\r\nProxy-Connection: keep-alive\r\n\r\n',
    'GET /video.ts HTTP/1.1\r\nHost: localhost\r\nRange: bytes=100-199\r\nIf-Modified-Since: Sat, 12 Dec 2026 18:30:00 GMT\r\n'
    'Cookie: id=abc; theme=dark\r\n\r\n',
    'GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
    'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n',
    'HEAD / HTTP/1.0\r\n\r\n',
    'POST /params HTTP/1.1\r\nX-No-Colon\r\nContent-Length: 4\r\n folded\r\n\r\nabcd',
]
for i, head in enumerate(requests):
    write('HttpRequestFuzz', 'request-%d' % i, bytes([i * 5 + 3]) + head.encode())
# Large-field cases: a query of many fields, and one long field.
write('HttpRequestFuzz', 'request-many-fields', bytes([31]) + ('GET /listeners?' + '&'.join('f%d=%d' % (i, i) for i in range(900)) +
      ' HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n').encode())
write('HttpRequestFuzz', 'request-long-field', bytes([17]) + ('GET /hardware/statistics?a=1&long=' + 'x' * 7500 + '&b=%41'
      ' HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n').encode())

# HttpClientAnswerFuzz: byte 0 = chunk size; the rest is an answer head as servers send it.
answers = [
    'HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Sat, 12 Dec 2026 18:30:00 GMT\r\nContent-Type: text/html\r\n'
    'Content-Length: 612\r\nConnection: keep-alive\r\nSet-Cookie: id=abc123; Path=/; HttpOnly\r\n'
    'Set-Cookie: theme=dark; Expires=Sun, 13 Dec 2026 18:30:00 GMT\r\n\r\n',
    'HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:8080/listeners\r\nContent-Length: 0\r\n\r\n',
    'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/xml; charset=utf-8\r\n\r\n',
    'HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n\r\n',
]
for i, head in enumerate(answers):
    write('HttpClientAnswerFuzz', 'answer-%d' % i, bytes([i * 3 + 1]) + head.encode())

# HttpHeaderFuzz: byte 0 = chunk size; the rest is a header list.
write('HttpHeaderFuzz', 'headers-0', bytes([7]) + b'Host: example.com\r\nAccept: */*\r\nAccept-Encoding: gzip, deflate\r\n'
      b'Content-Length: 10\r\n\r\n')
write('HttpHeaderFuzz', 'headers-1', bytes([0]) + b'X-Folded: first\r\n  second part\r\nSet-Cookie: a=b\r\n'
      b'Set-Cookie: c=d\r\n\r\n')

# ServerBodyFuzz: byte 0 = piece size; the rest is read as a chunked body and as a multipart body
# whose boundary is its first line.
write('ServerBodyFuzz', 'chunked', bytes([4]) + b'5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\n')
write('ServerBodyFuzz', 'multipart', bytes([9]) + (
    b'XyZb\n--XyZb\r\nContent-Disposition: form-data; name="name"\r\n\r\nbackup.zip.0.2.part\r\n'
    b'--XyZb\r\nContent-Disposition: form-data; name="data"; filename="part.bin"\r\n'
    b'Content-Type: application/octet-stream\r\n\r\n\x00\x01binary\r\n--XyZb--\r\n'))

# Large-field cases: many fields, and one long field that spills.
write('ServerBodyFuzz', 'multipart-many', bytes([63]) + b'QfB\n' + b''.join(
    b'--QfB\r\nContent-Disposition: form-data; name="f%d"\r\n\r\nv%d\r\n' % (i, i) for i in range(120)) + b'--QfB--\r\n')
write('ServerBodyFuzz', 'multipart-long', bytes([40]) + b'QfB\n--QfB\r\nContent-Disposition: form-data; name="a"\r\n\r\none\r\n'
      b'--QfB\r\nContent-Disposition: form-data; name="f"; filename="big.zip"\r\n\r\n' + b'PK\x03\x04' + b'-' * 7000 +
      b'\r\n--QfB\r\nContent-Disposition: form-data; name="b"\r\n\r\ntwo\r\n--QfB--\r\n')

# HttpCryptoFuzz: byte 0 = cryptor kind, byte 1 = key length, the key, then the text.
key = bytes(range(1, 17))
for kind in range(4):
    write('HttpCryptoFuzz', 'kind-%d' % kind, bytes([kind, len(key)]) + key + b'GET /secret HTTP/1.1\r\n\r\n' * 2)

# Base64Fuzz: encoded texts.
write('Base64Fuzz', 'short', b'SGVsbG8sIHdvcmxkIQ==')
write('Base64Fuzz', 'lines', __import__('base64').encodebytes(bytes(range(256))).replace(b'\n', b'\r\n'))

# SystemTextFuzz: UTF-16LE texts peers send about themselves, and WQL queries.
for i, text in enumerate(['System: Windows 10. Lang: en_US. Memory: 8192.',
                          'System:\t\tWindows 10\r\nLang:\t\ten_US\r\nCPU App:\t3\r\n',
                          'Nexus 5 4_4', 'WinPC-0123456789ABCDEF0123456789ABCDEF',
                          '123E4567-E89B-12D3-A456-426614174000',
                          'SELECT Name, MaxClockSpeed FROM Win32_Processor']):
    write('SystemTextFuzz', 'text-%d' % i, utf16(text))

# WebSocketFrameFuzz: byte 0 = cut; the rest is what a browser sends after the handshake (masked).
def ws_frame(opcode, payload, fin=True, mask=b'\x11\x22\x33\x44'):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack('>H', n)
    else:
        head += bytes([0x80 | 127]) + struct.pack('>Q', n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


write('WebSocketFrameFuzz', 'text', bytes([0]) + ws_frame(1, b'Hello'))
write('WebSocketFrameFuzz', 'fragments-and-ping',
      bytes([2]) + ws_frame(1, b'first ', fin=False) + ws_frame(9, b'ping') + ws_frame(0, b'last'))
write('WebSocketFrameFuzz', 'binary-and-close',
      bytes([200]) + ws_frame(2, bytes(300)) + ws_frame(8, struct.pack('>H', 1000) + b'bye'))

# BitReaderFuzz: byte 0 = bit order, byte 1 = script length, the script (operation and parameter
# byte pairs), then the stream.
write('BitReaderFuzz', 'msb', bytes([1, 8, 0, 1, 1, 7, 1, 16, 2, 3]) + bytes(range(32)))
write('BitReaderFuzz', 'lsb', bytes([0, 6, 1, 32, 0, 0, 3, 5]) + bytes(range(255, 200, -1)))

# IcmpReplyFuzz: byte 0 bit 0 = an IP header leads; bytes 1-2 the identifier, 3-4 the sequence.
def checksum(data):
    if len(data) % 2:
        data += b'\x00'
    s = sum(struct.unpack('!%dH' % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def echo_reply(ident, seq, payload):
    body = struct.pack('!BBHHH', 0, 0, 0, ident, seq) + payload
    return struct.pack('!BBHHH', 0, 0, checksum(body), ident, seq) + payload


reply = echo_reply(0x1234, 7, b'quenfold ping payload')
ip = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(reply), 1, 0, 64, 1, 0, bytes([127, 0, 0, 1]),
                 bytes([127, 0, 0, 1]))
ip = ip[:10] + struct.pack('!H', checksum(ip)) + ip[12:]
write('IcmpReplyFuzz', 'with-ip', bytes([1, 0x12, 0x34, 0, 7]) + ip + reply)
write('IcmpReplyFuzz', 'without-ip', bytes([0, 0xFF, 0xFF, 0, 7]) + reply)

# OrlimRUDPPacketFuzz: datagrams, each a 2-byte little-endian length and its bytes.
invite = bytes.fromhex(
    '01000080 00000000 7F49E558 941E8F7A 00000000 00000000 7F000001 0A000002 3412 901F'
    '5C050000 00000000 C8000000 0A000000 C8000000 2C010000 64000000 70170000 10270000 E8030000'
    '00000400 C8000000 E8030000')
invite_ack = bytes([0x01, 0, 0, 0xC0]) + invite[4:]


def datagrams(*items):
    return b''.join(struct.pack('<H', len(d)) + d for d in items)


write('OrlimRUDPPacketFuzz', 'invite', datagrams(invite, invite_ack))

# Rudp2FrameFuzz: byte 0 bit 0 = reports carry the loss block; the rest is one datagram.
report = bytes([
    0x02, 0x01, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x02, 0x00, 0x00, 0x08, 0x00, 0x00, 0x56, 0x00, 0x00, 0x02,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD8, 0x03])
write('Rudp2FrameFuzz', 'report', bytes([0]) + report)
# A data packet: its 2-byte head, then a frame (type 1, reliable, number 5, 10 bytes, part 2 of 3).
write('Rudp2FrameFuzz', 'data-frame', bytes([0]) + bytes([0x00, 0x00, 0x2D, 0x00, 0x14, 0x20, 0x0C]) + b'0123456789')

# ForwardHeaderFuzz: the bytes a programmable forward reads first: a 16-byte kind identifier, then
# 0-ended strings (command: host or word, port; port-forward request: four; NAT-client hello: uid,
# session, service), then payload.
COMMAND = bytes.fromhex('38695665 75354646 93037AEB 65B03E38')
PORT_FORWARD = bytes.fromhex('3BB2A9D5 C782334A AE3F5336 E283227E')
HELLO = bytes.fromhex('6AC6F545 5905184A 89F35224 EC6EF982')


def strings(*items):
    return b''.join(s + b'\0' for s in items)


write('ForwardHeaderFuzz', 'command-target', COMMAND + strings(b'127.0.0.1', b'8080') + b'GET / HTTP/1.1\r\n\r\n')
write('ForwardHeaderFuzz', 'command-word', COMMAND + strings(b'ping', b''))
write('ForwardHeaderFuzz', 'routed-target', COMMAND + strings(b'udpn.device7:554^#router', b'554'))
write('ForwardHeaderFuzz', 'port-forward', PORT_FORWARD + strings(b'10.0.0.5', b'3389', b'portforward', b'desk'))
write('ForwardHeaderFuzz', 'nat-hello', HELLO + strings(b'DEV1', b's1', b'rtsp') + b'\x00\x01payload')
write('ForwardHeaderFuzz', 'too-long', COMMAND + b'h' * 120 + b'\0' + b'80\0')
write('ForwardHeaderFuzz', 'unknown-kind', b'\x01' * 16 + strings(b'a', b'b'))

# NatAnswerFuzz: XML as balancers and routing servers answer it (UTF-8, no declaration).
write('NatAnswerFuzz', 'balancer',
      "<answer><define name='detected-deviceuid' value='DEV1'/><define name='sessionid' value='s1'/>"
      "<natServer><natServer url='xttp://10.0.0.1:4000'/><natServer url='xttp://10.0.0.2:4000'/></natServer>"
      "</answer>")
write('NatAnswerFuzz', 'balancer-cookie',
      "<a><define name='resolved-deviceuid' value='R'/><define name='S' value='a=1&amp;sessionid=XYZ&amp;b'/>"
      "<natServer/></a>")
write('NatAnswerFuzz', 'routing-check',
      "<check info='routing 2'><item result='ok'><server uid='u1' deviceuid='DEV1' gid='g1'"
      " url='udpn.10.0.0.3:7000' time64='133489152000000000' created64='0x1F'/></item>"
      "<item result='fail'><server uid='u2'/></item></check>")
write('NatAnswerFuzz', 'routing-sessions',
      "<sessions count='2' register-fps='12.5'><item uid='u1' url='udpn.10.0.0.3:7000'/>"
      "<item uid='u2'/></sessions>")

# ServerBodyFuzz, chunked bodies on the edge of the chunked grammar: extensions with blanks and
# quoted values, trailers, and size lines a lenient reader would take ("48_", "0x48", a last chunk
# "0x5" with a request after it).
FORM72 = b'a=' + b'x' * 70
write('ServerBodyFuzz', 'chunked-extensions', bytes([7]) + b'48 \t; a = b ;c="q \\" d"\r\n' + FORM72 +
      b'\r\n000;x\r\nX-Sum: 1 2\r\nX-Empty:\r\n\r\n')
write('ServerBodyFuzz', 'chunked-underscore', bytes([2]) + b'48_\r\n' + FORM72 + b'\r\n0\r\n\r\n')
write('ServerBodyFuzz', 'chunked-hex-prefix', bytes([5]) + b'0x48\r\n' + FORM72 + b'\r\n0\r\n\r\n')
write('ServerBodyFuzz', 'chunked-smuggled', bytes([11]) + b'0x5\r\nhello\r\n0\r\n\r\nGET /hello HTTP/1.1\r\n\r\n')

# HttpRequestFuzz: a request in absolute form whose authority is not its Host.
write('HttpRequestFuzz', 'request-absolute-authority', bytes([9]) +
      b'GET http://evil.example/hardware/statistics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')
# HttpRequestFuzz: targets in absolute form without a path, with a '/' in the query, with userinfo
# or another scheme; bare CRs in a value and before a line end.
write('HttpRequestFuzz', 'request-absolute-no-path', bytes([4]) +
      b'GET http://u:p@127.0.0.1:8080?x=/hardware/statistics HTTP/1.1\r\n\r\n')
write('HttpRequestFuzz', 'request-absolute-ftp', bytes([6]) + b'GET ftp://127.0.0.1:21/etc HTTP/1.1\r\n\r\n')
write('HttpRequestFuzz', 'request-bare-cr', bytes([1]) + b'GET /p HTTP/1.1\r\nX-A: a\rb\r\nX-B: c\r\r\n\r\n')
