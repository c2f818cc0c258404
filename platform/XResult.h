// XResult.h: the result codes that cross every component boundary.
#pragma once
#include <cstdint>

// 0 is success, negative values are failures, and a few operations return positive codes that carry
// information. Counts and indexes come back as non-negative values. A retired number is never reused.
enum : int32_t {
    XRES_OK = 0,               // success
    XRES_FAIL = -1,            // generic failure: a failed wait or system call, an unregistered name,
                               // threads left after a shutdown wait
    XRES_NOTIMPL = -2,         // not supported by this implementation
    XRES_ENDOFSTREAM = -4,     // end of stream, or the peer closed the connection
    XRES_BADINDEX = -5,        // index out of range, or an enumeration has no further element
    XRES_SOCKETERROR = -6,     // socket error without a more specific code
    XRES_BADURL = -8,          // malformed URL
    XRES_BADFORMAT = -9,       // text or data not in the expected form
    XRES_SHARINGVIOLATION = -10, // the file is open elsewhere without the sharing this open asks for
    XRES_NOTREADY = -11,       // a required member or component is not set yet
    XRES_TOOLARGE = -12,       // message or datagram too large
    XRES_INVALIDARG = -13,     // null or out-of-range argument
    XRES_NOTFOUND = -15,       // item, key, destination or named system object not found
    XRES_WOULDBLOCK = -16,     // cannot complete now; try again later
    XRES_EXISTS = -17,         // already present
    XRES_REJECTED = -20,       // connection refused by the dead-hosts guard
    XRES_NOTARGET = -21,       // no target given (the main log's SetTarget without a URL)
    XRES_DEADHOST = -22,       // connection refused at once: host and port are marked dead
    XRES_TIMEOUT = -23,        // time-out
    XRES_NOTAPPLICABLE = -24,  // the object does not support the request
    XRES_NOSOCKET = -25,       // the object has no socket (it was closed)
    XRES_BINDFAILED = -73,     // binding a socket to the requested local port failed
    XRES_CANCELLED = -79,      // operation cancelled
    XRES_INCOMPLETE = 14,      // a buffered read returned fewer bytes than asked
    XRES_DATAREADY = 19,       // a poll for reading found data waiting
    XRES_QUEUEFULL = -26,      // a queue holds as many items as its limit allows
    XRES_NOCRYPTO = -65,       // an enciphered session is required and none was agreed
    XRES_NODESCRIPTORS = -88,  // the process or the system has no descriptor (or buffer) left for a new socket
    XRES_NOSUCHNAME = -90,     // a name lookup: the name server says no such name exists
    XRES_NONAMEADDRESS = -91,  // a name lookup: the name exists but has no IPv4 address
    XRES_NAMETIMEOUT = -92,    // a name lookup: the name server did not answer in time
    XRES_NAMEFAILED = -93,     // a name lookup failed otherwise (an empty name, a failing name server)
    XRES_NOROUTEDSERVER = -94, // a routed lookup: no server its routing answer names could be used
    XRES_NAMECONFIG = -95,     // a name lookup: the resolver configuration cannot be read safely
};

inline constexpr bool XFailed(int32_t nResult) { return nResult < 0; }
inline constexpr bool XSucceeded(int32_t nResult) { return nResult >= 0; }
