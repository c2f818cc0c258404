// TextStreams.cpp: the text writer on one destination, the text reader and StreamPrintF.
#include "core/TextStreams.h"

#include <algorithm>
#include <cstring>

#include "core/IOrlimCodePageInfo.h"
#include "core/IWideString.h"
#include "core/StreamAdapters.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"
#include "platform/CriticalSection.h"
#include "platform/XResult.h"

namespace {

// Byte-order marks in the order they are tried: the longer UTF-32 marks first, since FF FE 00 00
// also begins with the UTF-16 little-endian mark.
struct SMark {
    uint8_t aBytes[4];
    int32_t nLength;
    int32_t nCodePage;
};

constexpr SMark kMarks[] = {
    {{0x00, 0x00, 0xFE, 0xFF}, 4, 12001}, {{0xFF, 0xFE, 0x00, 0x00}, 4, 12000},
    {{0x00, 0x00, 0xFF, 0xFE}, 4, 65500}, {{0xFE, 0xFF, 0x00, 0x00}, 4, 65501},
    {{0xEF, 0xBB, 0xBF, 0x00}, 3, 65001}, {{0xFE, 0xFF, 0x00, 0x00}, 2, 1201},
    {{0xFF, 0xFE, 0x00, 0x00}, 2, 1200},
};

bool IsUtf32(int32_t nCodePage) noexcept {
    return nCodePage == 12000 || nCodePage == 12001 || nCodePage == 65500 || nCodePage == 65501;
}

bool IsUtf16(int32_t nCodePage) noexcept { return nCodePage == 1200 || nCodePage == 1201; }

// The least number of bytes of a byte text that a destination write may carry (int32 sizes).
constexpr int32_t kMaxUtf16Units = 0x3fffffff;

}  // namespace

// ---------------------------------------------------------------------------------------------
// CStringToStream

CStringToStream::CStringToStream() noexcept {
    (void)CreateInstanceById(m_pConverter);
}

IObject* CStringToStream::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_StringToStream:
        case IID_TextWriter:
        case IID_Object:
            return Iface<IStringToStream>();
        case IID_DestStreamUser:
            return Iface<IDestStreamUser>();
        case IID_Flushable:
            return Iface<IFlushable>();
        case IID_StreamName:
            return Iface<IStreamName>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t CStringToStream::Flush() {
    if (!m_pDest || !QueryAs<IFlushableDestStream>(m_pDest.Get())) return XRES_FAIL;
    IFlushable* pFlush = QueryAs<IFlushable>(m_pDest.Get());
    return pFlush ? pFlush->Flush() : XRES_FAIL;
}

int32_t CStringToStream::SetDestination(IDestStream* pDest) {
    if (!pDest && !m_bDestinationSet) return XRES_INVALIDARG;
    TRef<IDestStream> pOld = std::move(m_pDest);
    m_pDest = TRef<IDestStream>(pDest);
    m_bDestinationSet = true;
    m_nCodePage = 65001;
    return XRES_OK;
}

int32_t CStringToStream::SetCodePage(int32_t nCodePage) {
    if (!m_bDestinationSet) return XRES_NOTREADY;
    m_nCodePage = nCodePage;
    static constexpr uint8_t kLE[] = {0xFF, 0xFE};
    static constexpr uint8_t kBE[] = {0xFE, 0xFF};
    static constexpr uint8_t kUtf8[] = {0xEF, 0xBB, 0xBF};
    const uint8_t* pMark = nullptr;
    int32_t nMark = 0;
    switch (nCodePage) {
        case 1200: pMark = kLE; nMark = 2; break;
        case 1201: pMark = kBE; nMark = 2; break;
        case 65001: pMark = kUtf8; nMark = 3; break;
        default:
            // The converter has no UTF-32 forms, so no text could follow such a mark.
            return IsUtf32(nCodePage) ? XRES_NOTIMPL : XRES_OK;
    }
    return m_pDest ? m_pDest->Write(pMark, nMark) : XRES_OK;
}

int32_t CStringToStream::WriteText(const char16_t* pText, int32_t nLength) {
    if (!m_bDestinationSet || m_nCodePage == -1) return XRES_NOTREADY;
    if (!m_pDest) return XRES_OK;
    if (nLength < 0) {
        if (!pText) return XRES_INVALIDARG;
        nLength = 0;
        while (pText[nLength] != 0) ++nLength;
    }
    if (!pText && nLength > 0) return XRES_INVALIDARG;
    if (IsUtf16(m_nCodePage)) {
        if (nLength > kMaxUtf16Units) return XRES_INVALIDARG;
        std::vector<uint8_t> bytes;
        try {
            bytes.resize(size_t(nLength) * 2);
        } catch (...) {
            return XRES_FAIL;
        }
        const bool bBigEndian = m_nCodePage == 1201;
        for (int32_t i = 0; i < nLength; ++i) {
            const uint8_t nLow = uint8_t(pText[i] & 0xFF);
            const uint8_t nHigh = uint8_t(pText[i] >> 8);
            bytes[size_t(i) * 2] = bBigEndian ? nHigh : nLow;
            bytes[size_t(i) * 2 + 1] = bBigEndian ? nLow : nHigh;
        }
        return m_pDest->Write(bytes.data(), nLength * 2);
    }
    if (!m_pConverter) return XRES_FAIL;
    TRef<INarrowString> pBytes;
    static const char16_t kEmpty[] = u"";
    m_pConverter->ToNarrowChars(pBytes.Receive(), m_nCodePage, pText ? pText : kEmpty, nLength);
    if (!pBytes) return XRES_FAIL;
    return m_pDest->Write(pBytes->m_pChars, pBytes->m_nLength);
}

int32_t CStringToStream::WriteString(IWideString* pText) {
    if (!pText) return XRES_INVALIDARG;
    return WriteText(pText->m_pChars, pText->m_nLength);
}

void CStringToStream::GetName(IWideString** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    IStreamName* pName = m_pDest ? QueryAs<IStreamName>(m_pDest.Get()) : nullptr;
    if (pName) pName->GetName(ppOut);
}

int32_t StreamPrintF(ITextWriter* pWriter, const char16_t* szFormat, ...) noexcept {
    if (!pWriter) return XRES_INVALIDARG;
    va_list args;
    va_start(args, szFormat);
    const int32_t nResult = pWriter->WriteFormatted(szFormat, args);
    va_end(args);
    return nResult;
}

// ---------------------------------------------------------------------------------------------
// CStringToStreamTee

CStringToStreamTee::CStringToStreamTee() noexcept = default;

IObject* CStringToStreamTee::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_StringToStreamTee:
        case IID_TextWriter:
        case IID_Object:
            return Iface<IStringToStreamTee>();
        case IID_Flushable:
            return Iface<IFlushable>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t CStringToStreamTee::AddDestination(IDestStream* pDest, int32_t nCodePage) {
    if (!pDest) return XRES_OK;
    {
        CAutoLock lock(ObjectLock());
        for (const SEntry& entry : m_Entries) {
            if (entry.pDest.Get() == pDest) return XRES_EXISTS;
        }
    }
    // The writer is made and its mark written outside the lock: the write may be slow.
    SEntry entry;
    entry.pDest = TRef<IDestStream>(pDest);
    if (!CreateInstanceById(entry.pWriter)) return XRES_FAIL;
    (void)entry.pWriter->DestinationUser()->SetDestination(pDest);
    (void)entry.pWriter->SetCodePage(nCodePage);
    CAutoLock lock(ObjectLock());
    for (const SEntry& other : m_Entries) {
        if (other.pDest.Get() == pDest) return XRES_EXISTS;  // added by another thread meanwhile
    }
    try {
        m_Entries.push_back(std::move(entry));
    } catch (...) {
        return XRES_FAIL;
    }
    return XRES_OK;
}

int32_t CStringToStreamTee::RemoveDestination(IDestStream* pDest) {
    SEntry removed;  // released after the lock
    CAutoLock lock(ObjectLock());
    for (auto it = m_Entries.begin(); it != m_Entries.end(); ++it) {
        if (it->pDest.Get() != pDest) continue;
        removed = std::move(*it);
        m_Entries.erase(it);
        return XRES_OK;
    }
    return XRES_NOTFOUND;
}

int32_t CStringToStreamTee::RemoveAllDestinations() {
    std::vector<SEntry> removed;  // released after the lock
    {
        CAutoLock lock(ObjectLock());
        removed.swap(m_Entries);
    }
    return XRES_OK;
}

std::vector<TRef<IStringToStream>> CStringToStreamTee::SnapshotWriters() noexcept {
    std::vector<TRef<IStringToStream>> writers;
    CAutoLock lock(ObjectLock());
    try {
        writers.reserve(m_Entries.size());
        for (const SEntry& entry : m_Entries) writers.push_back(entry.pWriter);
    } catch (...) {
        writers.clear();
    }
    return writers;
}

int32_t CStringToStreamTee::Flush() {
    const std::vector<TRef<IStringToStream>> writers = SnapshotWriters();
    int32_t nResult = XRES_FAIL;
    for (const TRef<IStringToStream>& pWriter : writers) {
        IFlushable* pFlush = QueryAs<IFlushable>(pWriter.Get());
        nResult = pFlush ? pFlush->Flush() : XRES_FAIL;
    }
    return nResult;
}

int32_t CStringToStreamTee::WriteText(const char16_t* pText, int32_t nLength) {
    std::vector<TRef<IStringToStream>> writers;
    {
        CAutoLock lock(ObjectLock());
        try {
            for (const SEntry& entry : m_Entries) writers.push_back(entry.pWriter);
        } catch (...) {
            return XRES_FAIL;
        }
    }
    int32_t nResult = XRES_OK;
    int32_t nLastFailure = XRES_OK;
    for (const TRef<IStringToStream>& pWriter : writers) {
        nResult = pWriter->WriteText(pText, nLength);
        if (nResult < 0) nLastFailure = nResult;
    }
    // A failure is never hidden behind a later destination that succeeded.
    return nLastFailure < 0 ? nLastFailure : nResult;
}

int32_t CStringToStreamTee::WriteString(IWideString* pText) {
    if (!pText) return XRES_FAIL;
    return WriteText(pText->m_pChars, pText->m_nLength);
}

int32_t CStringToStreamTee::SetCodePage(int32_t) { return 16; }

// ---------------------------------------------------------------------------------------------
// CStreamToString

CStreamToString::CStreamToString() noexcept { (void)CreateInstanceById(m_pConverter); }

IObject* CStreamToString::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_StreamToString:
        case IID_StreamToString2:
        case IID_Object:
            return Iface<IStreamToString>();
        case IID_SourceStreamUser:
            return Iface<ISourceStreamUser>();
        case IID_StreamName:
            return Iface<IStreamName>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t CStreamToString::SetSource(ISourceStream* pStream) {
    if (!pStream) {
        if (!m_bSourceSet) return XRES_NOTREADY;
        TRef<IBackBufferedSource> pOld = std::move(m_pSource);
        m_bSourceSet = false;
        m_bDetected = false;
        m_nCodePage = -1;
        m_bVariableWidth = false;
        return XRES_OK;
    }
    TRef<IBackBufferedSource> pBack(QueryAs<IBackBufferedSource>(pStream));
    if (!pBack || pBack->GetBackCapacity() < 8) {
        // Mark detection and ReadChar step back over at most 8 bytes they looked at.
        CSourceStreamBackBuffer* pRaw = new (std::nothrow) CSourceStreamBackBuffer();
        if (!pRaw) return XRES_FAIL;
        TRef<ISourceStreamBackBuffer> pWrapper(pRaw);  // pRaw stays valid while this holds it
        (void)pRaw->SetBackCapacity(8);
        (void)pRaw->SetSource(pStream);
        pBack = std::move(pWrapper);
    }
    TRef<IBackBufferedSource> pOld = std::move(m_pSource);
    m_pSource = std::move(pBack);
    m_bSourceSet = true;
    m_bDetected = false;
    m_nCodePage = -1;
    m_bVariableWidth = false;
    return XRES_OK;
}

void CStreamToString::GetName(IWideString** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    IStreamName* pName = m_pSource ? QueryAs<IStreamName>(m_pSource.Get()) : nullptr;
    if (pName) pName->GetName(ppOut);
}

int32_t CStreamToString::SetCodePage(int32_t nCodePage) {
    if (m_nCodePage == -1) {
        m_nCodePage = nCodePage;
        TRef<IOrlimCodePageInfo> pInfo;
        m_bVariableWidth = CreateInstanceById(pInfo) && pInfo->IsNonMultiByte(nCodePage) == 0;
        return XRES_OK;
    }
    return m_nCodePage == nCodePage ? XRES_OK : XRES_FAIL;
}

int32_t CStreamToString::GetCodePage() { return Detect(); }

int32_t CStreamToString::NotImplemented() { return XRES_NOTIMPL; }

int32_t CStreamToString::ReadFully(uint8_t* pOut, int32_t nBytes) noexcept {
    int32_t nTotal = 0;
    while (nTotal < nBytes) {
        int32_t nGot = 0;
        const int32_t nResult = m_pSource->Read(pOut + nTotal, nBytes - nTotal, &nGot);
        if (nGot > 0) nTotal += std::min(nGot, nBytes - nTotal);
        if (nResult < 0 || nGot <= 0) break;
    }
    return nTotal;
}

int32_t CStreamToString::Detect() noexcept {
    if (!m_pSource) return -1;
    if (m_bDetected) return m_nCodePage;
    m_bDetected = true;
    uint8_t aHead[4] = {};
    const int32_t nRead = ReadFully(aHead, 4);
    if (nRead <= 0) return -1;
    for (const SMark& mark : kMarks) {
        if (mark.nLength > nRead || std::memcmp(mark.aBytes, aHead, size_t(mark.nLength)) != 0) continue;
        m_nCodePage = mark.nCodePage;
        m_bVariableWidth = mark.nCodePage == 65001;
        (void)m_pSource->StepBack(nRead - mark.nLength);  // the mark stays consumed
        return m_nCodePage;
    }
    (void)m_pSource->StepBack(nRead);
    return -1;
}

bool CStreamToString::IsNonLead(uint8_t nByte) noexcept {
    return m_pConverter && m_pConverter->IsNonLeadByte(m_nCodePage, nByte) != 0;
}

char16_t CStreamToString::ReadChar() {
    if (!m_pSource) return 0;
    (void)Detect();
    if (IsUtf16(m_nCodePage)) {
        uint8_t aUnit[2];
        if (ReadFully(aUnit, 2) != 2) return 0;
        return m_nCodePage == 1200 ? char16_t(aUnit[0] | (aUnit[1] << 8)) : char16_t((aUnit[0] << 8) | aUnit[1]);
    }
    uint8_t aChar[8];
    if (ReadFully(aChar, 1) != 1) return 0;
    int32_t nChar = 1;
    if (m_bVariableWidth && !IsNonLead(aChar[0])) {
        const int32_t nMore = ReadFully(aChar + 1, 7);
        while (nChar < 1 + nMore && IsNonLead(aChar[nChar])) ++nChar;
        // The bytes after the character are read again by the next call.
        if (m_pSource->StepBack(1 + nMore - nChar) < 0) return 0;
    }
    if (m_nCodePage == -1) return char16_t(aChar[0]);
    if (!m_pConverter) return 0;
    TRef<IWideString> pText;
    m_pConverter->ToWideChars(pText.Receive(), m_nCodePage, reinterpret_cast<const char*>(aChar), nChar);
    return (pText && pText->m_nLength > 0) ? pText->m_pChars[0] : 0;
}

void CStreamToString::ReadText(IWideString** ppOut, int32_t nCount) { ReadRange(ppOut, nCount, nCount); }

void CStreamToString::ReadUtf16(CStringBuilder& builder, int32_t nMax) noexcept {
    std::vector<uint8_t> block;
    try {
        block.resize(size_t(kBlockBytes) + 2);
    } catch (...) {
        return;
    }
    const bool bBigEndian = m_nCodePage == 1201;
    int32_t nUnits = 0;
    for (;;) {
        int32_t nAsk = kBlockBytes;
        if (nMax > 0) nAsk = int32_t(std::min<int64_t>(nAsk, 2 * int64_t(nMax - nUnits)));
        int32_t nGot = 0;
        const int32_t nResult = m_pSource->Read(block.data(), nAsk, &nGot);
        nGot = std::clamp(nGot, 0, nAsk);
        const int32_t nWhole = nGot / 2;
        for (int32_t i = 0; i < nWhole; ++i) {
            const uint8_t a = block[size_t(i) * 2], b = block[size_t(i) * 2 + 1];
            builder.AppendChar(bBigEndian ? char16_t((a << 8) | b) : char16_t(a | (b << 8)));
        }
        nUnits += nWhole;
        // A block that ends inside a code unit: its odd byte is stepped back so the next read
        // joins it with its partner instead of dropping it.
        if (nGot % 2 != 0) (void)m_pSource->StepBack(1);
        if (nResult < 0 || nWhole == 0) break;
        if (nMax > 0 && nUnits >= nMax) break;
    }
}

bool CStreamToString::ReadPassBytes(std::vector<uint8_t>& rBytes, int32_t nMax) noexcept {
    try {
        ISeekableStream* pSeekable = QueryAs<ISeekableStream>(m_pSource.Get());
        if (nMax == -1 && pSeekable) {
            const int64_t nLeft = pSeekable->GetSize() - pSeekable->GetPosition();
            const int32_t nWant = int32_t(std::clamp<int64_t>(nLeft, 0, 0x7ffffffe));
            rBytes.resize(size_t(nWant));
            rBytes.resize(size_t(ReadFully(rBytes.data(), nWant)));
            return !rBytes.empty();
        }
        uint8_t aBlock[kBlockBytes];
        int32_t nTotal = 0;
        for (;;) {
            int32_t nAsk = kBlockBytes;
            if (nMax > 0) {
                if (nTotal >= nMax) break;
                nAsk = std::min(nAsk, nMax - nTotal);
            }
            int32_t nGot = 0;
            const int32_t nResult = m_pSource->Read(aBlock, nAsk, &nGot);
            nGot = std::clamp(nGot, 0, nAsk);
            rBytes.insert(rBytes.end(), aBlock, aBlock + nGot);
            nTotal += nGot;
            if (nResult < 0 || nGot == 0) break;
        }
        if (m_bVariableWidth && nMax > 0 && nTotal == nMax) {
            // Finish the last character so the pass ends on a whole one.
            for (;;) {
                uint8_t nByte = 0;
                if (ReadFully(&nByte, 1) != 1) break;
                if (!IsNonLead(nByte)) {
                    (void)m_pSource->StepBack(1);
                    break;
                }
                rBytes.push_back(nByte);
            }
        }
        return !rBytes.empty();
    } catch (...) {
        return false;
    }
}

void CStreamToString::ReadRange(IWideString** ppOut, int32_t nMin, int32_t nMax) {
    if (!ppOut) return;
    *ppOut = nullptr;
    // A negative maximum means no maximum, so only a maximum of 0 or more can fall below the minimum.
    if ((nMax >= 0 && nMax < nMin) || !m_pSource) return;
    (void)Detect();
    CStringBuilder builder;
    if (IsUtf16(m_nCodePage)) {
        ReadUtf16(builder, nMax);
    } else {
        std::vector<uint8_t> bytes;
        for (;;) {
            bytes.clear();
            if (!ReadPassBytes(bytes, nMax)) break;
            const auto itNul = std::find(bytes.begin(), bytes.end(), uint8_t(0));
            const int32_t nBytes = int32_t(itNul - bytes.begin());
            // Without a code page nothing can be decoded: text needs a set or detected one.
            if (m_nCodePage == -1 || !m_pConverter || nBytes == 0) break;
            TRef<IWideString> pPass;
            m_pConverter->ToWideChars(pPass.Receive(), m_nCodePage, reinterpret_cast<const char*>(bytes.data()),
                                      nBytes);
            if (!pPass || pPass->m_nLength == 0) break;
            builder.AppendString(pPass.Get());
            const int32_t nChars = pPass->m_nLength;
            if (nMax > 0) nMax = std::max(0, nMax - nChars);
            if (nMin > 0) nMin = std::max(0, nMin - nChars);
            if (nMax == 0 || nMin == 0) break;
        }
    }
    if (builder.GetLength() > 0) builder.ToString(ppOut);
}

void RegisterTextStreamClasses() noexcept {
    BindRegisteredClass(IID_StringToStream, 0, ConstructClass<CStringToStream>);
    BindRegisteredClass(IID_StringToStreamTee, 0, ConstructClass<CStringToStreamTee>);
    BindRegisteredClass(IID_StreamToString, 0, ConstructClass<CStreamToString>);
}
