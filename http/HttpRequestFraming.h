// HttpRequestFraming.h: how a received request head frames its body and its connection, and the
// small header-value rules the server's answers depend on. Plain functions over the head's texts,
// so each rule can be tested (and fuzzed) without a connection.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class IHttpRequest;

// How the body of a request is delimited on the connection.
enum EHttpBodyFraming : int32_t {
    EHttpBodyFraming_None = 0,     // no body: the next request starts right after the head
    EHttpBodyFraming_Length = 1,   // exactly nContentLength bytes
    EHttpBodyFraming_Chunked = 2,  // chunked transfer coding, up to the last chunk and its trailers
};

// A received request head as texts: one UTF-16 unit per received byte (as the header list keeps
// them), the path already unescaped, fields in arrival order with the names as they came (not
// trimmed) and the values trimmed.
struct SHttpRequestHead {
    std::u16string method;
    std::u16string target;
    std::u16string path;
    std::u16string version;
    std::vector<std::pair<std::u16string, std::u16string>> fields;
    int32_t nLinesWithoutColon = 0;  // field lines that had no ':' (the list leaves them out)
    // A target received in absolute form ("http://name:port/p", already cut to its path above):
    // its authority ("name:port"), which stands for the Host field.
    bool bAbsoluteForm = false;
    std::u16string authority;
    std::u16string scheme;  // of that target ("http"), as received
};

// What the server does with a head. nStatus 0 serves it; any other value is the status of the
// answer that refuses it, after which the connection closes (bPersistent false).
struct SHttpRequestFraming {
    int32_t nStatus = 0;
    EHttpBodyFraming eBody = EHttpBodyFraming_None;
    int64_t nContentLength = 0;   // for EHttpBodyFraming_Length
    bool bPersistent = true;      // the connection may carry a further request after the answer
    bool bKeepAliveAsked = false; // an HTTP/1.0 client asked to keep the connection ("keep-alive")
    bool bExpectContinue = false; // the client waits for "100 Continue" before it sends the body
    bool bHead = false;           // HEAD: answered as GET, without the body
    bool bHttp11 = true;          // the client reads HTTP/1.1 framing (chunked answers)
};

// Applies the request-head rules of HTTP/1.1 for a server, in this order:
// - version "HTTP/1.1", "HTTP/1.0" or "HTTP/0.9", else 400 (an HTTP/2 preface reads "HTTP/2.0");
// - method a token and target a non-empty text without blanks or controls, else 400; a path that
//   unescapes to a NUL, 400; a target in absolute form whose scheme is neither "http" nor "https"
//   (compared without case), 400: the server serves no other;
// - every field line with a colon, every field name a token (no blank before the colon, no folded
//   line), no NUL in a value, else 400;
// - a second "Host" field, 400;
// - method one of GET, HEAD, POST, PUT, DELETE, OPTIONS, TRACE, CONNECT, else 501;
// - "Transfer-Encoding": chunked as the last and only coding frames the body (other codings 501, a
//   list that does not end in chunked 400); with "Content-Length" as well, or from an HTTP/1.0
//   client, the connection closes after the answer;
// - "Content-Length": decimal digits only; several values (fields or a list) must agree, else 400;
// - persistence: "Connection" tokens compared without case; "close" ends it; HTTP/1.0 and 0.9 keep
//   the connection only with "keep-alive";
// - "Expect: 100-continue" on an HTTP/1.1 request with a body.
SHttpRequestFraming FrameHttpRequest(const SHttpRequestHead& head);

// The head of pRequest as texts (method, target, path, version, every field, and the authority of
// a target received in absolute form). False when the request has no header list.
bool HttpRequestHeadOf(IHttpRequest* pRequest, SHttpRequestHead* pHead);

// True when a comma-separated header value holds token (compared without case), each piece trimmed
// of blanks and cut at its first ';'.
bool HttpHasToken(const std::u16string& value, const char16_t* pszToken);

// True when an "Accept-Encoding" value accepts gzip: "gzip" (or "x-gzip"), else "*", listed with a
// quality above 0 ("gzip;q=0" refuses it).
bool HttpAcceptsGzip(const std::u16string& acceptEncoding);
