// HttpServerSession.h: CHttpServerSession, one accepted connection of a server run as a pool job:
// its states, time-outs, request analysis and answer writing.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/IOrlimDataBuffer.h"
#include "http/ChunkedDecoder.h"
#include "http/ServerBodySpill.h"
#include "core/IOrlimXMLTag.h"
#include "http/HttpRequestFraming.h"
#include "http/HttpServerContext.h"
#include "http/IOrlimHTTPCryptoManager.h"
#include "http/IOrlimHTTPCryptor.h"
#include "http/IWebConnection.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "kernel/IThreadPool.h"
#include "kernel/Meters.h"
#include "net/IInetSocket.h"
#include "net/ISocketStream.h"

class IHttpHeader;

// The states of a session, with the names statistics show (spelt as peers have always seen them).
enum EHttpServerSessionState : int32_t {
    EHttpServerSessionState_Init = 0,
    EHttpServerSessionState_Idle = 1,
    EHttpServerSessionState_AnalizeRequestHeader = 2,
    EHttpServerSessionState_ReadPost = 3,
    EHttpServerSessionState_AnalizeRequestData = 4,
    EHttpServerSessionState_ExecuteQuery = 5,
    EHttpServerSessionState_PrepareResponse = 6,
    EHttpServerSessionState_WriteResponse = 7,
    EHttpServerSessionState_Finish = 8,
    EHttpServerSessionState_WaitForUserClose = 9,
    EHttpServerSessionState_Destory = 10,
};

// The state's name; "-" for any other value (a session past Destory).
const char16_t* HttpServerSessionStateName(int32_t eState) noexcept;

// Time-outs of a session, in kernel-clock units (100 ns).
inline constexpr int64_t kHttpHeaderTimeout = 1500000000;    // 150 s for a complete request header
inline constexpr int64_t kHttpBodyTimeout = 550000000;       // 55 s without body bytes or progress
inline constexpr int64_t kHttpUserCloseTimeout = 600000000;  // 60 s for the client to close
inline constexpr int64_t kHttpHungTimeout = 9000000000;      // 900 s idle: reported as hung
// How long a server's Stop waits for its killed sessions to end, in real time (a session whose step
// is held by a handler that does not return is left to end on its own after it).
inline constexpr int64_t kHttpStopWait = 50000000;           // 5 s
// The most a stop waits, in real ms, for answers under way to go out before it closes connections.
inline constexpr int32_t kHttpStopAnswerWaitMs = 500;
// Request bodies above this size are refused; below it the body buffer grows as bytes arrive.
inline constexpr int64_t kHttpMaxPostBuffer = 1073741823;
// Body bytes a page that is not among the server's action pages takes (SHttpServerSettings::
// actionPages); a larger body is refused with 413 before it is read.
inline constexpr int64_t kHttpSmallBody = 1048576;
// Body bytes that all sessions of the process hold buffered at once, at most. A body that does
// not fit (announced, or as it grows) is refused with 503 and "Retry-After: kHttpBusyRetryAfter".
// A form body (multipart or URL-encoded) counts twice: its fields are copies of its bytes.
inline constexpr int64_t kHttpBodyBudget = int64_t(1) << 30;
inline constexpr char16_t kHttpBusyRetryAfter[] = u"10";
// The body bytes the budget holds for all sessions now (for statistics and tests).
int64_t HttpServerBodyBytes() noexcept;
// Bytes of a body parameter kept in the session's "params" text, which the sessions page shows.
inline constexpr int32_t kHttpParamsTextBytes = 1024;
// Data parameters up to this size (form fields) are also read as text for that text, which keeps them
// among the text parameters handlers enumerate; larger ones (bodies, files) are not copied.
inline constexpr int32_t kHttpParamsTextDataBytes = 65536;
// A body is read from the connection in pieces of at most this many bytes: the stream's own
// buffer, which each piece passes through on its way to the body's buffer, stays this small
// whatever the socket holds.
inline constexpr int32_t kHttpBodyReadPiece = 65536;
// A spilled body's volume is looked at again after this many bytes of it.
inline constexpr int64_t kHttpSpillSpaceCheckBytes = 1048576;
// Bytes of a body one step reads at most before it lets other sessions of the pool run.
inline constexpr int32_t kHttpBodyStepBytes = 1048576;
// The size a body's buffer grows to when it must hold nNeeded bytes of a body of nLength: twice
// its size nSize, so a head alone reserves nothing; but the whole length once twice the size
// reaches a quarter of it (the buffer then holds at most eight times what the client sent). Each
// growth copies the bytes into a new block and leaves the old one behind: the blocks a body
// leaves so come to less than half its length, where doubling up to the end would leave about as
// much as the body itself.
int64_t HttpBodyBufferGrowth(int64_t nSize, int64_t nNeeded, int64_t nLength) noexcept;
// Bytes a session reads and drops, at most, from a client it has decided to close on: what the
// client sent after the answer is taken off the socket so that closing it does not reset the
// connection before the client has read the answer.
inline constexpr int32_t kHttpDrainBytes = 262144;

// Parses "http://localhost" + pTarget (or "http://localhost/?" + a URL-encoded body when bBody)
// into pParams: the raw query text (for a target) and every argument unescaped. XRES_OK; the URL
// parser's failure.
int32_t ParseQueryIntoParams(IHttpServerCallbackParams* pParams, const std::u16string& text, bool bBody,
                             int32_t nCodePage);

// Fields (query arguments, form fields and named multipart parts together) one request holds at
// most; a request with more is refused with 413 before its fields are filed.
inline constexpr int32_t kHttpMaxRequestFields = 10000;

// Splits a multipart/form-data body by its boundary and adds its named parts to pParams: the
// content as a data parameter, and for file parts the base name of the file as name + ".filename".
// Never reads outside the body, whatever it holds; time linear in the body's size. The parts are
// filed only when the body holds its closing delimiter ("--" + boundary + "--"). The number of
// named parts filed; XRES_BADFORMAT for a body that ends without its closing delimiter (cut short:
// nothing is filed); XRES_TOOLARGE as soon as a part past nMaxFields comes; XRES_FAIL when memory
// for a field ran out (nothing is filed on a failure).
int32_t ParseMultipartIntoParams(IHttpServerCallbackParams* pParams, const uint8_t* pBody, int32_t nSize,
                                 const std::string& boundary, int32_t nMaxFields = kHttpMaxRequestFields);

// The header block of a multipart part: "name: value" lines up to an empty line; the value of its
// Content-Disposition into *pDisposition. The offset of the content, or -1 when the block has no
// end inside the nSize bytes.
int32_t HttpParsePartHeader(const uint8_t* p, int32_t nSize, std::u16string* pDisposition);
// The attribute name of a Content-Disposition value: quoted up to the next quote, else up to the
// next ';' or blank. False when absent.
bool HttpDispositionParameter(const std::u16string& value, const std::u16string& name, std::u16string* pOut);

// The fields a query or URL-encoded body text holds at most: its '&'-separated pieces (0 for an
// empty text).
int64_t CountQueryFields(std::u16string_view text) noexcept;

// The base name of an uploaded file's name: the text after its last '/', '\' or ':'; empty when it
// ends with one of them or is "." or "..", so no path a client chose reaches a handler.
std::u16string UploadBaseName(const std::u16string& fileName);

// Runs one connection: reads requests one after another, hands each to the server's handlers and
// writes the answers, keeping the connection between requests. It never blocks a thread: each
// step of the pool job runs the current state's step once. A pool job is never stepped by two
// threads at once, so the states run single-threaded; the object lock guards what other threads
// read or replace (the parameters while Init swaps them, the rate meter, the document and params
// texts, the statistics). Created only by the server; not registered with the class factory.
class CHttpServerSession final : public TLockableObject<IObject>, public ISimpleThreadCallback {
public:
    // pPool may be null (a session used only to parse, as LocalRequest does), pConnection too.
    CHttpServerSession(CHttpServerContext* pContext, ISimpleThreadPoll* pPool, IInetConnection* pConnection) noexcept;
    IObject* QueryInterface(InterfaceId nId) override;

    // Starts the pool job ("HttpServerSession"). XRES_OK; -1 without a pool or when it runs.
    [[nodiscard]] int32_t Start();
    // Cancels the request's registered work (a handler that waits on it ends its wait), and
    // leaves the connection open so that its answer can still go out. Any thread.
    void CancelRequest();
    // While the session runs a request's handler or writes its answer, the number of that
    // request on the connection (from 1); -1 otherwise.
    int64_t AnsweredRequest() const noexcept;
    // Cancels the request's registered work and closes the connection; the session then ends on
    // its own pool thread. Any thread.
    void Kill();
    // Keeps the session alive by a reference of its own until its final call: for a server that
    // stops waiting for it and lets go of its own reference. Any thread.
    void KeepUntilEnd();
    // A new "session" element with the session's statistics.
    void GetStatistics(IOrlimXMLTag** ppOut, bool bDetail);
    // Time since the session last made progress (100 ns), and the peer's address text.
    int64_t IdleTime();
    std::u16string PeerAddress();
    int32_t State() const noexcept { return m_eState; }

    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;

private:
    ~CHttpServerSession() override;

    // The step of each state: true when it made progress or changed state.
    bool DoInit();
    // Makes the request objects (m_pParams) of the request that begins. False when they cannot
    // be made.
    bool MakeParams();
    bool DoIdle();
    bool DoAnalizeRequestHeader();
    bool DoReadPost();
    bool ReadChunkedPost();
    // Deciphers the received body in place with the connection's cryptor, when both exist.
    void DecryptPostBody();
    bool DoAnalizeRequestData();
    bool DoExecuteQuery();
    bool DoPrepareResponse();
    bool DoWriteResponse();
    bool DoFinish();
    bool DoWaitForUserClose();
    // Sends the end of the stream (the write side's shutdown) on a plain TCP connection, so the
    // client reads the answer to its end before the connection closes.
    void HalfClose();
    bool DoDestory();

    // AnalizeRequestHeader's part: applies the request's per-request key or the connection's agreed
    // key. False when the request must be refused (a keyed request that does not decipher, or an
    // encoded target without an agreed key); the 400 answer is then prepared.
    bool DecryptRequest(IHttpRequest* pRequest, IHttpResponse* pResponse);
    // Makes pManager the connection's body cryptor, or with bHeader the header cryptor of data flag
    // nMode. Under the object lock, which the statistics read them by.
    void InstallCryptor(TRef<IOrlimHTTPCryptoManager> pManager, bool bHeader, int32_t nMode);
    // ExecuteQuery's parts.
    void AnswerKeyAgreement(IHttpHeader* pOffer, IHttpResponse* pResponse);
    bool IsAllowedByPolicy();
    void CallHandler();
    // PrepareResponse's parts.
    void ApplyRange(IHttpResponse* pResponse, int64_t* pnLength);
    void ApplyCompression(IHttpResponse* pResponse, int64_t* pnLength);
    void EncryptBody(IHttpHeader* pHeader, int64_t* pnLength);
    void LogResponse(int64_t nLength);
    // WriteResponse's parts.
    int32_t PieceSize();
    bool ReadNextPiece();
    bool SendPending(bool* pbFailed);
    // A body sent by the kernel from a native file (HttpFileBody.cpp). FileBodyOf: pBody when it
    // is a native file reader, else null. ChooseFileBody: after the head is prepared, makes the
    // body of nLength bytes go out from offset nStart of pFile by the kernel when the connection
    // and the answer allow it (m_nFileFd then set). SendFilePiece: hands the socket what it takes
    // of the rest; true when bytes went, *pbFailed when the answer must end (the file shrank or
    // failed, the connection failed or stalled for 55 s). WriteWaitMs: the sleep of a step whose
    // socket was full.
    static TRef<IObject> FileBodyOf(IObject* pBody);
    void ChooseFileBody(IObject* pFile, int64_t nLength, int64_t nStart);
    bool SendFilePiece(bool* pbFailed);
    int32_t WriteWaitMs();
    // The flush that completes an answer: the stream's Flush, or XRES_OK at once when nothing of
    // the answer can still be held back (a plain TCP connection with no bytes pending).
    int32_t FlushAnswer();

    int32_t FirstStep();
    // The settings of the request in progress (Settings), taken from the context at the first use
    // since the last Init. A session without a context reads the defaults.
    const SHttpServerSettings& Settings() const;
    // Makes m_pStream over the connection's socket: whole blocks per read, and on a first-protocol
    // reliable-UDP socket writes gathered into whole samples. False when it cannot be made.
    bool MakeStream(IInetSocket* pSocket);
    // The stream of an idle keep-alive connection goes back to the allocator when it holds nothing
    // that the next request needs: no unsent byte, no upgrade, nobody else holding it. Called when
    // a poll of the stream found no byte to read. The socket keeps the job's waker; Idle makes the
    // stream again when bytes or the close come.
    void ReleaseIdleStream();
    // Idle's look at a connection whose stream was given back: XRES_DATAREADY when bytes wait, else
    // the socket's poll result.
    int32_t PollIdleConnection();
    // The sleep of a step that leaves the session in Idle: until its time-out, in real ms (the
    // socket's waker ends it earlier when bytes or the close arrive).
    int32_t IdleSleepMs() const;
    void CountBytes(int64_t nBytes);
    // The current request's rates (0 without one). The object lock is held.
    void RatesLocked(int32_t* pnEvents256, int32_t* pnBits) const;
    bool IdleFor(int64_t tSpan) const;
    void ResetIdle();
    int64_t Now() const;
    void ChangeState(int32_t eState);
    void LogRequest();
    // On the first request of a connection: when it asks for a WebSocket upgrade, hands the stream
    // to a WebSocket connection (which answers the handshake) and reads the following requests
    // from its messages. True when the connection was upgraded; *pnRefusal receives the status
    // that refuses an upgrade request this server does not take (another site's Origin, a bad
    // key or version), else 0.
    bool UpgradeToWebSocket(IHttpRequest* pRequest, int32_t* pnRefusal);
    // Refuses the current request: the answer is nStatus with its error text, and the connection
    // closes after it. Moves to PrepareResponse.
    void RefuseRequest(int32_t nStatus);
    // The Host check: 421 (logged) when the request's "Host" is not one the server answers as its
    // own (HostAnsweredBy, with the owner's names and the machine's), else 0. A target received in
    // absolute form is judged by its authority instead, which then replaces the "Host" value.
    int32_t HostRefusal(IHttpRequest* pRequest);
    // True when the request carries an "Origin", or without one a "Referer", that is not this
    // server's origin, or without either a "Sec-FetchSite" that says another site sent it;
    // *pWhat receives the header and value for the log.
    bool FromOtherOrigin(IHttpHeader* pHeader, IHttpRequest* pRequest, std::u16string* pWhat);
    // True for the pages that take large bodies (SHttpServerSettings::actionPages).
    bool IsActionPage(const std::u16string& path) const;
    // True for the pages that change state in any method: the action pages and the state pages.
    bool ChangesState(const std::u16string& path) const;
    // Raises the budget this session's body holds to nBytes (times the form factor); false when
    // the process's budget cannot take it (nothing changes then).
    bool ChargeBody(int64_t nBytes);
    // Gives the body's share of the budget back.
    void ReleaseBodyCharge();
    // Refuses the request with 503 and "Retry-After": the body does not fit the budget or its
    // buffer could not grow.
    void RefuseBusy();
    // Refuses the request with nStatus (RefuseRequest) and the text "nStatus reason" as its body.
    void RefuseWithReason(int32_t nStatus, const std::string& reason);
    // Refuses a multipart body that ends without its closing delimiter (a body cut short by its
    // length) with 400 and a log line; nothing of it reaches a page.
    void RefuseUnterminatedBody();
    // Refuses a request that holds more than kHttpMaxRequestFields fields with 413; logged once
    // per peer address for the life of the process (a flood of such requests logs one line).
    void RefuseTooManyFields(int64_t nFields);
    // Bodies that spill (ServerBodySpill.cpp). SpillsBody: the request's body is a multipart body
    // longer than the spill threshold, of known length, plain (no body cryptor), to a page with
    // spillable fields. StartSpill: reserves the disk room of the whole body and makes the splitter;
    // false when refused (507 when the disk cannot hold the body; the answer is prepared).
    // ReadSpilledPost: ReadPost's step for such a body. FileSpilledFields: files the split fields
    // into the parameters (spilled ones as stand-ins); their number, XRES_TOOLARGE or XRES_FAIL.
    // RefuseSpill: answers a failed split (413, 507 or 503) with a log line. DropSpill: forgets the
    // splitter and deletes the request's spill files (every way a request ends comes here).
    bool SpillsBody(IHttpHeader* pHeader, const std::u16string& path) const;
    bool StartSpill(IHttpHeader* pHeader, const std::u16string& path);
    bool ReadSpilledPost();
    int32_t FileSpilledFields();
    void RefuseSpill(int32_t eStatus);
    void DropSpill();
    std::string SpillFolder() const;
    // SpillTooSlow: at the end of each rate window (SHttpServerSettings::tSpillRateWindow) of a
    // spilled body, true when the window brought less than the least rate: the request is then
    // refused with 408 and its file and disk room go. RefuseSpillForRoom: refuses a spill that the
    // volume can no longer hold above its margin (507; nFree the free bytes seen).
    bool SpillTooSlow();
    void RefuseSpillForRoom(int64_t nFree);
    // Refuses a body that stopped coming for the body time-out: 408 with the text "Error: timeout,
    // no data. Uploaded: <received>, expected: <announced>, lost: <missing>", and the connection
    // closes (what the client sends later is no request).
    void RefuseStalledBody();
    // AnalizeRequestData's part: files the query's and the body's fields into the parameters.
    // False when the request was refused (too many fields: 413; a multipart body cut short: 400; no
    // memory for them: 503).
    bool ParseRequestFields(IHttpRequest* pRequest, IHttpHeader* pHeader);
    // Writes the interim "100 Continue" a client that sent "Expect: 100-continue" waits for.
    void SendContinue();
    // The "params" text of the current request: its query with every other parameter added, each
    // value cut to kHttpParamsTextBytes (a body of megabytes is not copied for a statistics page).
    std::u16string BoundedParamsText(IHttpRequest* pRequest);

    // Written by the session's own steps, read by the statistics from other threads.
    std::atomic<int64_t> m_tRuntimeStart{0};       // kernel time of the first step
    int64_t m_nRealStart = 0;                      // the monotonic counter then (ns)
    std::atomic<int64_t> m_nBytes{0};
    std::atomic<int64_t> m_nRequests{0};
    // (L) Bytes moved by the current request, 10-s window: made by its first bytes, dropped at Init
    // (an idle connection's rates read 0 either way).
    std::unique_ptr<CRateMeter> m_pRate;
    std::atomic<int64_t> m_nRangeStart{0};
    TRef<IObject> m_pByteListener;                 // an IHttpByteListener, or null
    // Written by the session's own step, read by the server's watchdog and statistics on other threads.
    std::atomic<int64_t> m_tIdleStart{0};          // kernel time of the last progress
    TRef<ISimpleThreadPollJob> m_pJob;
    TRef<CHttpServerSession> m_pSelf;              // (L) KeepUntilEnd's reference, dropped by the final call
    bool m_bFinalCallMade = false;                 // (L) the final call has begun: KeepUntilEnd keeps nothing
    TRef<CHttpServerContext> m_pContext;
    // The context's settings for the request in progress: copied at its first use in a request,
    // dropped when the session goes back to Init, so an idle keep-alive connection holds none.
    mutable std::unique_ptr<SHttpServerSettings> m_pSettings;
    TRef<IInetConnection> m_pConnection;
    // The encryption layer of the connection: the manager that deciphers targets, header values and
    // bodies and enciphers answers (set by a key agreement or an "md5" request, kept for the
    // following requests until another one replaces it), and the manager of an "rsa2" request with
    // its data flag (1: the headers came in "rsa-data", 0: "rsa-key"). Replaced under the object
    // lock (the statistics name them from other threads); the session's own step reads them as is.
    TRef<IOrlimHTTPCryptoManager> m_pBodyCryptor;
    TRef<IOrlimHTTPCryptoManager> m_pHeaderCryptor;
    int32_t m_nHeaderCryptoMode = 0;
    std::atomic<int32_t> m_eState{EHttpServerSessionState_Init};  // as m_tIdleStart
    std::u16string m_sDocument;                    // (L) path of the latest request
    std::unique_ptr<std::u16string> m_pParamsText; // (L) its parameters as query text; null when none
    TRef<IHttpServerCallbackParams> m_pParams;     // (L) swapped by Init
    TRef<ISocketStream> m_pStream;                 // over the connection, or over m_pWebConnection
    TRef<IWebConnection> m_pWebConnection;         // after an upgrade to WebSocket, else null
    TRef<ISocketStream> m_pPlainStream;            // after an upgrade: the stream over the connection
    int64_t m_nHeaderStart = -1;
    TRef<IOrlimDataBuffer> m_pPostBuffer;          // grows as body bytes arrive
    int64_t m_nPostReceived = 0;
    int64_t m_nContentLength = 0;
    TRef<IObject> m_pBody;
    TRef<ISocketStream> m_pBodyStream;             // a body that is itself a connection (tunnel)
    int64_t m_nBodyRemaining = 0;                  // -1: unknown length
    bool m_bHasWaker = false;
    bool m_bPlainTcp = false;                      // the connection is a TCP socket, without TLS or reliable UDP
    bool m_bCloseAfterResponse = false;
    bool m_bEndByClose = false;                    // the answer's body ends with the close: no wait for the client
    bool m_bBodyTooLarge = false;                  // the announced body exceeds kHttpMaxPostBuffer
    bool m_bTls = false;                           // the connection is TLS: the server's origin is "https"
    bool m_bLogTraffic = false;
    bool m_bKeyAnswer = false;                     // the current answer ends a key agreement: sent plain
    int64_t m_nBodyCharge = 0;                     // bytes of kHttpBodyBudget the current body holds
    SHttpRequestFraming m_Framing;                 // how the current request frames its body and connection
    int64_t m_tHeadStart = -1;                     // kernel time of the current head's first byte; -1 none
    std::unique_ptr<CChunkedDecoder> m_pAnswerDechunk;  // set while a chunked answer goes to an HTTP/1.0 client
    // Set while a chunked body is read: its decoder and the bytes decoded so far.
    struct SChunkedPost {
        explicit SChunkedPost(int64_t nMaxBytes) noexcept : decoder(nMaxBytes) {}
        CChunkedDecoder decoder;
        std::string body;
    };
    std::unique_ptr<SChunkedPost> m_pChunked;
    std::unique_ptr<CMultipartSpill> m_pSpill;     // set while a spilling body is read, until its fields are filed
    CSpillReservation m_SpillReservation;          // the disk room that body holds while it is written
    int64_t m_tSpillWindowStart = 0;               // kernel time the current rate window of a spilled body began
    int64_t m_nSpillWindowBytes = 0;               // body bytes the current rate window brought
    int64_t m_nSpillUnchecked = 0;                 // body bytes since the volume's free space was last looked at
    std::vector<std::shared_ptr<CSpillFile>> m_SpillFiles;  // the request's spill files; deleted with it
    int32_t m_nSpilledFields = 0;                  // fields the split body filed
    int32_t m_nBodyChargeFactor = 1;               // 2 for a form body, whose fields copy its bytes
    std::string m_SendBuffer;                      // bytes to send; reused between pieces
    int32_t m_nSendPending = 0;                    // bytes of m_SendBuffer not yet sent
    int32_t m_nSendOffset = 0;                     // first unsent byte of m_SendBuffer
    int m_nFileFd = -1;                            // the file body's descriptor (its reader's, m_pBody holds it); -1: none
    int32_t m_nFileWaitMs = 1;                     // the next wait for room in a full socket (HttpFileBody.cpp)
    int64_t m_nFileOffset = 0;                     // the file's next byte to send
    TRef<IWideString> m_pPeerAddress;              // (L) the peer's address text, or null
    int32_t m_nPeerPort = 0;
    std::atomic<int32_t> m_nMaxBitsPerSecond{0};   // cap of the current answer; 0: none
};
