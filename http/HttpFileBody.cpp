// HttpFileBody.cpp: the answer side of CHttpServerSession for a body that is a native file on a
// plain TCP connection: the file goes from the page cache to the socket through the kernel
// (sendfile), never through the session's send buffer. Every other body (buffers, generated
// streams, compressed or enciphered bodies, TLS, reliable UDP, WebSocket, a capped rate) keeps
// the buffered path of ReadNextPiece and SendPending.
#include <sys/stat.h>

#include <algorithm>

#include "files/IOrlimFileReader.h"
#include "files/NativeStreams.h"
#include "http/HttpServerSession.h"
#include "net/InetSocket.h"

namespace {

// The socket has no wake for room to write: a session whose socket is full looks again after a
// while. A look that found room for at least kFastLookBytes means a reader that drains the buffer
// fast: the next wait is kFirstWaitMs. Each look that finds the socket still full doubles the
// wait up to kWriteWaitMs, the wait of every other answer, so a slow reader (or one that stopped)
// costs no more looks than before, and a fast one is not held to a socket buffer per 20 ms.
constexpr int64_t kFastLookBytes = 65536;
constexpr int32_t kFirstWaitMs = 1;
constexpr int32_t kWriteWaitMs = 20;

}  // namespace

TRef<IObject> CHttpServerSession::FileBodyOf(IObject* pBody) {
    return TRef<IObject>(QueryAs<IOrlimFileReader>(pBody) ? pBody : nullptr);
}

void CHttpServerSession::ChooseFileBody(IObject* pFile, int64_t nLength, int64_t nStart) {
    m_nFileFd = -1;
    m_nFileOffset = 0;
    m_nFileWaitMs = kFirstWaitMs;
    // The body must go out as the file's own bytes from nStart, straight after the head: nothing
    // of it read yet, nothing of the stream held back, and no rate cap to measure it by.
    if (!pFile || !m_pBody || !m_bPlainTcp || m_pWebConnection || m_pAnswerDechunk || m_nMaxBitsPerSecond > 0) return;
    if (nLength <= 0 || m_nBodyRemaining != nLength || nStart < 0) return;
    auto* pReader = dynamic_cast<COrlimFileReader*>(QueryAs<IOrlimFileReader>(pFile));
    auto* pSocket = dynamic_cast<CInetSocket*>(QueryAs<IInetSocket>(m_pConnection.Get()));
    if (!pReader || !pSocket) return;
    const int nFd = pReader->Descriptor();
    struct stat st {};
    // Only a regular file can be sent by the kernel; a device or a pipe behind a name is read.
    if (nFd < 0 || ::fstat(nFd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    m_nFileFd = nFd;
    m_nFileOffset = nStart;
}

bool CHttpServerSession::SendFilePiece(bool* pbFailed) {
    *pbFailed = false;
    auto* pSocket = dynamic_cast<CInetSocket*>(QueryAs<IInetSocket>(m_pConnection.Get()));
    if (!pSocket || m_nFileFd < 0) {
        *pbFailed = true;
        return false;
    }
    if (m_pStream->GetPendingWriteBytes() > 0) {
        // The head is still in the stream: it goes first, or the body would overtake it.
        const int32_t nFlush = m_pStream->Flush();
        if (nFlush < 0 && nFlush != XRES_TIMEOUT && nFlush != XRES_WOULDBLOCK) *pbFailed = true;
        else if (m_pStream->GetPendingWriteBytes() > 0) *pbFailed = IdleFor(kHttpBodyTimeout);
        return false;
    }
    int64_t nSent = 0;
    const int32_t nResult = pSocket->SendFile(m_nFileFd, &m_nFileOffset, m_nBodyRemaining, &nSent);
    if (nResult >= 0 && nSent > 0) {
        ResetIdle();
        m_nBodyRemaining -= nSent;
        if (nSent >= kFastLookBytes) m_nFileWaitMs = kFirstWaitMs;
        CountBytes(nSent);
        if (m_nBodyRemaining == 0) {
            m_nFileFd = -1;
            m_pBody.Reset();  // the whole body is with the kernel
        }
        return true;
    }
    if (nResult == XRES_TIMEOUT) {
        *pbFailed = IdleFor(kHttpBodyTimeout);
        return false;
    }
    // The file ended before the length the head announced (it shrank while being sent), or the
    // file or the connection failed: no other bytes may stand in for the missing ones, so the
    // answer ends here and the connection with it; the client sees a body shorter than announced.
    // For a file that shrank, what the socket still holds of it refers to the file's pages, whose
    // cut-off part the system may have zeroed since: the connection is reset rather than closed
    // in order, so those bytes are dropped instead of reaching the client as the file's.
    if (nResult >= 0) {
        pSocket->ResetOnClose();
        m_bCloseAfterResponse = false;  // straight to the close: no wait for the client's
    }
    m_nFileFd = -1;
    *pbFailed = true;
    return false;
}

int32_t CHttpServerSession::WriteWaitMs() {
    if (m_nFileFd < 0) return kWriteWaitMs;
    const int32_t nWait = m_nFileWaitMs;
    m_nFileWaitMs = std::min(kWriteWaitMs, nWait * 2);
    return nWait;
}
