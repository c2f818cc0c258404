// ServerBodySpill.cpp: CSpillFile, CSpillReservation, CMultipartSpill and the stand-in of a
// spilled field.
#include "http/ServerBodySpill.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "core/IOrlimDataBuffer.h"
#include "core/IStream.h"
#include "files/ArchiveInstaller.h"
#include "http/HttpServerSession.h"
#include "http/ServerText.h"

using namespace httpserver;

namespace {

// Header bytes of one part at most; a part whose headers run longer is dropped, as the whole-body
// splitter drops a part whose headers have no end.
constexpr size_t kMaxPartHeader = 65536;

std::mutex g_ReserveLock;
int64_t g_nReserved = 0;

bool SameNameIgnoringCase(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z') x = char16_t(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z') y = char16_t(y - u'A' + u'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// ---- CSpillFile ---------------------------------------------------------------------------------

std::shared_ptr<CSpillFile> CSpillFile::Create(const std::string& folder) {
    std::shared_ptr<CSpillFile> pFile(new (std::nothrow) CSpillFile());
    if (!pFile) {
        errno = ENOMEM;
        return nullptr;
    }
    // 0600, a name nobody else has, locked before the name shows.
    if (pFile->m_File.Make(folder, kSpillFileKind, false) == XRES_OK) {
        pFile->m_nFd = pFile->m_File.DuplicateDescriptor();
        if (pFile->m_nFd >= 0) return pFile;
    }
    const int nError = errno;
    pFile.reset();  // removes what was made
    errno = nError;
    return nullptr;
}

CSpillFile::~CSpillFile() {
    (void)Close();
    m_File.Remove();  // the name goes before the lock
}

int CSpillFile::Write(const uint8_t* p, size_t n) {
    while (n > 0) {
        if (m_nFd < 0) return EBADF;
        const ssize_t nDone = ::write(m_nFd, p, n);
        if (nDone < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (nDone == 0) return ENOSPC;
        p += nDone;
        n -= size_t(nDone);
        m_nSize += nDone;
    }
    return 0;
}

int CSpillFile::Close() {
    if (m_nFd < 0) return 0;
    const int nResult = ::close(m_nFd);
    m_nFd = -1;
    return nResult < 0 ? errno : 0;
}

// ---- reservation --------------------------------------------------------------------------------

namespace {

TRef<IWideString> FolderText(const std::string& folder) {
    return DecodeBytes(reinterpret_cast<const uint8_t*>(folder.data()), int32_t(folder.size()), 65001);
}

}  // namespace

int64_t SpillFolderFreeBytes(const std::string& folder, int64_t* pnMargin) {
    int64_t nMargin = 0;
    TRef<IFileSystem> pFileSystem;
    const int64_t nFree =
        CreateInstanceById(pFileSystem) ? VolumeFreeSpace(pFileSystem.Get(), FolderText(folder).Get(), &nMargin) : -1;
    if (pnMargin) *pnMargin = nMargin;
    return nFree;
}

bool CSpillReservation::Reserve(const std::string& folder, int64_t nBytes, int64_t* pnRoom, int64_t* pnMargin) {
    Release();
    if (!m_pFileSystem) (void)CreateInstanceById(m_pFileSystem);
    m_pFolder = FolderText(folder);
    int64_t nMargin = 0;
    const int64_t nFree = m_pFileSystem ? VolumeFreeSpace(m_pFileSystem.Get(), m_pFolder.Get(), &nMargin) : -1;
    if (pnMargin) *pnMargin = nMargin;
    std::lock_guard<std::mutex> lock(g_ReserveLock);
    const int64_t nRoom = nFree < 0 ? INT64_MAX : nFree - g_nReserved - nMargin;
    if (pnRoom) *pnRoom = std::max<int64_t>(nRoom, 0);
    if (nRoom < nBytes) return false;
    g_nReserved += nBytes;
    m_nBytes = nBytes;
    return true;
}

void CSpillReservation::Arrived(int64_t nBytes) noexcept {
    std::lock_guard<std::mutex> lock(g_ReserveLock);
    nBytes = std::min(nBytes, m_nBytes);
    g_nReserved -= nBytes;
    m_nBytes -= nBytes;
}

bool CSpillReservation::StillFits(int64_t* pnFree) {
    int64_t nMargin = 0;
    const int64_t nFree = m_pFileSystem ? VolumeFreeSpace(m_pFileSystem.Get(), m_pFolder.Get(), &nMargin) : -1;
    if (pnFree) *pnFree = nFree;
    if (nFree < 0) return true;
    std::lock_guard<std::mutex> lock(g_ReserveLock);
    return nFree - g_nReserved >= nMargin;
}

void CSpillReservation::Release() noexcept {
    if (m_nBytes == 0) return;
    std::lock_guard<std::mutex> lock(g_ReserveLock);
    g_nReserved -= m_nBytes;
    m_nBytes = 0;
}

// ---- CMultipartSpill ----------------------------------------------------------------------------

CMultipartSpill::CMultipartSpill(std::string boundary, std::vector<std::u16string> spillNames, int64_t nThreshold,
                                 std::string folder, int32_t nMaxFields)
    : m_Delimiter("--" + boundary),
      m_SpillNames(std::move(spillNames)),
      m_nThreshold(nThreshold),
      m_Folder(std::move(folder)),
      m_nMaxFields(nMaxFields) {}

CMultipartSpill::EStatus CMultipartSpill::Fail(EStatus e) noexcept {
    if (m_eStatus == EStatus_Ok) m_eStatus = e;
    return m_eStatus;
}

CMultipartSpill::EStatus CMultipartSpill::Feed(const uint8_t* p, size_t n) {
    if (m_eStatus != EStatus_Ok) return m_eStatus;
    if (m_eState == EState_Done || n == 0) return EStatus_Ok;
    m_bAnyBytes = true;
    try {
        m_Window.append(reinterpret_cast<const char*>(p), n);
        const size_t nDelimiter = m_Delimiter.size();
        // The window's bytes from nAt on are still to be placed; what was placed is cut off once
        // at the end, so many small parts in one piece cost no more than one.
        size_t nAt = 0;
        const uint8_t* pWindow = reinterpret_cast<const uint8_t*>(m_Window.data());
        for (;;) {
            const size_t nLeft = m_Window.size() - nAt;
            if (m_eState == EState_Done) {
                nAt = m_Window.size();
                break;
            }
            if (m_eState == EState_AfterDelimiter) {
                // "--" closes the body; any other two bytes (the line end) start the next segment.
                if (nLeft < 2) break;
                if (pWindow[nAt] == '-' && pWindow[nAt + 1] == '-') {
                    m_eState = EState_Done;
                    continue;
                }
                nAt += 2;
                m_eState = EState_Segment;
                continue;
            }
            const void* pFound = memmem(pWindow + nAt, nLeft, m_Delimiter.data(), nDelimiter);
            if (pFound) {
                const size_t nFound = size_t(static_cast<const uint8_t*>(pFound) - (pWindow + nAt));
                if (EStatus e = SegmentBytes(pWindow + nAt, nFound)) return Fail(e);
                if (EStatus e = EndSegment(false)) return Fail(e);
                nAt += nFound + nDelimiter;
                m_eState = EState_AfterDelimiter;
                continue;
            }
            // No delimiter yet: all but the bytes that may begin one belong to the segment.
            if (nLeft >= nDelimiter) {
                const size_t nSafe = nLeft - (nDelimiter - 1);
                if (EStatus e = SegmentBytes(pWindow + nAt, nSafe)) return Fail(e);
                nAt += nSafe;
            }
            break;
        }
        m_Window.erase(0, nAt);
    } catch (const std::bad_alloc&) {
        return Fail(EStatus_NoMemory);
    }
    return EStatus_Ok;
}

CMultipartSpill::EStatus CMultipartSpill::Finish() {
    if (m_eStatus != EStatus_Ok) return m_eStatus;
    // Without its closing delimiter the body was cut short: its last part is not whole, and the
    // part being read (its file with it) is dropped. An empty body is a form without fields, as
    // the whole-body splitter takes it.
    if (m_eState != EState_Done && m_bAnyBytes) {
        m_nMemory -= int64_t(m_Part.data.size());
        m_Part = SField();
        return Fail(EStatus_Unterminated);
    }
    return EStatus_Ok;
}

CMultipartSpill::EStatus CMultipartSpill::SegmentBytes(const uint8_t* p, size_t n) {
    if (n == 0) return EStatus_Ok;
    // The last two bytes are held back: before a delimiter they are its line end, not content.
    const size_t nTotal = m_Held.size() + n;
    if (nTotal <= 2) {
        m_Held.append(reinterpret_cast<const char*>(p), n);
        return EStatus_Ok;
    }
    const size_t nPass = nTotal - 2;
    const size_t nFromHeld = std::min(nPass, m_Held.size());
    if (nFromHeld > 0) {
        if (EStatus e = PartBytes(reinterpret_cast<const uint8_t*>(m_Held.data()), nFromHeld)) return e;
    }
    const size_t nFromNew = nPass - nFromHeld;
    if (EStatus e = PartBytes(p, nFromNew)) return e;
    std::string held = m_Held.substr(nFromHeld);
    held.append(reinterpret_cast<const char*>(p + nFromNew), n - nFromNew);
    m_Held.swap(held);
    return EStatus_Ok;
}

CMultipartSpill::EStatus CMultipartSpill::EndSegment(bool bKeepHeld) {
    if (bKeepHeld && !m_Held.empty()) {
        if (EStatus e = PartBytes(reinterpret_cast<const uint8_t*>(m_Held.data()), m_Held.size())) return e;
    }
    m_Held.clear();
    EStatus eResult = EStatus_Ok;
    // A part of two bytes or less holds no field (nor does one whose headers never ended).
    if (m_bHeaderDone && !m_bSkipPart && m_nPartBytes > 2) {
        if (m_Part.pFile) {
            const int nError = m_Part.pFile->Close();
            if (nError != 0) {
                m_nErrno = nError;
                eResult = EStatus_NoDisk;
            }
        }
        if (eResult == EStatus_Ok) {
            m_Fields.push_back(std::move(m_Part));
        }
    } else {
        m_nMemory -= int64_t(m_Part.data.size());
    }
    m_Part = SField();
    m_Header.clear();
    m_nLineStart = 0;
    m_bHeaderDone = false;
    m_bSkipPart = false;
    m_bSpillable = false;
    m_nPartBytes = 0;
    return eResult;
}

CMultipartSpill::EStatus CMultipartSpill::PartBytes(const uint8_t* p, size_t n) {
    if (n == 0) return EStatus_Ok;
    m_nPartBytes += int64_t(n);
    if (m_bHeaderDone) return m_bSkipPart ? EStatus_Ok : ContentBytes(p, n);
    if (m_bSkipPart) return EStatus_Ok;
    // Headers: lines up to an empty one ("\n" or "\r\n" alone), found as the bytes come.
    const size_t nOld = m_Header.size();
    const size_t nTake = std::min(n, kMaxPartHeader + 1 - std::min(nOld, kMaxPartHeader + 1));
    m_Header.append(reinterpret_cast<const char*>(p), nTake);
    for (size_t i = nOld; i < m_Header.size(); ++i) {
        if (m_Header[i] != '\n') continue;
        size_t nLineEnd = i;
        if (nLineEnd > m_nLineStart && m_Header[nLineEnd - 1] == '\r') --nLineEnd;
        if (nLineEnd == m_nLineStart) {
            const size_t nContent = i + 1;
            if (EStatus e = HeaderDone()) return e;
            // The bytes after the header's end are the first of the content.
            const size_t nRest = m_Header.size() - nContent;
            const size_t nAfter = nRest + (n - nTake);
            std::string header(m_Header, 0, nContent);
            m_Header.swap(header);
            if (nAfter == 0 || m_bSkipPart) return EStatus_Ok;
            if (nRest > 0) {
                if (EStatus e = ContentBytes(reinterpret_cast<const uint8_t*>(header.data()) + nContent, nRest)) return e;
            }
            return n > nTake ? ContentBytes(p + nTake, n - nTake) : EStatus_Ok;
        }
        m_nLineStart = i + 1;
    }
    if (m_Header.size() > kMaxPartHeader) {
        m_bSkipPart = true;  // headers without an end in reach: the part is dropped
        m_Header.clear();
    }
    return EStatus_Ok;
}

CMultipartSpill::EStatus CMultipartSpill::HeaderDone() {
    m_bHeaderDone = true;
    std::u16string disposition;
    const int32_t nContent = HttpParsePartHeader(reinterpret_cast<const uint8_t*>(m_Header.data()),
                                                 int32_t(m_Header.size()), &disposition);
    std::u16string name;
    if (nContent < 0 || disposition.rfind(u"form-data", 0) != 0 ||
        !HttpDispositionParameter(disposition, u"name", &name)) {
        m_bSkipPart = true;
        return EStatus_Ok;
    }
    if (++m_nFields > m_nMaxFields) return EStatus_TooManyFields;
    m_Part.name = name;
    std::u16string fileName;
    if (HttpDispositionParameter(disposition, u"filename", &fileName) && !fileName.empty()) {
        m_Part.bHasFileName = true;
        m_Part.fileName = UploadBaseName(fileName);
    }
    for (const std::u16string& spill : m_SpillNames) {
        if (SameNameIgnoringCase(spill, name)) m_bSpillable = true;
    }
    return EStatus_Ok;
}

CMultipartSpill::EStatus CMultipartSpill::ContentBytes(const uint8_t* p, size_t n) {
    if (m_Part.pFile) {
        const int nError = m_Part.pFile->Write(p, n);
        if (nError != 0) {
            m_nErrno = nError;
            return EStatus_NoDisk;
        }
        return EStatus_Ok;
    }
    if (m_bSpillable && int64_t(m_Part.data.size() + n) > m_nThreshold) {
        // Past the threshold: what was kept and all that follows go to the part's own file.
        m_Part.pFile = CSpillFile::Create(m_Folder);
        if (!m_Part.pFile) {
            m_nErrno = errno;
            return EStatus_NoDisk;
        }
        int nError = m_Part.pFile->Write(reinterpret_cast<const uint8_t*>(m_Part.data.data()), m_Part.data.size());
        if (nError == 0) nError = m_Part.pFile->Write(p, n);
        m_nMemory -= int64_t(m_Part.data.size());
        std::string().swap(m_Part.data);
        if (nError != 0) {
            m_nErrno = nError;
            return EStatus_NoDisk;
        }
        return EStatus_Ok;
    }
    m_Part.data.append(reinterpret_cast<const char*>(p), n);
    m_nMemory += int64_t(n);
    return EStatus_Ok;
}

// ---- stand-in -----------------------------------------------------------------------------------

TRef<IOrlimDataBuffer> MakeSpillStandIn(const CSpillFile& file) {
    TRef<IOrlimDataBuffer> pBuffer;
    if (!CreateInstanceById(pBuffer)) return pBuffer;
    IStreamNameSetter* pSetter = QueryAs<IStreamNameSetter>(pBuffer.Get());
    TRef<IWideString> pName = DecodeBytes(reinterpret_cast<const uint8_t*>(file.Path().data()),
                                          int32_t(file.Path().size()), 65001);
    if (!pSetter || !pName || pSetter->SetName(pName.Get()) < 0) pBuffer.Reset();
    return pBuffer;
}

bool SpilledFilePath(IOrlimDataBuffer* pData, std::u16string* pPath) {
    if (!pData || pData->GetSize() != 0) return false;
    IStreamName* pNamed = QueryAs<IStreamName>(pData);
    if (!pNamed) return false;
    TRef<IWideString> pName;
    pNamed->GetName(pName.Receive());
    const std::u16string path = ToText(pName.Get());
    // Only a spill file's name: "<folder>/quenfold-spill-<pid>-<start ticks>-XXXXXX".
    const size_t nSlash = path.rfind(u'/');
    if (path.empty() || nSlash == std::u16string::npos ||
        path.compare(nSlash + 1, std::char_traits<char>::length(kSpillFileKind), Widen(kSpillFileKind)) != 0) {
        return false;
    }
    if (pPath) *pPath = path;
    return true;
}
