// ChunkedFramingRows.h: chunked bodies on the edge of the chunked grammar, as rows that the tests
// of every reader of chunks (the decoder itself, the server reading a request's body, the client
// reading an answer's) run through their reader. A reader that takes more than the grammar reads
// a body a proxy in front of it reads differently: a size "0x48" a proxy refuses or reads as 72,
// the lines after a last chunk taken for trailers where a proxy sees the next request.
#pragma once
#include <string>
#include <vector>

struct SChunkedFramingRow {
    const char* szWhat;
    std::string chunks;   // the body as sent: chunks, the last chunk, trailers, the empty line
    bool bAccepted;       // within the grammar: decoded to content; else refused whole
    std::string content;  // the decoded body of an accepted row
};

inline std::vector<SChunkedFramingRow> ChunkedFramingRows() {
    // Form bodies of 0x48 (72) and 0x2d (45) bytes, as a command form posts them.
    const std::string k72 = "a=" + std::string(70, 'x');
    const std::string k45 = "a=" + std::string(43, 'y');
    const std::string kEnd = "\r\n0\r\n\r\n";
    return {
        // Within the grammar.
        {"size 48", "48\r\n" + k72 + kEnd, true, k72},
        {"size 2d", "2d\r\n" + k45 + kEnd, true, k45},
        {"size in capitals", "2D\r\n" + k45 + kEnd, true, k45},
        {"an extension", "48;a=b\r\n" + k72 + kEnd, true, k72},
        {"blanks around an extension's parts", "48 \t; a = b ;c\r\n" + k72 + kEnd, true, k72},
        {"a quoted extension value", "48;a=\"b; \\\"c\\\" d\"\r\n" + k72 + kEnd, true, k72},
        {"leading zeros", "00000000048\r\n" + k72 + kEnd, true, k72},
        {"two chunks", "2\r\na=\r\n3\r\nxyz" + kEnd, true, "a=xyz"},
        {"trailer fields", "48\r\n" + k72 + "\r\n0\r\nX-Sum: 1 2\r\nX-Empty:\r\n\r\n", true, k72},
        {"last chunk of zeros with an extension", "48\r\n" + k72 + "\r\n000;x\r\n\r\n", true, k72},
        // Outside it: refused, nothing of the body taken.
        {"size followed by '_'", "48_\r\n" + k72 + kEnd, false, ""},
        {"size with 0x", "0x48\r\n" + k72 + kEnd, false, ""},
        {"size with 0X", "0X48\r\n" + k72 + kEnd, false, ""},
        {"0x5, then what a proxy reads as the next request", "0x5\r\nhello\r\n0\r\n\r\nGET /hello HTTP/1.1\r\n\r\n",
         false, ""},
        {"leading blanks", "  48\r\n" + k72 + kEnd, false, ""},
        {"a blank after the size", "48 \r\n" + k72 + kEnd, false, ""},
        {"a plus sign", "+48\r\n" + k72 + kEnd, false, ""},
        {"a minus sign", "-48\r\n" + k72 + kEnd, false, ""},
        {"no size", ";a=b\r\n" + k72 + kEnd, false, ""},
        {"a size past 64 bits", "ffffffffffffffff1\r\n" + k72 + kEnd, false, ""},
        {"a size past 32 bits", "100000048\r\n" + k72 + kEnd, false, ""},
        {"an extension without a name", "48;\r\n" + k72 + kEnd, false, ""},
        {"an extension without a value", "48;a=\r\n" + k72 + kEnd, false, ""},
        {"an extension value with a blank", "48;a=b c\r\n" + k72 + kEnd, false, ""},
        {"an unterminated quoted value", "48;a=\"b\r\n" + k72 + kEnd, false, ""},
        {"a size line ended by a bare LF", "48\n" + k72 + kEnd, false, ""},
        {"a CR alone in the size line", "48\rx\n" + k72 + kEnd, false, ""},
        {"data ended by a bare LF", "48\r\n" + k72 + "\n0\r\n\r\n", false, ""},
        {"data longer than its size", "47\r\n" + k72 + kEnd, false, ""},
        {"data shorter than its size", "49\r\n" + k72 + kEnd, false, ""},
        {"a trailer line that is no field", "48\r\n" + k72 + "\r\n0\r\nGET /hello HTTP/1.1\r\n\r\n", false, ""},
        {"a trailer line without a colon", "48\r\n" + k72 + "\r\n0\r\nX-Sum\r\n\r\n", false, ""},
        {"a trailer with an empty name", "48\r\n" + k72 + "\r\n0\r\n: 1\r\n\r\n", false, ""},
        {"a folded trailer line", "48\r\n" + k72 + "\r\n0\r\nX-Sum: 1\r\n 2\r\n\r\n", false, ""},
        {"a control character in a trailer", "48\r\n" + k72 + "\r\n0\r\nX-Sum: 1\x01\r\n\r\n", false, ""},
        {"a trailer line ended by a bare LF", "48\r\n" + k72 + "\r\n0\r\nX-Sum: 1\n\r\n", false, ""},
        {"a body ended by a bare LF", "48\r\n" + k72 + "\r\n0\r\n\n", false, ""},
    };
}
