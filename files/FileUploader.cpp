// FileUploader.cpp: sending upload parts, their completions and retries, and the uploader thread.
#include "files/FileUploader.h"

#include <new>
#include <string>

#include "core/IOrlimDataBuffer.h"
#include "core/IStream.h"
#include "core/IWideString.h"
#include "files/FilePartStore.h"
#include "files/IXMLLog.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IHttpClient.h"
#include "kernel/IHttpClientQuery.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IOrlimServices.h"

namespace {

constexpr int32_t kProgressLevel = 2;
constexpr int32_t kStatusOk = 200;

Time100ns Now() noexcept { return g_pServices ? g_pServices->GetTime() : 0; }

std::u16string Text(const CWideStringRef& s) { return std::u16string(s.Chars(), size_t(s.Length())); }

std::u16string Number(int64_t n) {
    const std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

CWideStringRef MakeText(const std::u16string& s) noexcept {
    CWideStringRef r;
    r.Assign(s.data(), int32_t(s.size()));
    return r;
}

TRef<IOrlimDataBuffer> BufferOf(const char* pBytes, int32_t nSize) noexcept {
    TRef<IOrlimDataBuffer> pBuffer;
    if (!CreateInstanceById(pBuffer)) return pBuffer;
    if (pBuffer->Assign(SConstByteSpan{reinterpret_cast<const uint8_t*>(pBytes), nSize}) < 0) pBuffer = nullptr;
    return pBuffer;
}

// U " " N " " i "/" n: the part a progress line is about.
std::u16string PartText(CFileUploadJob* pJob) {
    return Text(pJob->m_sUrl) + u" " + Text(pJob->m_sName) + u" " + Number(pJob->m_nIndex) + u"/" +
           Number(pJob->m_nCount);
}

// Reads exactly nLength bytes from the source's position into a new buffer; null when the source
// fails, ends early or memory runs out.
TRef<IOrlimDataBuffer> ReadExactly(ISourceStream* pSource, int32_t nLength) noexcept {
    TRef<IOrlimDataBuffer> pBuffer;
    if (!CreateInstanceById(pBuffer) || pBuffer->SetSize(nLength) < 0) return TRef<IOrlimDataBuffer>();
    uint8_t* pData = pBuffer->GetData();
    int32_t nHave = 0;
    while (nHave < nLength) {
        int32_t nGot = 0;
        const int32_t nResult = pSource->Read(pData + nHave, nLength - nHave, &nGot);
        // A source that would block has nothing more to give a file upload either.
        if (nResult < 0 || nGot <= 0) return TRef<IOrlimDataBuffer>();
        nHave += nGot;
    }
    return pBuffer;
}

}  // namespace

CFileUploader::CFileUploader(CFilePartStore* pParts) noexcept : m_pParts(pParts) {}

CFileUploader::~CFileUploader() {
    // Close has normally run; the thread's final call reaches this object, so it goes first.
    m_pThread = nullptr;
}

int32_t CFileUploader::Start(CFileUploadJob* pJob) noexcept {
    if (!pJob) return XRES_INVALIDARG;
    TRef<IHttpClientQuery> pFailed;
    ESend eSent;
    {
        CAutoLock lock(pJob->JobLock());
        eSent = SendPart(pJob, pFailed.Receive());
        if (eSent != ESend::Sent) pJob->m_bEnded = true;  // the caller hears it from the result
    }
    if (eSent == ESend::Sent) return XRES_OK;
    const int32_t nResult = pFailed ? pFailed->GetResult() : XRES_FAIL;
    return nResult < 0 ? nResult : XRES_FAIL;
}

void CFileUploader::Wake() noexcept {
    TRef<ISimpleThreadOnThread> pThread;
    {
        CAutoLock lock(ObjectLock());
        if (m_bClosed) return;
        if (!m_pThread) {
            if (!CreateInstanceById(m_pThread)) return;
            (void)m_pThread->Start(this, "fileOpsUploader");  // always XRES_OK
        }
        pThread = m_pThread;
    }
    (void)pThread->Wake();  // 0 only while the thread object is going away
}

void CFileUploader::Close() noexcept {
    TRef<ISimpleThreadOnThread> pThread;
    std::vector<TRef<CFileUploadJob>> waiting;
    {
        CAutoLock lock(ObjectLock());
        m_bClosed = true;
        pThread = std::move(m_pThread);
        waiting.swap(m_RetryList);
    }
    // The last reference stops the thread and waits for it; only then may the part store go.
    pThread = nullptr;
    {
        CAutoLock lock(ObjectLock());
        m_pParts = nullptr;
    }
    for (const TRef<CFileUploadJob>& pJob : waiting) {
        IHttpClientCallback* pCallback = nullptr;
        {
            CAutoLock lock(pJob->JobLock());
            if (pJob->m_bEnded) continue;
            pJob->m_bEnded = true;
            pCallback = pJob->m_pCallback;
        }
        TRef<IHttpClientQuery> pQuery = FailedQuery(pJob.Get(), XRES_CANCELLED, u"upload stopped");
        if (pCallback && pQuery) pCallback->OnHttpClientRequestDone(pQuery.Get());
    }
}

TRef<IHttpClientQuery> CFileUploader::FailedQuery(CFileUploadJob* pJob, int32_t nResult,
                                                  const char16_t* pszError) noexcept {
    TRef<IHttpClientQuery> pQuery;
    if (!CreateInstanceById(pQuery)) return pQuery;
    (void)pQuery->SetURL(pJob->m_sUrl.Get(), true);  // a URL that does not parse was refused before
    pQuery->SetResult(nResult);
    pQuery->SetError(CWideStringRef(pszError).Get());
    return pQuery;
}

void CFileUploader::Log(CFileUploadJob* pJob, const CWideStringRef& sLine) noexcept {
    if (!pJob->m_pLog || !sLine) return;
    // A progress line that cannot be written changes nothing in the upload.
    (void)pJob->m_pLog->AddMessage(TRef<IWideString>(sLine.Get()), kProgressLevel, nullptr, false, nullptr);
}

CFileUploader::ESend CFileUploader::SendPart(CFileUploadJob* pJob, IHttpClientQuery** ppFailed) noexcept {
    pJob->AssertJobLockHeld();
    *ppFailed = nullptr;
    // The offset in 64 bits: parts of a file above 2 GiB lie beyond what int32 can count.
    const int64_t nOffset = int64_t(pJob->m_nIndex) * int64_t(pJob->m_nPartSize);
    const int64_t nLeft = pJob->m_nTotalSize - nOffset;
    const int32_t nLength = nLeft < pJob->m_nPartSize ? int32_t(nLeft) : pJob->m_nPartSize;
    TRef<IOrlimDataBuffer> pData;
    const char16_t* pszError = nullptr;
    if (nLength <= 0) {
        pszError = u"part beyond the end of the source";
    } else if (pJob->m_pSeekable->Seek(nOffset) < 0) {
        pszError = u"cannot seek the source to the part";
    } else {
        pData = ReadExactly(pJob->m_pSource.Get(), nLength);
        if (!pData) pszError = u"cannot read the part from the source";
    }

    CNarrowStringRef sPartName;
    TRef<IHttpClientQuery> pQuery;
    if (!pszError) {
        try {
            const std::u16string sName = Text(pJob->m_sName) + u"." + Number(pJob->m_nIndex) + u"." +
                                         Number(pJob->m_nCount) + u".part";
            MakeText(sName).ToNarrow(sPartName, 0);  // the system's ANSI page: UTF-8 here
        } catch (const std::bad_alloc&) {
        }
        TRef<IOrlimDataBuffer> pNameBytes = BufferOf(sPartName.Chars(), sPartName.Length());
        CNarrowStringRef sNameField("name"), sDataField("data");
        if (!sPartName || !pNameBytes || !CreateInstanceById(pQuery) || pQuery->SetURL(pJob->m_sUrl.Get(), true) < 0 ||
            pQuery->AddPostData(sNameField.Get(), pNameBytes.Get()) < 0 ||
            pQuery->AddPostData(sDataField.Get(), pData.Get()) < 0) {
            pszError = u"cannot build the part's request";
        }
    }
    if (pszError) {
        try {
            Log(pJob, MakeText(u"CFileUploader::SendPart - " + PartText(pJob) + u" " + pszError));
        } catch (const std::bad_alloc&) {
        }
        *ppFailed = FailedQuery(pJob, XRES_FAIL, pszError).Detach();
        return ESend::Unreadable;
    }

    pQuery->SetUserObject(pJob);
    pQuery->SetAttempts(1);
    try {
        Log(pJob, MakeText(u"COrlimFileOps::Uploading " + PartText(pJob)));
    } catch (const std::bad_alloc&) {
    }
    m_nInFlight.fetch_add(1, std::memory_order_acq_rel);
    // The job rides along as the user object: the client keeps it, and through it this uploader,
    // alive until the completion has returned.
    const int32_t nQueued = pJob->m_pClient->AsyncRequestFn(pQuery.Get(), this, pJob);
    Wake();
    if (nQueued >= 0) return ESend::Sent;
    m_nInFlight.fetch_sub(1, std::memory_order_acq_rel);
    pQuery->SetUserObject(nullptr);
    pQuery->SetResult(nQueued);
    pQuery->SetError(CWideStringRef(u"the request was not queued").Get());
    *ppFailed = pQuery.Detach();
    return ESend::NotQueued;
}

bool CFileUploader::FailTry(CFileUploadJob* pJob) noexcept {
    pJob->AssertJobLockHeld();
    ++pJob->m_nRetries;
    if (pJob->m_nRetries >= pJob->m_nRetryLimit) {
        pJob->m_bEnded = true;
        return true;
    }
    pJob->m_tDue = Now() + kRetryDelay;
    bool bQueued = false;
    {
        CAutoLock lock(ObjectLock());
        if (!m_bClosed) {
            try {
                m_RetryList.emplace_back(pJob);
                bQueued = true;
            } catch (const std::bad_alloc&) {
            }
        }
    }
    if (!bQueued) {
        // Without a retry list (closed, or out of memory) the upload cannot go on.
        pJob->m_bEnded = true;
        return true;
    }
    Wake();
    return false;
}

void CFileUploader::OnHttpClientRequestDone(IHttpClientQuery* pQuery) {
    if (!pQuery) return;
    TRef<IObject> pUser;
    pQuery->GetUserObject(pUser.Receive());
    auto* pJob = dynamic_cast<CFileUploadJob*>(pUser.Get());
    if (!pJob) return;
    pQuery->SetUserObject(nullptr);
    const int32_t nResult = pQuery->GetResult();
    TRef<IWideString> pErrorText;
    pQuery->GetError(pErrorText.Receive());
    const CWideStringRef sError(pErrorText.Get());
    TRef<IHttpResponse> pResponse;
    if (nResult >= 0) pQuery->GetResponse(pResponse.Receive());
    const int32_t nCode = pResponse ? pResponse->GetCode() : 0;

    IHttpClientCallback* pCallback = nullptr;
    TRef<IHttpClientQuery> pEndQuery;  // the query the caller's callback hears
    {
        CAutoLock lock(pJob->JobLock());
        bool bFailed = true;
        try {
            if (nResult >= 0) {
                Log(pJob, MakeText(u"COrlimFileOps::OnHttpClientCallback " + PartText(pJob) + u" code:" + Number(nCode) +
                                   u" " + Text(sError)));
            } else {
                Log(pJob, MakeText(u"COrlimFileOps::OnHttpClientCallback " + PartText(pJob) + u" error:" +
                                   Number(nResult) + u" " + Text(sError)));
            }
        } catch (const std::bad_alloc&) {
        }
        if (nResult >= 0 && nCode == kStatusOk) {
            bFailed = false;
            if (pJob->m_nIndex + 1 < pJob->m_nCount) {
                ++pJob->m_nIndex;
                pJob->m_nRetries = 0;
                TRef<IHttpClientQuery> pFailed;
                const ESend eSent = SendPart(pJob, pFailed.Receive());
                if (eSent == ESend::Unreadable) {
                    // The source cannot give this part: the upload ends here, and its caller is told.
                    pJob->m_bEnded = true;
                    pEndQuery = std::move(pFailed);
                } else if (eSent == ESend::NotQueued && FailTry(pJob)) {
                    pEndQuery = std::move(pFailed);
                }
            } else {
                try {
                    Log(pJob, MakeText(u"COrlimFileOps::Uploaded OK: " + Text(pJob->m_sUrl) + u" " + Text(pJob->m_sName)));
                } catch (const std::bad_alloc&) {
                }
                pJob->m_bEnded = true;
                pEndQuery.Assign(pQuery);
            }
        }
        if (bFailed && nResult == XRES_CANCELLED) {
            // The client dropped the request (a cancel, a Freeze): it will not carry a try again,
            // so the upload ends here and its caller hears it.
            pJob->m_bEnded = true;
            pEndQuery.Assign(pQuery);
        } else if (bFailed && FailTry(pJob)) {
            pEndQuery.Assign(pQuery);
        }
        if (pEndQuery) pCallback = pJob->m_pCallback;
    }
    // The request is over before its caller hears of it, so a caller that asks IsIdle from its
    // callback sees this request gone.
    m_nInFlight.fetch_sub(1, std::memory_order_acq_rel);
    if (pCallback) pCallback->OnHttpClientRequestDone(pEndQuery.Get());
}

void CFileUploader::Resend(CFileUploadJob* pJob) noexcept {
    IHttpClientCallback* pCallback = nullptr;
    TRef<IHttpClientQuery> pFailed;
    {
        CAutoLock lock(pJob->JobLock());
        if (pJob->m_bEnded) return;
        const ESend eSent = SendPart(pJob, pFailed.Receive());
        if (eSent == ESend::Sent) return;
        if (eSent == ESend::Unreadable) {
            pJob->m_bEnded = true;
        } else if (!FailTry(pJob)) {
            return;  // queued for a later try
        }
        pCallback = pJob->m_pCallback;
    }
    if (pCallback && pFailed) pCallback->OnHttpClientRequestDone(pFailed.Get());
}

int32_t CFileUploader::CallSimpleThread(ISimpleThreadOnThread* /*pThread*/, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return ESimpleThreadWait_Again;
    const Time100ns tNow = Now();
    std::vector<TRef<CFileUploadJob>> due;
    CFilePartStore* pParts = nullptr;
    bool bCleanUp = false;
    bool bWaiting = false;
    {
        CAutoLock lock(ObjectLock());
        if (m_bClosed) return ESimpleThreadWait_UntilWoken;
        if (m_tLastRetryCheck == TIME_UNSET || tNow - m_tLastRetryCheck >= kRetryCheckPeriod) {
            m_tLastRetryCheck = tNow;
            try {
                for (auto it = m_RetryList.begin(); it != m_RetryList.end();) {
                    if ((*it)->m_tDue < tNow) {  // written under the job's lock before the job was listed
                        due.push_back(std::move(*it));
                        it = m_RetryList.erase(it);
                    } else {
                        ++it;
                    }
                }
            } catch (const std::bad_alloc&) {
            }
        }
        if (m_tLastCleanUp == TIME_UNSET || tNow - m_tLastCleanUp >= kCleanUpPeriod) {
            m_tLastCleanUp = tNow;
            bCleanUp = true;
        }
        pParts = m_pParts;  // stays valid until Close, which waits for this step
    }
    // Sent outside our lock: a send takes the job's lock, which comes before ours.
    for (const TRef<CFileUploadJob>& pJob : due) Resend(pJob.Get());
    int32_t nRegistered = 0;
    if (pParts) nRegistered = bCleanUp ? pParts->CleanUp(tNow) : pParts->RegisteredCount();
    {
        CAutoLock lock(ObjectLock());
        bWaiting = !m_RetryList.empty();
    }
    // Released on this thread: a job's last reference never holds the last one of this uploader,
    // since the service keeps it until Close has stopped this thread.
    due.clear();
    return bWaiting || nRegistered > 0 ? 1000 : ESimpleThreadWait_UntilWoken;
}
