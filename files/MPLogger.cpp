// MPLogger.cpp: the main log's lines, raw output decoding, target switch with zip rotation, and
// shutdown block.
#include "files/MPLogger.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <vector>
#include <new>

#include "core/IWideString.h"
#include "files/IDirectoryEntry.h"
#include "files/IDirectoryEnumerator.h"
#include "files/IOrlimLimitWriter.h"
#include "files/ISafeFileWriter.h"
#include "files/SafeFileWriter.h"
#include "files/IOrlimFileWriter.h"
#include "files/IZipArchiveCreator.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IOrlimServices.h"

namespace {
constexpr int64_t kCarryLimit = 524288;  // bytes of the carry file that start a new log
constexpr int32_t kCopyBlock = 4096;
constexpr int32_t kArchiveBlock = 65536;  // bytes of the log read and compressed at a time
// A log at least this large is archived with ZIP64 records (whose sizes pass 4 GiB).
constexpr int64_t kZip64From = int64_t(0xF0000000);

std::u16string U16(IWideString* p) { return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : std::u16string(); }

CWideStringRef Ref(const std::u16string& s) {
    CWideStringRef r;
    r.Assign(s.data(), int32_t(s.size()));
    return r;
}

std::u16string Decimal(int64_t n) {
    const std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD, as the text writer writes it.
void AppendUtf8(std::string& rOut, const char16_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = p[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(p[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            rOut.push_back(char(c));
        } else if (c < 0x800) {
            rOut.push_back(char(0xC0 | (c >> 6)));
            rOut.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            rOut.push_back(char(0xE0 | (c >> 12)));
            rOut.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            rOut.push_back(char(0x80 | (c & 0x3F)));
        } else {
            rOut.push_back(char(0xF0 | (c >> 18)));
            rOut.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            rOut.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            rOut.push_back(char(0x80 | (c & 0x3F)));
        }
    }
}

void AppendDecimal(std::string& rOut, int64_t n) {
    char buffer[24];
    const int nLength = std::snprintf(buffer, sizeof(buffer), "%lld", static_cast<long long>(n));
    rOut.append(buffer, size_t(nLength));
}

// Strict decimal text of a signed 32-bit number (digits, an optional leading '-').
bool ParseInt32(const std::u16string& s, int32_t& rValue) {
    if (s.empty() || s.size() > 11) return false;
    size_t i = s[0] == u'-' ? 1 : 0;
    if (i == s.size()) return false;
    int64_t n = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < u'0' || s[i] > u'9') return false;
        n = n * 10 + (s[i] - u'0');
    }
    if (s[0] == u'-') n = -n;
    if (n < INT32_MIN || n > INT32_MAX) return false;
    rValue = int32_t(n);
    return true;
}

}  // namespace

CMPLogger::CMPLogger() noexcept {
    m_sStatusText.AssignCStr(u"No error occurred");
    if (CreateInstanceById(m_pClock)) m_pClock->SetTime(0);
}

CMPLogger::~CMPLogger() {
    m_pOutputStream = nullptr;
    TRef<IStringToStream> pOutput = std::move(m_pOutput);
    if (pOutput && !m_KeptLines.empty()) {
        (void)pOutput->WriteText(u"\n\n==================== RESUME ====================\n", -1);
        for (const CWideStringRef& s : m_KeptLines) {
            (void)pOutput->WriteString(s.Get());
            (void)pOutput->WriteChar(u'\n');
        }
    }
    pOutput = nullptr;  // closes the file before it is copied
    if (m_sCarryFile && m_sTarget && EnsureFileSystem()) (void)CopyInto(m_sTarget.Get(), m_sCarryFile.Get(), -1);
}

IObject* CMPLogger::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_MPLogger:
        case IID_Object:
            return Iface<IMPLogger>();
        case IID_DestStream:
        case IID_FlushableDestStream:
            return Iface<IFlushableDestStream>();
        case IID_Flushable:
            return Iface<IFlushable>();
        default:
            return ClassInfoFor(nId);
    }
}

bool CMPLogger::EnsureFileSystem() noexcept { return m_pFileSystem || CreateInstanceById(m_pFileSystem); }

// ---- lines --------------------------------------------------------------------------------------

void CMPLogger::WriteLineLocked(const std::u16string& sText) noexcept {
    AssertObjectLockHeld();
    if (!m_pOutput) return;
    try {
        std::string sUtf8;
        AppendUtf8(sUtf8, sText.data(), sText.size());
        WriteUtf8LineLocked(sUtf8);
    } catch (const std::bad_alloc&) {
    }
}

void CMPLogger::WriteUtf8LineLocked(const std::string& sText) noexcept {
    AssertObjectLockHeld();
    if (!m_pOutput) return;
    try {
        std::string& sLine = m_LineBuffer;
        sLine.clear();
        if (!m_pClock) {
            sLine = sText;
            sLine.push_back('\n');
        } else {
            const int64_t nNow = m_pClock->GetTime();
            if (m_nLastLineTime >= 0) {
                sLine += " <";
                AppendDecimal(sLine, std::clamp<int64_t>((nNow - m_nLastLineTime) / 10000, INT32_MIN, INT32_MAX));
                sLine += " ms>\n";
            }
            m_nLastLineTime = nNow;
            if (m_bFileOutput && m_pOutputStream && m_nFileBytes > kRotateBytes) {
                // The file is full: the previous line ends there (its gap is its own), and this
                // one begins the file started anew.
                if (!sLine.empty()) (void)m_pOutputStream->Write(sLine.data(), int32_t(sLine.size()));
                sLine.clear();
                StartAnewLocked();
                if (!m_pOutput) return;
            }
            AppendDecimal(sLine, nNow / 10000);
            sLine += " ms ";
            sLine += sText;
        }
        // One write per line: lines of several threads never interleave within the file. A log
        // has nowhere to report its own failure, so the write's result is dropped.
        if (m_pOutputStream) {
            (void)m_pOutputStream->Write(sLine.data(), int32_t(sLine.size()));
            m_nFileBytes += int64_t(sLine.size());
        } else {
            TRef<IWideString> pWide;
            NarrowToWideString(pWide, sLine.data(), 65001, int32_t(sLine.size()));
            if (pWide) (void)m_pOutput->WriteText(pWide->m_pChars, pWide->m_nLength);
        }
    } catch (const std::bad_alloc&) {
    }
}

int32_t CMPLogger::WriteLine(IWideString* pText) {
    try {
        // The text is converted before the lock is taken: other threads' lines need not wait for it.
        std::string sUtf8;
        if (pText) AppendUtf8(sUtf8, pText->m_pChars, size_t(pText->m_nLength));
        CAutoLock lock(ObjectLock());
        WriteUtf8LineLocked(sUtf8);
    } catch (const std::bad_alloc&) {
    }
    return XRES_OK;
}

int32_t CMPLogger::WriteRaw(const char16_t* pText, int32_t nLength, bool bLineBreakFirst) {
    CAutoLock lock(ObjectLock());
    if (!m_pOutput || !pText) return XRES_OK;
    if (bLineBreakFirst) (void)m_pOutput->WriteChar(u'\n');
    (void)m_pOutput->WriteText(pText, nLength);
    // Counted a byte a character: the bound is approximate, never unbounded.
    int64_t nChars = nLength;
    if (nChars < 0) {
        nChars = 0;
        while (pText[nChars]) ++nChars;
    }
    m_nFileBytes += nChars + (bLineBreakFirst ? 1 : 0);
    return XRES_OK;
}

int32_t CMPLogger::KeepLine(IWideString* pText) {
    if (!pText) return XRES_OK;
    CAutoLock lock(ObjectLock());
    try {
        m_KeptLines.push_back(CWideStringRef(pText));
    } catch (const std::bad_alloc&) {
    }
    return XRES_OK;
}

int32_t CMPLogger::SetStatusText(IWideString* pText) {
    CWideStringRef sOld;
    {
        CAutoLock lock(ObjectLock());
        sOld = std::move(m_sStatusText);
        m_sStatusText = CWideStringRef(pText);
    }
    return XRES_OK;
}

IWideString* CMPLogger::GetStatusText() {
    CAutoLock lock(ObjectLock());
    return CWideStringRef(m_sStatusText).Detach();
}

int32_t CMPLogger::SetCarryFile(IWideString* pUrl) {
    CAutoLock lock(ObjectLock());
    m_sCarryFile = CWideStringRef(pUrl);
    return XRES_OK;
}

int64_t CMPLogger::GetClockValue() { return m_pClock ? m_pClock->GetTime() : 0; }

bool CMPLogger::IsQuiet() {
    CAutoLock lock(ObjectLock());
    return !m_pOutput;
}

int32_t CMPLogger::SetOutputStream(IDestStream* pStream) {
    TRef<IStringToStream> pWriter;
    if (pStream && CreateInstanceById(pWriter) && pWriter->DestinationUser()->SetDestination(pStream) >= 0) {
        (void)pWriter->SetCodePage(1200);  // writes FF FE first
    } else {
        pWriter = nullptr;
    }
    TRef<IStringToStream> pOld;
    CAutoLock lock(ObjectLock());
    if (pWriter) {
        pOld = std::move(m_pOutput);
        m_pOutput = std::move(pWriter);
        m_pOutputStream = nullptr;  // UTF-16 output: lines go through the text writer
        m_bFileOutput = false;
    }
    return m_pOutput ? XRES_OK : XRES_FAIL;
}

// ---- raw output ---------------------------------------------------------------------------------

int32_t CMPLogger::SetOutputCodePage(int32_t nCodePage) {
    CAutoLock lock(ObjectLock());
    m_nOutputCodePage = nCodePage;
    return XRES_OK;
}

void CMPLogger::DecodeOutputLocked(bool bAll) noexcept {
    AssertObjectLockHeld();
    if (m_OutputBytes.empty()) return;
    size_t nWhole = m_OutputBytes.size();
    if (!bAll && m_nOutputCodePage == 65001) {
        // An incomplete UTF-8 character at the end waits for its remaining bytes.
        size_t nLead = nWhole;
        for (size_t nBack = 1; nBack <= 3 && nBack <= nWhole; ++nBack) {
            const uint8_t c = uint8_t(m_OutputBytes[nWhole - nBack]);
            if ((c & 0xC0) == 0x80) continue;  // a continuation byte
            const size_t nNeed = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (nNeed > nBack) nLead = nWhole - nBack;
            break;
        }
        nWhole = nLead;
    } else if (!bAll && m_nOutputCodePage == 1200) {
        nWhole &= ~size_t(1);
    }
    if (nWhole == 0) return;
    try {
        if (m_nOutputCodePage == 1200) {
            for (size_t i = 0; i + 1 < nWhole; i += 2)
                m_sPendingOutput.push_back(char16_t(uint8_t(m_OutputBytes[i]) | (uint8_t(m_OutputBytes[i + 1]) << 8)));
        } else {
            TRef<IWideString> pText;
            NarrowToWideString(pText, m_OutputBytes.data(), m_nOutputCodePage, int32_t(nWhole));
            if (pText) m_sPendingOutput.append(pText->m_pChars, size_t(pText->m_nLength));
        }
        m_OutputBytes.erase(0, nWhole);
    } catch (const std::bad_alloc&) {
    }
}

int32_t CMPLogger::WriteOutputData(const uint8_t* pData, int32_t nSize) {
    CAutoLock lock(ObjectLock());
    if (m_nOutputCodePage < 0) return XRES_OK;
    try {
        if (pData && nSize > 0) m_OutputBytes.append(reinterpret_cast<const char*>(pData), size_t(nSize));
        DecodeOutputLocked(false);
        const size_t nBreak = m_sPendingOutput.find(u'\n');
        if (nBreak != std::u16string::npos) {
            size_t nEnd = nBreak;
            while (nEnd > 0 && m_sPendingOutput[nEnd - 1] == u'\r') --nEnd;
            WriteLineLocked(u"OUTPUT-DATA: " + m_sPendingOutput.substr(0, nEnd));
            m_sPendingOutput.erase(0, nBreak + 1);
        }
    } catch (const std::bad_alloc&) {
    }
    return XRES_OK;
}

int32_t CMPLogger::Write(const void* pData, int32_t nSize) {
    return WriteOutputData(static_cast<const uint8_t*>(pData), nSize);
}

int32_t CMPLogger::Flush() {
    CAutoLock lock(ObjectLock());
    if (m_nOutputCodePage >= 0) {
        // What is still undecoded goes too: a flush is the last chance before a shutdown.
        DecodeOutputLocked(true);
        m_OutputBytes.clear();
        if (!m_sPendingOutput.empty()) {
            try {
                WriteLineLocked(u"OUTPUT: " + m_sPendingOutput);
            } catch (const std::bad_alloc&) {
            }
            m_sPendingOutput.clear();
        }
    }
    if (!m_pOutput) return XRES_FAIL;
    IFlushable* pFlush = QueryAs<IFlushable>(m_pOutput.Get());
    return pFlush ? pFlush->Flush() : XRES_OK;
}

// ---- target switch ------------------------------------------------------------------------------

TRef<IDestStream> CMPLogger::CopyInto(IWideString* pFrom, IWideString* pTo, int64_t nLimit) noexcept {
    TRef<ISourceStream> pSource;
    m_pFileSystem->OpenRead(pSource.Receive(), pFrom, 0);
    if (!pSource) return nullptr;
    TRef<IDestStream> pDest;
    m_pFileSystem->Writer()->OpenWrite(pDest.Receive(), pTo, 2);
    if (!pDest) return nullptr;
    ISeekableStream* pSeek = QueryAs<ISeekableStream>(pSource.Get());
    if (nLimit > 0 && pSeek && pSeek->GetSize() > nLimit) {
        (void)pDest->Write("...\n", 4);
        (void)pSeek->Seek(pSeek->GetSize() - nLimit);
    }
    char buffer[kCopyBlock];
    for (;;) {
        int32_t nGot = 0;
        if (pSource->Read(buffer, kCopyBlock, &nGot) < 0 || nGot <= 0) break;
        if (pDest->Write(buffer, nGot) < 0) break;
    }
    return pDest;
}

void CMPLogger::RotateLocked(const CWideStringRef& sUrl, int32_t nKeepCount) noexcept {
    AssertObjectLockHeld();
    try {
        const std::u16string sFull = U16(sUrl.Get());
        const size_t nSep = sFull.find_last_of(u"/\\");
        const std::u16string sFolder = nSep == std::u16string::npos ? std::u16string() : sFull.substr(0, nSep + 1);
        const std::u16string sFile = nSep == std::u16string::npos ? sFull : sFull.substr(nSep + 1);
        if (sFile.empty()) return;

        // The previous log is the file of exactly the log's name; archives are F.N.zip.
        bool bPrevious = false;
        std::map<int32_t, std::u16string> archives;  // N -> last element
        TRef<IDirectoryEnumerator> pList;
        m_pFileSystem->Lister()->List(pList.Receive(), Ref(sFolder.empty() ? u"./" : sFolder).Get(), nullptr);
        while (pList && pList->MoveNext()) {
            TRef<IDirectoryEntry> pEntry;
            pList->GetCurrent(pEntry.Receive());
            if (!pEntry || pEntry->IsFolder()) continue;
            CWideStringRef sName;
            pEntry->GetName(sName.Receive());
            const std::u16string sEntry = U16(sName.Get());
            const size_t nEntrySep = sEntry.find_last_of(u"/\\");
            const std::u16string sLast = nEntrySep == std::u16string::npos ? sEntry : sEntry.substr(nEntrySep + 1);
            if (sLast == sFile) {
                bPrevious = true;
                continue;
            }
            const size_t nPrefix = sFile.size() + 1;
            if (sLast.size() > nPrefix + 4 && sLast.compare(0, sFile.size(), sFile) == 0 && sLast[sFile.size()] == u'.' &&
                sLast.compare(sLast.size() - 4, 4, u".zip") == 0) {
                int32_t n = 0;
                if (ParseInt32(sLast.substr(nPrefix, sLast.size() - 4 - nPrefix), n) && n >= 0) archives[n] = sLast;
            }
        }
        pList = nullptr;

        // Trim to the keep count, highest numbers first.
        const int32_t nCount = int32_t(archives.size()) + (bPrevious ? 1 : 0);
        for (int32_t nExcess = nCount - std::max(nKeepCount, 0); nExcess > 0 && !archives.empty(); --nExcess) {
            auto it = std::prev(archives.end());
            (void)m_pFileSystem->Manager()->Delete(Ref(sFolder + it->second).Get());  // a leftover is tolerated
            archives.erase(it);
        }

        // Renumber from the highest down; with a previous log every archive moves up one, freeing 0.
        struct SMove {
            std::u16string sFrom, sTo;
        };
        std::vector<SMove> moves;
        int32_t nNew = int32_t(archives.size()) - (bPrevious ? 0 : 1);
        for (auto it = archives.rbegin(); it != archives.rend(); ++it, --nNew)
            moves.push_back({sFolder + it->second, sFull + u"." + Decimal(nNew) + u".zip"});
        // Passes until every move is done; a pass that moves nothing ends them, since a target that
        // exists and was not recorded (a foreign file) would never be freed.
        while (!moves.empty()) {
            bool bMoved = false;
            for (auto it = moves.begin(); it != moves.end();) {
                if (it->sFrom == it->sTo) {
                    it = moves.erase(it);
                } else if (!m_pFileSystem->Exists(Ref(it->sTo).Get())) {
                    (void)m_pFileSystem->Manager()->Rename(Ref(it->sFrom).Get(), Ref(it->sTo).Get());
                    it = moves.erase(it);
                    bMoved = true;
                } else {
                    ++it;
                }
            }
            if (!bMoved) break;
        }

        if (!bPrevious || !ArchiveLocked(sFull, sFile)) return;
        // The zip file system drops the archives it has cached, so a reader sees the new ".0.zip".
        TRef<ISourceStream> pNone;
        m_pFileSystem->OpenRead(pNone.Receive(), Ref(u"?.zip::?").Get(), 0x20);
    } catch (const std::bad_alloc&) {
    }
}

bool CMPLogger::ArchiveLocked(const std::u16string& sFull, const std::u16string& sMember) noexcept {
    AssertObjectLockHeld();
    try {
        TRef<ISourceStream> pSource;
        m_pFileSystem->OpenRead(pSource.Receive(), Ref(sFull).Get(), 0);
        if (!pSource) return false;
        ISeekableStream* pSeek = QueryAs<ISeekableStream>(pSource.Get());
        const int64_t nSize = pSeek ? pSeek->GetSize() : -1;
        const CWideStringRef sTemp = Ref(sFull + u".0.zip.tmp");
        TRef<IZipArchiveCreator> pZip;
        TRef<IDestStream> pDest;
        // The temporary is made anew, never opened through a link: whatever stands at its name (a
        // leftover of a process killed while it archived, a link put there) goes first, the link
        // itself and not what it points to, and a name taken again meanwhile is refused.
        CSafeFileWriter::DeleteSafely(sTemp.Get(), m_pFileSystem.Get(), m_pFileSystem->Manager(), true);
        m_pFileSystem->Writer()->OpenWrite(pDest.Receive(), sTemp.Get(), 2 | EFileWriteMode_CreateNew);
        if (!pDest || !CreateInstanceById(pZip)) return false;
        bool bOk = pZip->SetMethod(2) >= 0 && pZip->SetZip64(nSize < 0 || nSize >= kZip64From ? 1 : 0) >= 0 &&
                   pZip->SetFileTime(-1) >= 0 && pZip->SetDestination(pDest.Get()) >= 0;
        TRef<IDestStream> pMember;
        if (bOk) {
            if (IFileSystemWrite* pMembers = QueryAs<IFileSystemWrite>(pZip.Get())) {
                pMembers->OpenWrite(pMember.Receive(), Ref(sMember).Get(), 2);
            }
        }
        bOk = bOk && pMember;
        std::vector<char> buffer(bOk ? size_t(kArchiveBlock) : 0);
        while (bOk) {
            int32_t nGot = 0;
            if (pSource->Read(buffer.data(), kArchiveBlock, &nGot) < 0 || nGot <= 0) break;
            bOk = pMember->Write(buffer.data(), nGot) >= 0;
        }
        pMember = nullptr;
        // Finishing the archive writes its directory; a failure there leaves it incomplete.
        bOk = pZip->SetDestination(nullptr) >= 0 && bOk;
        pZip = nullptr;
        pDest = nullptr;  // closes the temporary file
        pSource = nullptr;
        TRef<ISafeFileWriter> pSafe;
        if (bOk && CreateInstanceById(pSafe)) {
            return pSafe->Replace(sTemp.Get(), Ref(sFull + u".0.zip").Get(), m_pFileSystem.Get(), nullptr) >= 0;
        }
        (void)m_pFileSystem->Manager()->Delete(sTemp.Get());
    } catch (const std::bad_alloc&) {
    }
    return false;
}

int32_t CMPLogger::SetTarget(IWideString* pUrl, int64_t /*nUnused1*/, int64_t /*nUnused2*/, bool bTruncate,
                             int64_t nSizeLimit, int32_t nKeepCount) {
    if (!pUrl) return XRES_NOTARGET;
    CAutoLock lock(ObjectLock());
    const CWideStringRef sUrl(pUrl);
    if (m_sTarget && m_sTarget.Compare(pUrl) == 0) return XRES_OK;
    m_pOutputStream = nullptr;
    m_bFileOutput = false;
    TRef<IStringToStream> pOld = std::move(m_pOutput);
    pOld = nullptr;  // closes the current file before it is archived or copied
    if (!EnsureFileSystem()) return XRES_OK;

    TRef<IDestStream> pStream;
    if (sUrl.Compare(CWideStringRef(u"stdout").Get()) == 0) {
        m_pFileSystem->ProcessPaths()->GetStdOut(pStream.Receive());
        if (pStream) (void)OpenOutputLocked(nullptr, std::move(pStream), bTruncate, 0);
        return XRES_OK;
    }
    RotateLocked(sUrl, nKeepCount);
    if (m_sTarget) {
        pStream = CopyInto(m_sTarget.Get(), pUrl, -1);
    } else if (m_sCarryFile) {
        pStream = CopyInto(m_sCarryFile.Get(), pUrl, kCarryLimit);
    }
    m_sTarget = sUrl;
    m_nKeepCount = nKeepCount;
    m_nSizeLimit = nSizeLimit;
    m_bFileOutput = OpenOutputLocked(pUrl, std::move(pStream), bTruncate, nSizeLimit);
    return XRES_OK;  // quiet when nothing could be opened
}

bool CMPLogger::OpenOutputLocked(IWideString* pUrl, TRef<IDestStream> pStream, bool bTruncate,
                                 int64_t nSizeLimit) noexcept {
    AssertObjectLockHeld();
    TRef<IOrlimLimitWriter> pLimited;
    if (!pStream && pUrl && nSizeLimit > 0 && CreateInstanceById(pLimited)) {
        if (pLimited->SetLimit(nSizeLimit) >= 0 && pLimited->Open(pUrl) >= 0) {
            pStream = TRef<IDestStream>(pLimited.Get());
        } else {
            pLimited = nullptr;
        }
    }
    if (!pStream && pUrl) m_pFileSystem->Writer()->OpenWrite(pStream.Receive(), pUrl, bTruncate ? 2 : 0);
    if (!pStream) return false;
    ISeekableStream* pSeek = QueryAs<ISeekableStream>(pStream.Get());
    if (!bTruncate && pSeek) (void)pSeek->Seek(pSeek->GetSize());
    TRef<IStringToStream> pWriter;
    if (!CreateInstanceById(pWriter) || pWriter->DestinationUser()->SetDestination(pStream.Get()) < 0) return false;
    if (pLimited) (void)pLimited->BeginHeader();
    (void)pWriter->SetCodePage(65001);  // the byte-order mark, recorded as the header of a size-limited file
    if (pLimited) (void)pLimited->EndHeader();
    m_nFileBytes = pSeek ? std::max<int64_t>(pSeek->GetSize(), 0) : 0;
    m_pOutput = std::move(pWriter);
    m_pOutputStream = std::move(pStream);
    return true;
}

void CMPLogger::StartAnewLocked() noexcept {
    AssertObjectLockHeld();
    m_pOutputStream = nullptr;
    m_bFileOutput = false;
    TRef<IStringToStream> pOld = std::move(m_pOutput);
    pOld = nullptr;  // closes the file before it is archived
    if (!m_sTarget || !EnsureFileSystem()) return;
    RotateLocked(m_sTarget, m_nKeepCount);
    m_bFileOutput = OpenOutputLocked(m_sTarget.Get(), nullptr, true, m_nSizeLimit);
}

void RegisterMPLoggerClass() noexcept { BindRegisteredClass(IID_MPLogger, 0, ConstructClass<CMPLogger>); }
