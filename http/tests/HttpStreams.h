// HttpStreams.h: a scripted byte source and a capturing destination for the HTTP message tests.
#pragma once
#include <algorithm>
#include <cstring>
#include <string>

#include "core/IStream.h"
#include "kernel/ObjectBase.h"

// Hands out its bytes at most nChunk per read, then answers every read with nEndResult and no
// bytes (XRES_ENDOFSTREAM by default; XRES_WOULDBLOCK scripts a connection with nothing more yet).
class CScriptedSource final : public TObject<ISourceStream> {
public:
    explicit CScriptedSource(std::string bytes, int32_t nChunk = 1 << 20, int32_t nEndResult = XRES_ENDOFSTREAM)
        : m_Bytes(std::move(bytes)), m_nChunk(nChunk), m_nEndResult(nEndResult) {}

    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_SourceStream || nId == IID_Object ? Iface<ISourceStream>() : nullptr;
    }
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) override {
        *pnGot = 0;
        if (m_nPos >= m_Bytes.size()) return m_nEndResult;
        size_t n = std::min<size_t>({size_t(nSize), size_t(m_nChunk), m_Bytes.size() - m_nPos});
        if (pBuffer) std::memcpy(pBuffer, m_Bytes.data() + m_nPos, n);
        m_nPos += n;
        *pnGot = int32_t(n);
        ++m_nReads;
        return XRES_OK;
    }
    // More bytes arrive on the scripted connection.
    void Append(const std::string& more) { m_Bytes += more; }
    size_t Position() const { return m_nPos; }
    int32_t Reads() const { return m_nReads; }

private:
    std::string m_Bytes;
    size_t m_nPos = 0;
    int32_t m_nChunk;
    int32_t m_nEndResult;
    int32_t m_nReads = 0;
};

// A scripted connection seen through a back-buffered stream, as a socket stream offers it: reads
// hand out what has arrived (at most nChunk per read, XRES_WOULDBLOCK when nothing waits), and
// consumed bytes can be stepped back over.
class CScriptedBackSource final : public TObject<IBackBufferedSource> {
public:
    explicit CScriptedBackSource(std::string bytes, int32_t nChunk = 1 << 20)
        : m_Bytes(std::move(bytes)), m_nChunk(nChunk) {}

    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_SourceStream || nId == IID_BackBufferedSource || nId == IID_Object
                   ? Iface<IBackBufferedSource>()
                   : nullptr;
    }
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) override {
        *pnGot = 0;
        if (m_nPos >= m_Bytes.size()) return XRES_WOULDBLOCK;
        const size_t n = std::min<size_t>({size_t(nSize), size_t(m_nChunk), m_Bytes.size() - m_nPos});
        if (pBuffer) std::memcpy(pBuffer, m_Bytes.data() + m_nPos, n);
        m_nPos += n;
        *pnGot = int32_t(n);
        ++m_nReads;
        return n == size_t(nSize) ? XRES_OK : XRES_INCOMPLETE;
    }
    int32_t GetBackSize() override { return int32_t(m_nPos); }
    int32_t GetBackCapacity() override { return 1 << 30; }
    int32_t StepBack(int32_t nBytes) override {
        if (nBytes < 0 || size_t(nBytes) > m_nPos) return -1;
        m_nPos -= size_t(nBytes);
        return XRES_OK;
    }
    int64_t GetPosition() override { return int64_t(m_nPos); }
    int32_t GetBackDistance(int64_t nPosition) override { return int32_t(int64_t(m_nPos) - nPosition); }

    void Append(const std::string& more) { m_Bytes += more; }
    size_t Position() const { return m_nPos; }
    int32_t Reads() const { return m_nReads; }

private:
    std::string m_Bytes;
    size_t m_nPos = 0;
    int32_t m_nChunk;
    int32_t m_nReads = 0;
};

// Collects what is written; nResult scripts a failing write.
class CCaptureDest final : public TObject<IDestStream> {
public:
    explicit CCaptureDest(int32_t nResult = XRES_OK) : m_nResult(nResult) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_DestStream || nId == IID_Object ? Iface<IDestStream>() : nullptr;
    }
    int32_t Write(const void* pData, int32_t nSize) override {
        ++m_nWrites;
        if (m_nResult < 0) return m_nResult;
        m_Text.append(static_cast<const char*>(pData), size_t(nSize));
        return m_nResult;
    }
    std::string m_Text;
    int32_t m_nWrites = 0;

private:
    int32_t m_nResult;
};
