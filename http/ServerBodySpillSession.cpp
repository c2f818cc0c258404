// ServerBodySpillSession.cpp: the part of CHttpServerSession that reads a body whose named fields
// spill to private temporary files: the choice, the disk room, the read, the fields filed, the
// refusals and the clean-up.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "http/HttpServerSession.h"
#include "http/IHttpHeader.h"
#include "http/ServerBodySpill.h"
#include "http/ServerLog.h"
#include "http/ServerText.h"
#include "kernel/FallibleAllocation.h"
#include "kernel/IHttpRequest.h"

using namespace httpserver;

namespace {

// The boundary of a multipart Content-Type (its "; charset=..." cut off); empty when none.
std::string BoundaryOf(IHttpHeader* pHeader) {
    TRef<IWideString> pBoundary;
    pHeader->GetParameter(pBoundary.Receive(), MakeText(u"Content-Type").Get(), MakeText(u"boundary").Get());
    std::string boundary = Narrow(ToText(pBoundary.Get()));
    const size_t nSemicolon = boundary.find(';');
    if (nSemicolon != std::string::npos) boundary.resize(nSemicolon);
    return boundary;
}

std::u16string Decimal(int64_t n) { return Widen(std::to_string(n)); }

}  // namespace

std::string CHttpServerSession::SpillFolder() const {
    if (!Settings().spillFolder.empty()) return Settings().spillFolder;
    const char* pszTemp = std::getenv("TMPDIR");
    return pszTemp && *pszTemp ? std::string(pszTemp) : std::string("/tmp");
}

bool CHttpServerSession::SpillsBody(IHttpHeader* pHeader, const std::u16string& path) const {
    if (Settings().spillFields.empty() || m_pBodyCryptor) return false;
    if (m_Framing.eBody != EHttpBodyFraming_Length || m_nContentLength <= Settings().nSpillThreshold) return false;
    bool bPage = false;
    for (const SHttpServerSettings::SSpillField& field : Settings().spillFields) {
        if (field.path == path) bPage = true;
    }
    std::u16string contentType;
    return bPage && HeaderValue(pHeader, u"Content-Type", &contentType) &&
           contentType.rfind(u"multipart/form-data", 0) == 0 && !BoundaryOf(pHeader).empty();
}

bool CHttpServerSession::StartSpill(IHttpHeader* pHeader, const std::u16string& path) {
    ReleaseBodyCharge();
    m_nBodyChargeFactor = 1;  // the fields kept in memory are charged as they grow, once
    const std::string folder = SpillFolder();
    int64_t nRoom = 0, nMargin = 0;
    if (!m_SpillReservation.Reserve(folder, m_nContentLength, &nRoom, &nMargin)) {
        // Refused before a byte of the body is read: the client learns it at once, and no file
        // was made.
        const std::string reason = "Insufficient Storage: the body of " + std::to_string(m_nContentLength) +
                                   " bytes does not fit the " + std::to_string(nRoom) +
                                   " bytes free for it (the volume keeps " + std::to_string(nMargin) + " bytes free)";
        const std::u16string line = u"HttpServer " + Settings().sName + u": refused a body of " +
                                    Decimal(m_nContentLength) + u" bytes to " + path + u" from " + PeerAddress() +
                                    u": " + Decimal(nRoom) + u" bytes free for it in " + Widen(folder) +
                                    u" above the volume's margin of " + Decimal(nMargin) + u" (507)";
        LogLine(line);
        LogMessage(line);
        RefuseWithReason(507, reason);
        return false;
    }
    std::vector<std::u16string> names;
    for (const SHttpServerSettings::SSpillField& field : Settings().spillFields) {
        if (field.path == path) names.push_back(field.field);
    }
    m_pSpill.reset(new (std::nothrow) CMultipartSpill(BoundaryOf(pHeader), std::move(names), Settings().nSpillThreshold,
                                                       folder, kHttpMaxRequestFields));
    if (!m_pSpill) {
        m_SpillReservation.Release();
        RefuseBusy();
        return false;
    }
    m_tSpillWindowStart = Now();
    m_nSpillWindowBytes = 0;
    m_nSpillUnchecked = 0;
    return true;
}

bool CHttpServerSession::ReadSpilledPost() {
    int64_t nStepBytes = 0;
    uint8_t bytes[kHttpBodyReadPiece];
    while (m_nPostReceived < m_nContentLength) {
        int32_t nAvailable = 0;
        const int32_t nPoll = m_pStream->PollRead(&nAvailable, true);
        const int64_t nMissing = m_nContentLength - m_nPostReceived;
        const int32_t nWant = int32_t(std::min<int64_t>({nAvailable, nMissing, kHttpBodyReadPiece}));
        if (nWant <= 0 && nPoll < 0 && nPoll != XRES_WOULDBLOCK) {
            ChangeState(EHttpServerSessionState_Finish);  // the peer closed: its files go with it
            return true;
        }
        if (nWant <= 0) break;
        ResetIdle();
        int32_t nGot = 0;
        const int32_t nRead = m_pStream->ReadSome(bytes, nWant, &nGot, nullptr, nullptr);
        if (nRead < 0 && nRead != XRES_WOULDBLOCK) {
            ChangeState(EHttpServerSessionState_Finish);
            return true;
        }
        if (nGot <= 0) break;
        m_nPostReceived += nGot;
        nStepBytes += nGot;
        m_nSpillWindowBytes += nGot;
        m_nSpillUnchecked += nGot;
        CountBytes(nGot);
        CMultipartSpill::EStatus eStatus;
        {
            kernel_memory::CFallibleAllocation fallible;
            eStatus = m_pSpill->Feed(bytes, size_t(nGot));
        }
        if (eStatus != CMultipartSpill::EStatus_Ok) {
            RefuseSpill(eStatus);
            return true;
        }
        // What arrived is on the disk (or held): the volume's free space shows it now.
        m_SpillReservation.Arrived(nGot);
        // The fields kept in memory hold the body budget like any body.
        if (!ChargeBody(m_pSpill->MemoryBytes())) {
            DropSpill();
            RefuseBusy();
            return true;
        }
        // Other writers may fill the volume while the body comes: looked at again every MiB, as
        // an archive install does.
        if (m_nSpillUnchecked >= kHttpSpillSpaceCheckBytes) {
            m_nSpillUnchecked = 0;
            int64_t nFree = 0;
            if (!m_SpillReservation.StillFits(&nFree)) {
                RefuseSpillForRoom(nFree);
                return true;
            }
        }
        if (nStepBytes >= kHttpBodyStepBytes && m_nPostReceived < m_nContentLength) return true;
    }
    if (m_nPostReceived < m_nContentLength) {
        // A body that comes slower than the least rate holds its disk room and a session for
        // nothing: each byte resets the body time-out, so a trickle would hold them for ever.
        if (SpillTooSlow()) return true;
        if (nStepBytes > 0) return true;
        if (!IdleFor(kHttpBodyTimeout)) return false;
        RefuseStalledBody();
        return true;
    }
    CMultipartSpill::EStatus eStatus;
    {
        kernel_memory::CFallibleAllocation fallible;
        eStatus = m_pSpill->Finish();
    }
    if (eStatus != CMultipartSpill::EStatus_Ok) {
        RefuseSpill(eStatus);
        return true;
    }
    m_SpillReservation.Release();  // written: the disk's free space shows it now
    ChangeState(EHttpServerSessionState_AnalizeRequestData);
    return true;
}

bool CHttpServerSession::SpillTooSlow() {
    const int64_t tWindow = Settings().tSpillRateWindow;
    const int64_t tNow = Now();
    if (tWindow <= 0 || tNow - m_tSpillWindowStart < tWindow) return false;
    // The bytes the window should have brought: the least rate over its length (100-ns units).
    const int64_t nNeeded = int64_t(static_cast<__int128>(Settings().nSpillMinimumRate) * tWindow / 10000000);
    if (m_nSpillWindowBytes >= nNeeded) {
        m_tSpillWindowStart = tNow;
        m_nSpillWindowBytes = 0;
        return false;
    }
    const int64_t nSeconds = std::max<int64_t>(1, (tNow - m_tSpillWindowStart) / 10000000);
    const int64_t nRate = m_nSpillWindowBytes / nSeconds;
    const std::u16string line = u"HttpServer " + Settings().sName + u": ended a body of " + Decimal(m_nContentLength) +
                                u" bytes from " + PeerAddress() + u" after " + Decimal(m_nPostReceived) + u": " +
                                Decimal(m_nSpillWindowBytes) + u" bytes in the last " + Decimal(nSeconds) +
                                u" s, below " + Decimal(Settings().nSpillMinimumRate) + u" bytes/s (408)";
    LogLine(line);
    LogMessage(line);
    RefuseWithReason(408, "Request Timeout: the body came at " + std::to_string(nRate) + " bytes/s over the last " +
                              std::to_string(nSeconds) + " s, below the " +
                              std::to_string(Settings().nSpillMinimumRate) +
                              " bytes/s a body written to disk must keep; received " +
                              std::to_string(m_nPostReceived) + " of " + std::to_string(m_nContentLength) + " bytes");
    return true;
}

void CHttpServerSession::RefuseSpillForRoom(int64_t nFree) {
    TRef<IHttpRequest> pRequest;
    if (m_pParams) m_pParams->GetRequest(pRequest.Receive());
    TRef<IWideString> pPath;
    if (pRequest) pRequest->GetPath(pPath.Receive());
    const std::u16string line = u"HttpServer " + Settings().sName + u": a body of " + Decimal(m_nContentLength) +
                                u" bytes to " + ToText(pPath.Get()) + u" from " + PeerAddress() +
                                u" was stopped after " + Decimal(m_nPostReceived) + u": " +
                                Decimal(std::max<int64_t>(nFree, 0)) + u" bytes left free in " + Widen(SpillFolder()) +
                                u", below what it still needs and the volume's margin (507)";
    LogLine(line);
    LogMessage(line);
    RefuseWithReason(507, "Insufficient Storage: the disk filled while the body of " + std::to_string(m_nContentLength) +
                              " bytes was written (" + std::to_string(std::max<int64_t>(nFree, 0)) +
                              " bytes left free, below its margin)");
}

int32_t CHttpServerSession::FileSpilledFields() {
    if (!m_pSpill) return 0;
    std::unique_ptr<CMultipartSpill> pSpill = std::move(m_pSpill);
    int32_t nFields = 0;
    for (CMultipartSpill::SField& field : pSpill->Fields()) {
        if (++nFields > kHttpMaxRequestFields) return XRES_TOOLARGE;
        TRef<IOrlimDataBuffer> pData;
        if (field.pFile) {
            pData = MakeSpillStandIn(*field.pFile);
            m_SpillFiles.push_back(std::move(field.pFile));
        } else {
            pData = MakeBuffer(field.data);
            if (!pData) pData = MakeBuffer(nullptr, 0);
            std::string().swap(field.data);
        }
        if (!pData) return XRES_FAIL;
        (void)m_pParams->SetData(MakeText(field.name).Get(), pData.Get());
        if (field.bHasFileName) {
            (void)m_pParams->SetText(MakeText(field.name + u".filename").Get(), MakeText(field.fileName).Get());
        }
    }
    m_nSpilledFields = nFields;
    return nFields;
}

void CHttpServerSession::RefuseSpill(int32_t eStatus) {
    const int nErrno = m_pSpill ? m_pSpill->Errno() : 0;
    TRef<IHttpRequest> pRequest;
    if (m_pParams) m_pParams->GetRequest(pRequest.Receive());
    TRef<IWideString> pPath;
    if (pRequest) pRequest->GetPath(pPath.Receive());
    DropSpill();
    if (eStatus == CMultipartSpill::EStatus_TooManyFields) {
        RefuseTooManyFields(0);
        return;
    }
    if (eStatus == CMultipartSpill::EStatus_Unterminated) {
        RefuseUnterminatedBody();
        return;
    }
    const std::u16string head = u"HttpServer " + Settings().sName + u": a body of " + Decimal(m_nContentLength) +
                                u" bytes to " + ToText(pPath.Get()) + u" from " + PeerAddress();
    if (eStatus == CMultipartSpill::EStatus_NoDisk) {
        const std::string error = std::strerror(nErrno);
        const std::u16string line = head + u" could not be written to " + Widen(SpillFolder()) + u": " +
                                    Widen(error) + (nErrno == ENOSPC ? u" (507)" : u" (500)");
        LogLine(line);
        LogMessage(line);
        if (nErrno == ENOSPC || nErrno == EDQUOT) {
            RefuseWithReason(507, "Insufficient Storage: the disk filled while the body of " +
                                      std::to_string(m_nContentLength) + " bytes was written");
        } else {
            RefuseWithReason(500, "The body could not be written to a temporary file: " + error);
        }
        return;
    }
    const std::u16string line = head + u": no memory for its fields (503)";
    LogLine(line);
    LogMessage(line);
    RefuseBusy();
}

void CHttpServerSession::DropSpill() {
    m_pSpill.reset();
    m_SpillReservation.Release();
    m_SpillFiles.clear();  // each file is deleted with its last holder
    m_nSpilledFields = 0;
}
