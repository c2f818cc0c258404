// XMLSettingsFlusher.cpp: the zip store's saving thread and the settings URL helpers.
#include "files/XMLSettingsFlusher.h"

#include <atomic>

#include "core/IStream.h"
#include "files/IFileSystem.h"
#include "files/IXMLSettingsManager.h"
#include "kernel/IOrlimRandom.h"
#include "kernel/IOrlimServices.h"
#include "kernel/ISystemDateTime.h"
#include "kernel/KernelLog.h"

namespace {
constexpr int32_t kRetryDelayMs = 1000;  // between tries of a save that failed

bool EndsWith(IWideString* p, const char16_t* pszTail, int32_t nTail) noexcept {
    if (!p || p->m_nLength < nTail) return false;
    return CompareWideStrings(p->m_pChars + p->m_nLength - nTail, nTail, pszTail, nTail) == 0;
}
bool Equals(const char16_t* pText, int32_t nLength, const char16_t* pszOther) noexcept {
    return CompareWideStrings(pText, nLength, pszOther, -1) == 0;
}
}  // namespace

bool IsZipTarget(IWideString* pUrl) noexcept {
    if (!pUrl || pUrl->m_nLength <= 5) return false;
    return EndsWith(pUrl, u".zip", 4) || EndsWith(pUrl, u".zip::", 6);
}

CWideStringRef NormalizeSettingsURL(IWideString* pUrl) noexcept {
    if (!pUrl || pUrl->m_nLength == 0) return CWideStringRef(u"");
    const char16_t chLast = pUrl->m_pChars[pUrl->m_nLength - 1];
    if (chLast == u'/' || chLast == u':' || chLast == u'\\') return CWideStringRef(pUrl);
    CWideStringRef sOut;
    CWideStringRef(pUrl).ConcatCStr(sOut, IsZipTarget(pUrl) ? u"::" : u"/");
    return sOut;
}

void DropZipCache() noexcept {
    TRef<IFileSystem> pFileSystem;
    if (!CreateInstanceById(pFileSystem)) return;
    // Mode bit 0x20 makes the zip driver drop its cache; the path itself names no archive.
    TRef<ISourceStream> pIgnored;
    pFileSystem->OpenRead(pIgnored.Receive(), CWideStringRef(u"?.zip::?").Get(), 32);
}

CWideStringRef MakeTempZipName() noexcept {
    TRef<ISystemDateTime> pDateTime;
    CreateInstanceById(pDateTime);
    TRef<IOrlimRandom> pRandom;
    CreateInstanceById(pRandom);
    CWideStringRef sBase(u"temp://xmlsettings"), sTime, sRandom, sName;
    ConcatWideStringInt64(sTime, sBase, pDateTime ? pDateTime->GetUnixTimeMs(nullptr) : 0);
    ConcatWideStringInt(sRandom, sTime, pRandom ? pRandom->Next15() : 0);
    // Two threads in the same millisecond may draw the same number from generators seeded alike:
    // a count of the process's names keeps them apart (the folder of temp:// is the process's own).
    static std::atomic<int64_t> s_nNames{0};
    CWideStringRef sDash, sCounted;
    sRandom.ConcatCStr(sDash, u"-");
    ConcatWideStringInt64(sCounted, sDash, ++s_nNames);
    sCounted.ConcatCStr(sName, u".zip");
    return sName;
}

bool IsSafeSettingsName(IWideString* pName) noexcept {
    if (!pName || pName->m_nLength == 0) return false;
    const char16_t* p = pName->m_pChars;
    const int32_t n = pName->m_nLength;
    if (Equals(p, n, u".") || Equals(p, n, u"..")) return false;
    for (int32_t i = 0; i < n; ++i) {
        if (p[i] == u'/' || p[i] == u'\\' || p[i] == u':' || p[i] == 0) return false;
    }
    // The node's own files and the safe writer's copies of them ("index.xml.old" and so on).
    for (const char16_t* pszOwn : {u"index.xml", u"data.xml"}) {
        const int32_t nOwn = int32_t(std::char_traits<char16_t>::length(pszOwn));
        if (n >= nOwn && CompareWideStrings(p, nOwn, pszOwn, nOwn) == 0 && (n == nOwn || p[nOwn] == u'.'))
            return false;
    }
    return true;
}

CXMLSettingsFlusher::CXMLSettingsFlusher(IXMLSettingsManager* pManager, IWideString* pUrl, bool bPlain) noexcept
    : m_pManager(pManager), m_sUrl(pUrl), m_bPlain(bPlain) {
    if (CreateInstanceById(m_pThread)) (void)m_pThread->Start(this, "XMLSettingsFlusher");  // always XRES_OK
}

CXMLSettingsFlusher::~CXMLSettingsFlusher() {
    // The thread's final call reaches this object while the thread object is released, so it goes
    // first, while every member is still whole.
    m_pThread = nullptr;
}

IObject* CXMLSettingsFlusher::QueryInterface(InterfaceId nId) {
    if (nId == IID_Object) return Iface<IXMLSettingsFlusher>();
    return nullptr;
}

void CXMLSettingsFlusher::RequestFlush() {
    CAutoLock lock(ObjectLock());
    if (m_bRequested || !m_pThread) return;
    (void)m_pThread->Wake();  // 0 only while the thread object is going away
    m_bRequested = true;
}

void CXMLSettingsFlusher::WaitIdle() noexcept {
    for (;;) {
        {
            CAutoLock lock(ObjectLock());
            if (!m_bRequested && !m_bRunning) return;
        }
        if (g_pServices) g_pServices->Sleep(10);
    }
}

void CXMLSettingsFlusher::Detach() noexcept {
    WaitIdle();
    TRef<ISimpleThreadOnThread> pThread;
    CWideStringRef sUrl;
    {
        CAutoLock lock(ObjectLock());
        m_pManager = nullptr;
        sUrl = std::move(m_sUrl);
        pThread = std::move(m_pThread);
    }
    // Released outside the lock: ending the thread makes its final call, which takes no lock but
    // must not wait behind us.
    pThread = nullptr;
}

int32_t CXMLSettingsFlusher::CallSimpleThread(ISimpleThreadOnThread* /*pThread*/, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return ESimpleThreadWait_UntilWoken;
    CWideStringRef sUrl;
    IXMLSettingsManager* pManager;
    {
        CAutoLock lock(ObjectLock());
        if (!m_bRequested && !m_bRetry) return ESimpleThreadWait_UntilWoken;
        sUrl = m_sUrl;
        pManager = m_pManager;
        m_bRequested = false;
        m_bRetry = false;
        m_bRunning = true;
    }
    // The manager stays alive during the save: its Close detaches this flusher, and Detach waits
    // while m_bRunning is set.
    const int32_t nResult = (pManager && sUrl) ? pManager->Save(sUrl.Get(), m_bPlain, nullptr) : XRES_OK;
    {
        CAutoLock lock(ObjectLock());
        m_bRunning = false;
        // The nodes count as saved once they asked, so a failed save is tried again until one
        // succeeds; a retry does not hold up WaitIdle, so Close still ends.
        if (nResult < 0) m_bRetry = true;
    }
    if (nResult < 0 && KernelLogIsActive()) KernelLogRawNarrow("CXMLSettingsFlusher::CallSimpleThread - save failed, retrying", true);
    return nResult < 0 ? kRetryDelayMs : ESimpleThreadWait_UntilWoken;
}
