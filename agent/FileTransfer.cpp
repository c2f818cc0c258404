// FileTransfer.cpp: the commands that move files between nodes: copyfiles pushes files of this node
// to others by relaying an upload command with an archive, upload installs a posted archive, and
// download fetches a file from another node's file page.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "agent/CommandText.h"
#include "agent/CommandXml.h"
#include "agent/CommandPaths.h"
#include "agent/XmlCommands.h"
#include "agent/ZipBuild.h"
#include "core/IInetURL.h"
#include "core/IOrlimSmartBank.h"
#include "core/IOrlimSmartHashBank.h"
#include "core/IStream.h"
#include "core/TextStreams.h"
#include "files/ArchiveInstaller.h"
#include "files/IDirectoryEntry.h"
#include "files/FileInfo.h"
#include "files/IDirectoryEnumerator.h"
#include "files/IFileSystem.h"
#include "files/IOrlimFileOps.h"
#include "files/ISafeFileWriter.h"
#include "files/IOrlimFileWriter.h"
#include "files/SafeFileWriter.h"
#include "files/IXMLLog.h"
#include "files/NativePath.h"
#include "http/ChunkedDecoder.h"
#include "http/ServerBodySpill.h"
#include "kernel/Delegate.h"
#include "kernel/FallibleAllocation.h"
#include "kernel/IAsynchronizer.h"
#include "kernel/IHttpClient.h"
#include "kernel/IHttpClientQuery.h"
#include "kernel/IHttpResponse.h"
#include "kernel/ISystemDateTime.h"
#include "net/IInetSocket.h"
#include "net/ISocketStream.h"
#include "kernel/IThreadPool.h"
#include "platform/CriticalSection.h"
#include "platform/ProgramFileMode.h"

using agenttext::Text;
using agenttext::Utf8;
using agenttext::Wide;

namespace {

std::u16string Decimal(int64_t n) {
    const std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

// Splits at the separator; empty pieces are dropped.
std::vector<std::u16string> Split(std::u16string_view s, char16_t chSeparator) {
    std::vector<std::u16string> parts;
    size_t nStart = 0;
    while (nStart <= s.size()) {
        size_t nEnd = s.find(chSeparator, nStart);
        if (nEnd == std::u16string_view::npos) nEnd = s.size();
        if (nEnd > nStart) parts.emplace_back(s.substr(nStart, nEnd - nStart));
        nStart = nEnd + 1;
    }
    return parts;
}

// True when the folder sFolder cannot be written into because it, or a folder above it, is a file:
// *psBlocking gets that file's path. The nearest existing path decides; a folder not there yet
// (to be made by the install) is no obstacle.
bool NotAFolder(IFileSystem* pFileSystem, std::u16string sFolder, std::u16string* psBlocking) {
    IFileInfo* pInfo = pFileSystem ? pFileSystem->FileInformation() : nullptr;
    if (!pInfo) return false;
    while (!sFolder.empty() && sFolder.back() == u'/') sFolder.pop_back();
    while (!sFolder.empty()) {
        FileInfo info{};
        if (pInfo->GetFileInfo(Wide(sFolder).Get(), &info) >= 0) {
            if (info.nFolder) return false;
            *psBlocking = sFolder;
            return true;
        }
        const size_t nSlash = sFolder.rfind(u'/');
        if (nSlash == std::u16string::npos) return false;
        sFolder.resize(nSlash);
    }
    return false;
}

// Why copyfiles cannot send the file at pPath: "not found" when nothing is there, "not a file"
// for a folder, "not readable" when it does not open; null when it can be sent.
const char16_t* WhyNotSendable(IFileSystem* pFileSystem, IWideString* pPath) {
    IFileInfo* pInfo = pFileSystem ? pFileSystem->FileInformation() : nullptr;
    if (!pInfo) return u"not readable";
    FileInfo info{};
    if (pInfo->GetFileInfo(pPath, &info) < 0) return u"not found";
    if (info.nFolder) return u"not a file";
    TRef<ISourceStream> pStream;
    pFileSystem->OpenRead(pStream.Receive(), pPath, 0);
    return pStream ? nullptr : u"not readable";
}

// The names copyfiles could not send, grouped by why, in the order named:
// "not found: a.ts, b.ts; not readable: c.ts".
std::u16string DescribeMissing(const std::vector<std::pair<std::u16string, std::u16string>>& missing) {
    std::u16string sText;
    std::vector<std::u16string> whys;
    for (const auto& entry : missing) {
        if (std::find(whys.begin(), whys.end(), entry.first) == whys.end()) whys.push_back(entry.first);
    }
    for (const std::u16string& sWhy : whys) {
        sText += (sText.empty() ? u"" : u"; ") + sWhy + u":";
        bool bFirst = true;
        for (const auto& entry : missing) {
            if (entry.first != sWhy) continue;
            sText += (bFirst ? u" " : u", ") + entry.second;
            bFirst = false;
        }
    }
    return sText;
}

// What an archive install reports, line by line: every line goes to the console, and its warnings
// and errors (a member that cannot be opened or copied, a folder a deletion member names and
// leaves, no room) also to the XML log, which echoes them to the main log.
class CInstallReport final : public TTextWriterBase<TObject<IStringToStream>> {
public:
    CInstallReport(ITextWriter* pConsole, std::function<void(const std::u16string&)> fnWarn)
        : m_pConsole(pConsole), m_fnWarn(std::move(fnWarn)) {}
    ~CInstallReport() override { EndLine(); }

    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_StringToStream || nId == IID_TextWriter || nId == IID_Object ? Iface<IStringToStream>()
                                                                                        : nullptr;
    }
    int32_t WriteText(const char16_t* pText, int32_t nLength) override {
        if (!pText) return nLength == 0 ? XRES_OK : XRES_INVALIDARG;
        const std::u16string_view sText = nLength < 0 ? std::u16string_view(pText) : std::u16string_view(pText, size_t(nLength));
        try {
            for (char16_t ch : sText) {
                if (ch == u'\n') {
                    EndLine();
                } else if (ch != u'\r' && m_sLine.size() < kMaxLineChars) {
                    m_sLine.push_back(ch);
                }
            }
        } catch (const std::bad_alloc&) {
            m_sLine.clear();  // the report is advisory
        }
        return XRES_OK;
    }
    int32_t WriteString(IWideString* pText) override {
        return pText ? WriteText(pText->m_pChars, pText->m_nLength) : XRES_INVALIDARG;
    }
    int32_t SetCodePage(int32_t) override { return XRES_OK; }

private:
    // A line longer than this (a path past any file system's limit) is cut.
    static constexpr size_t kMaxLineChars = 8192;

    void EndLine() {
        if (m_sLine.empty()) return;
        if (m_pConsole) {
            (void)m_pConsole->WriteText(m_sLine.data(), int32_t(m_sLine.size()));
            (void)m_pConsole->WriteText(u"\n", 1);
        }
        if (m_fnWarn && (m_sLine.rfind(u"WARNING:", 0) == 0 || m_sLine.rfind(u"ERROR:", 0) == 0)) m_fnWarn(m_sLine);
        m_sLine.clear();
    }

    TRef<ITextWriter> m_pConsole;
    std::function<void(const std::u16string&)> m_fnWarn;
    std::u16string m_sLine;
};

// A download's place in the limiter: only its identity matters.
class CDownloadToken final : public TObject<IObject> {
public:
    IObject* QueryInterface(InterfaceId nId) override { return nId == IID_Object ? this : nullptr; }
};

// The relays of one copyfiles, run in parallel: each posts the commands and the archive to one
// target and records its result in its own slot.
class CRelayItems final : public IParallelItemCallback {
public:
    std::function<int32_t(int32_t)> m_fnRelay;
    int32_t RunItem(int32_t nIndex, void*) override { return m_fnRelay(nIndex); }
};

// Bytes the receiving side of a download reads before it writes them to the file: a few network
// reads per file write, small enough to stay in the cache between the two copies.
constexpr int32_t kReceiveBufferBytes = 262144;

// A number that tells the volume pPath (a native path, which need not exist yet) lies on from
// other volumes: its device, from the nearest existing path above it. 0 when none can be found,
// which puts every such path on one volume.
uint64_t VolumeKey(IWideString* pPath) {
    std::string sPath;
    if (!pPath || !ToSystemPath(pPath, sPath)) return 0;
    for (;;) {
        struct stat st {};
        if (::stat(sPath.c_str(), &st) == 0) return uint64_t(st.st_dev) + 1;
        while (sPath.size() > 1 && sPath.back() == '/') sPath.pop_back();
        const size_t nSlash = sPath.rfind('/');
        if (nSlash == std::string::npos || sPath == "/") return 0;
        sPath.resize(nSlash == 0 ? 1 : nSlash);
    }
}

// Keeps a download's writes off the last free space of its volume: the margin writes of outside
// data leave (VolumeFreeSpace) stays free, and so does what the other downloads to that volume
// still have to write (the rooms the limiter keeps). The free space is looked at again after each
// receive buffer written (a statvfs per 256 KiB), for what is still to come (the announced length
// less what is written; 0 for a body of unknown length): something else may be filling the volume
// too. What is still to come is handed to the limiter after each write.
class CDownloadRoom {
public:
    CDownloadRoom(IFileSystem* pFileSystem, IWideString* pPath, int64_t nLength, CDownloadLimiter* pLimiter,
                  IObject* pToken, uint64_t nVolume) noexcept
        : m_pFileSystem(pFileSystem), m_pPath(pPath), m_nLength(nLength), m_pLimiter(pLimiter), m_pToken(pToken),
          m_nVolume(nVolume) {}
    // After nBytes more were written: false once the rest would cut into the margin.
    bool Wrote(int64_t nBytes) noexcept {
        m_nWritten += nBytes;
        const int64_t nRest = m_nLength > 0 ? std::max<int64_t>(m_nLength - m_nWritten, 0) : 0;
        if (m_pLimiter && m_pToken) m_pLimiter->UpdateRoom(m_pToken, nRest);
        if (m_nWritten - m_nChecked < kCheckBytes) return true;
        m_nChecked = m_nWritten;
        const int64_t nOthers = m_pLimiter && m_pToken ? m_pLimiter->RoomOfOthers(m_pToken, m_nVolume) : 0;
        int64_t nMargin = 0;
        const int64_t nFree = VolumeFreeSpace(m_pFileSystem, m_pPath, &nMargin);
        if (nFree < 0 || nFree - (nRest + nOthers) >= nMargin) return true;
        m_nFreeAtStop = nFree;
        m_nOthersAtStop = nOthers;
        return false;
    }
    int64_t Written() const noexcept { return m_nWritten; }
    // What the volume had free when the copy was stopped for room, and how much of it the other
    // downloads to the volume still needed then; -1 and 0 when no check stopped it.
    int64_t FreeAtStop() const noexcept { return m_nFreeAtStop; }
    int64_t OthersAtStop() const noexcept { return m_nOthersAtStop; }

private:
    static constexpr int64_t kCheckBytes = kReceiveBufferBytes;
    IFileSystem* m_pFileSystem;
    IWideString* m_pPath;
    int64_t m_nLength;
    CDownloadLimiter* m_pLimiter;
    IObject* m_pToken;
    uint64_t m_nVolume;
    int64_t m_nWritten = 0;
    int64_t m_nChecked = 0;
    int64_t m_nFreeAtStop = -1;
    int64_t m_nOthersAtStop = 0;
};

// Copies the nLength bytes of a response body from pSource into pDest. What the response's stream
// holds already is taken first; the rest is read straight from its connection (as the stream
// itself would, without its copy in between) into a large buffer, and each buffer goes to the
// file whole, so a file write moves a buffer rather than one network read. XRES_OK when all
// nLength bytes arrived and were written; XRES_ENDOFSTREAM when the body ended before them (the
// file is then incomplete); XRES_TOOLARGE when rRoom stopped the copy at the volume's margin;
// another failure of the connection or the file.
int32_t ReceiveBody(ISourceStream* pSource, IDestStream* pDest, int64_t nLength, CDownloadRoom& rRoom) {
    if (!pSource || !pDest || nLength < 0) return XRES_FAIL;
    std::unique_ptr<uint8_t[]> pBuffer(new (std::nothrow) uint8_t[kReceiveBufferBytes]);
    if (!pBuffer) return XRES_FAIL;
    TRef<IInetSocket> pSocket;
    if (ISocketStream* pStream = QueryAs<ISocketStream>(pSource)) pStream->GetSocket(pSocket.Receive());
    // A read of the stream that returns less than asked has emptied what it held: from then on the
    // connection is read directly.
    bool bStreamEmpty = false;
    int32_t nFilled = 0;
    while (nLength > 0) {
        const int32_t nAsk = int32_t(std::min<int64_t>(kReceiveBufferBytes - nFilled, nLength));
        int32_t nGot = 0;
        int32_t nRead;
        if (bStreamEmpty && pSocket) {
            nRead = pSocket->Read(pBuffer.get() + nFilled, nAsk, &nGot, nullptr, nullptr);
        } else {
            nRead = pSource->Read(pBuffer.get() + nFilled, nAsk, &nGot);
            if (nGot < nAsk) bStreamEmpty = true;
        }
        if (nGot <= 0) {
            if (nRead == XRES_ENDOFSTREAM || nRead >= 0) return XRES_ENDOFSTREAM;
            return nRead;
        }
        nFilled += nGot;
        nLength -= nGot;
        if (nFilled == kReceiveBufferBytes || nLength == 0) {
            if (pDest->Write(pBuffer.get(), nFilled) < 0) return XRES_FAIL;
            if (!rRoom.Wrote(nFilled)) return XRES_TOOLARGE;
            nFilled = 0;
        }
    }
    return XRES_OK;
}

// How long a body of unknown length may stay silent before its download fails.
constexpr int64_t kBodySilenceLimit = 600000000;  // 60 s in 100-ns units

// Copies a response body whose length was not announced from pSource into pDest: up to the end
// of the connection, or, when bChunked, its chunks decoded up to the last one. XRES_OK when the
// body ended as it should; XRES_TOOLARGE when rRoom stopped the copy at the volume's margin;
// XRES_BADFORMAT for broken chunk framing, XRES_ENDOFSTREAM for a chunked body whose connection
// ended first, XRES_TIMEOUT after 60 s without a byte; another failure of the connection or the file.
int32_t ReceiveBodyToItsEnd(ISourceStream* pSource, IDestStream* pDest, bool bChunked, CDownloadRoom& rRoom) {
    if (!pSource || !pDest) return XRES_FAIL;
    std::unique_ptr<uint8_t[]> pBuffer(new (std::nothrow) uint8_t[kReceiveBufferBytes]);
    if (!pBuffer) return XRES_FAIL;
    ISocketStream* pStream = QueryAs<ISocketStream>(pSource);
    CChunkedDecoder decoder(INT64_MAX);
    std::string decoded;
    auto write = [&](const uint8_t* p, int32_t n) -> int32_t {
        if (n <= 0) return XRES_OK;
        if (pDest->Write(p, n) < 0) return XRES_FAIL;
        return rRoom.Wrote(n) ? XRES_OK : XRES_TOOLARGE;
    };
    Time100ns tLastByte = g_pServices ? g_pServices->GetTime() : 0;
    int32_t nFilled = 0;  // plain bytes gathered in the buffer
    for (;;) {
        // Ask for no more than is there: a body that ends without a close (the last chunk on a
        // kept connection) must not wait for bytes that never come.
        int32_t nGot = 0;
        int32_t nRead;
        uint8_t* pInto = bChunked ? pBuffer.get() : pBuffer.get() + nFilled;
        const int32_t nRoomLeft = bChunked ? kReceiveBufferBytes : kReceiveBufferBytes - nFilled;
        if (pStream) {
            nRead = pStream->ReadSome(pInto, nRoomLeft, &nGot, nullptr, nullptr);
        } else {
            nRead = pSource->Read(pInto, nRoomLeft, &nGot);
        }
        if (nGot <= 0) {
            if (nRead == XRES_WOULDBLOCK || nRead == XRES_INCOMPLETE) {
                const Time100ns tNow = g_pServices ? g_pServices->GetTime() : 0;
                if (tNow - tLastByte > kBodySilenceLimit) return XRES_TIMEOUT;
                if (g_pServices) g_pServices->Sleep(10);
                continue;
            }
            if (nRead < 0 && nRead != XRES_ENDOFSTREAM) return nRead;
            // The connection ended: the end of a plain body, a cut chunked one.
            if (bChunked) return XRES_ENDOFSTREAM;
            return write(pBuffer.get(), nFilled);
        }
        if (g_pServices) tLastByte = g_pServices->GetTime();
        if (!bChunked) {
            nFilled += nGot;
            if (nFilled == kReceiveBufferBytes) {
                if (const int32_t c = write(pBuffer.get(), nFilled); c < 0) return c;
                nFilled = 0;
            }
            continue;
        }
        int32_t nUsed = 0;
        CChunkedDecoder::EResult eResult;
        try {
            eResult = decoder.Feed(pBuffer.get(), nGot, decoded, &nUsed);
        } catch (const std::bad_alloc&) {
            return XRES_FAIL;
        }
        if (eResult == CChunkedDecoder::EResult_Error) return XRES_BADFORMAT;
        if (decoded.size() >= size_t(kReceiveBufferBytes) || eResult == CChunkedDecoder::EResult_Done) {
            if (const int32_t c = write(reinterpret_cast<const uint8_t*>(decoded.data()), int32_t(decoded.size())); c < 0) return c;
            decoded.clear();
        }
        if (eResult == CChunkedDecoder::EResult_Done) return XRES_OK;
    }
}

}  // namespace

// ---- copyfiles -----------------------------------------------------------------------------

int32_t CXmlCommands::CopyFiles(SCommand& cmd) {
    // Memory that cannot be had fails this command, never the agent.
    kernel_memory::CFallibleAllocation fallible;
    try {
        return CopyFilesOnce(cmd);
    } catch (const std::bad_alloc&) {
        Log(u"copyfiles failed: out of memory", 2);
        return XRES_FAIL;
    }
}

int32_t CXmlCommands::CopyFilesOnce(SCommand& cmd) {
    if (!cmd.HasSource() || !cmd.HasText()) return XRES_OK;  // nothing asked: nothing to do
    TRef<IOrlimXMLTag> pEvent = agentxml::MakeTag(u"event");
    if (!pEvent) return XRES_FAIL;
    agentxml::SetText(pEvent.Get(), u"copyfiles");
    agentxml::SetAttrInt64(pEvent.Get(), u"eventlevel", 1);

    const std::u16string sSource = Text(cmd.sSource.Get());
    std::u16string sFolder = sSource, sNames = sSource;
    if (const size_t nSemicolon = sSource.find(u';'); nSemicolon != std::u16string::npos) {
        sFolder = sSource.substr(0, nSemicolon);
        const size_t nNext = sSource.find(u';', nSemicolon + 1);
        sNames = sSource.substr(nSemicolon + 1, nNext == std::u16string::npos ? std::u16string::npos
                                                                               : nNext - nSemicolon - 1);
    }
    const std::vector<std::u16string> names = Split(sNames, u',');
    // Only the files that are there and open are packed, and only they are listed as sent ("file");
    // the others are listed apart ("missing", with why) and fail the answer, which names them.
    std::vector<SZipSource> files;
    std::vector<std::pair<std::u16string, std::u16string>> missing;  // why, name
    for (const std::u16string& sName : names) {
        CWideStringRef sPath = MapCommandPath(Wide(sFolder + sName).Get());
        const char16_t* szWhy = sPath ? WhyNotSendable(m_C.pFileSystem.Get(), sPath.Get()) : u"refused";
        if (TRef<IOrlimXMLTag> pFile = agentxml::MakeTag(szWhy ? u"missing" : u"file")) {
            agentxml::SetAttr(pFile.Get(), u"name", sName);
            agentxml::SetAttr(pFile.Get(), u"path", sPath ? Text(sPath.Get()) : u"(refused)");
            if (szWhy) agentxml::SetAttr(pFile.Get(), u"why", szWhy);
            (void)pEvent->Add(pFile.Get());
        }
        if (szWhy) {
            missing.emplace_back(szWhy, sName);
        } else {
            files.push_back(SZipSource{sPath, Wide(sName)});
        }
    }
    // Files that add up to more than a few MiB are packed into an archive file in this agent's
    // private temporary folder and posted from there as it is read, so the sender holds a few
    // blocks of them rather than the archive and its copies; smaller ones are packed in memory.
    // A single file goes through the cache, which keeps its archive (in memory or as a file) for
    // the next send; an archive file of several files is removed when the command ends.
    int64_t nTotal = 0;
    if (IFileInfo* pInfo = m_C.pFileSystem ? m_C.pFileSystem->FileInformation() : nullptr) {
        for (const SZipSource& file : files) {
            FileInfo info{};
            if (pInfo->GetFileInfo(file.sPath.Get(), &info) >= 0 && !info.nFolder) nTotal += int64_t(info.nSize);
        }
    }
    const int64_t nMemoryLimit =
        m_C.pZipCache ? m_C.pZipCache->GetMaxInMemoryBytes()
                      : std::min(kMaxInMemoryArchiveBytes, CZIPCache::kDefaultMaxFileBytes);
    const std::u16string sPrivate = !files.empty() && nTotal > nMemoryLimit ? PrivateTempFolder() : std::u16string();
    if (!files.empty() && nTotal > nMemoryLimit && sPrivate.empty()) {
        Log(u"copyfiles: no private temporary folder for the archive of " + Decimal(nTotal) + u" bytes", 2);
    }
    SZipPayload archive;
    if (files.size() == 1 && names.size() == 1 && m_C.pZipCache) {
        // Without a private folder the cache packs in memory, as it always could.
        archive = m_C.pZipCache->GetPayload(files[0].sPath.Get(), files[0].sEntryName.Get(), sPrivate);
    } else if (!files.empty() && nTotal > nMemoryLimit) {
        if (!sPrivate.empty()) {
            int32_t nBuilt = XRES_FAIL;
            archive.pFile = BuildZipArchiveFileIn(files, sPrivate, u"quenfold-copy-", &nBuilt);
            if (!archive.pFile) {
                Log(u"copyfiles: cannot pack " + Decimal(nTotal) + u" bytes into an archive file in " + sPrivate +
                        u" (" + Decimal(nBuilt) + u")",
                    2);
            }
        }
    } else if (!files.empty()) {
        archive.pBuffer = BuildZipArchive(files, nullptr);
    }

    bool bRelayed = false;
    std::vector<std::u16string> failed;  // the targets that did not install the archive, each with why
    if (!archive.IsEmpty()) {
        // The relayed document: one upload command into the same folder on the target.
        TRef<IOrlimXMLTag> pCommands = agentxml::MakeTag(u"commands");
        TRef<IOrlimXMLTag> pUpload = agentxml::MakeTag(u"command");
        TRef<IOrlimDataBuffer> pText;
        if (pCommands && pUpload && CreateInstanceById(pText)) {
            agentxml::SetAttr(pUpload.Get(), u"id", u"upload");
            if (cmd.HasName()) agentxml::SetAttr(pUpload.Get(), u"name", cmd.sName.Get());
            agentxml::SetAttr(pUpload.Get(), u"source", sFolder);
            (void)pCommands->Add(pUpload.Get());
            (void)pEvent->Add(pCommands.Get());
            if (pCommands->Save(QueryAs<IDestStream>(pText.Get()), 1200, EXMLWriteMode_Normal) < 0) pText.Reset();
        } else {
            pText.Reset();
        }
        if (pText) {
            const std::vector<std::u16string> targets = Split(Text(cmd.sText.Get()), u',');
            std::vector<SRelayOutcome> outcomes(targets.size());
            std::mutex mutex;  // serialises the "target" children of the event element
            CRelayItems items;
            items.m_fnRelay = [&](int32_t i) {
                const std::u16string sTarget = targets[size_t(i)] + u"/hardware/command";
                SRelayOutcome& outcome = outcomes[size_t(i)];
                {
                    // Each relay runs on its own thread: memory that cannot be had fails this relay.
                    kernel_memory::CFallibleAllocation fallibleRelay;
                    try {
                        outcome = RelayCommand(Wide(sTarget).Get(), pText.Get(), archive);
                    } catch (const std::bad_alloc&) {
                        Log(u"copyfiles: out of memory while relaying to " + sTarget, 2);
                        outcome = SRelayOutcome{};
                        outcome.sError = u"out of memory";
                    }
                }
                if (TRef<IOrlimXMLTag> pTarget = agentxml::MakeTag(u"target")) {
                    agentxml::SetAttr(pTarget.Get(), u"url", sTarget);
                    agentxml::SetAttrInt64(pTarget.Get(), u"result", outcome.nResult);
                    if (outcome.nStatus > 0) agentxml::SetAttrInt64(pTarget.Get(), u"status", outcome.nStatus);
                    if (!outcome.sAnswer.empty()) {
                        agentxml::SetAttr(pTarget.Get(), u"answer", agenttext::FromUtf8(outcome.sAnswer));
                    }
                    if (outcome.nStatus <= 0 && !outcome.sError.empty()) {
                        agentxml::SetAttr(pTarget.Get(), u"error", outcome.sError);
                    }
                    std::lock_guard<std::mutex> lock(mutex);
                    (void)pEvent->Add(pTarget.Get());
                }
                return outcome.nResult;
            };
            TRef<IHyperThreadingOnSimpleThread> pParallel;
            if (CreateInstanceById(pParallel)) {
                (void)pParallel->Run(int32_t(targets.size()), &items, nullptr, "CQuenfold::DoXmlCommand", -1, false);
            } else {
                for (size_t i = 0; i < targets.size(); ++i) (void)items.RunItem(int32_t(i), nullptr);
            }
            for (size_t i = 0; i < targets.size(); ++i) {
                if (outcomes[i].nResult < 0) failed.push_back(targets[i] + u" (" + DescribeRefusal(outcomes[i]) + u")");
            }
            bRelayed = !targets.empty();
        }
    }
    // "ok" only when every target installed the archive; the event and the answer line name those
    // that did not, each with its status and the first line of its answer (or why none came).
    // A named file that was not sent fails the answer too, which names it; the files that were
    // there are sent all the same.
    const bool bOk = bRelayed && failed.empty() && missing.empty();
    if (!bOk) {
        std::u16string sWhy = bRelayed ? std::u16string() : u"nothing was sent";
        if (!missing.empty()) {
            sWhy += (sWhy.empty() ? u"" : u": ") + DescribeMissing(missing);
            if (bRelayed && failed.empty()) sWhy += u"; the other files were sent";
            if (!failed.empty()) sWhy += u"; ";
        }
        for (size_t i = 0; i < failed.size(); ++i) sWhy += (i == 0 ? u"" : u", ") + failed[i];
        agentxml::SetText(pEvent.Get(), u"copyfiles failed: " + sWhy);
        agentxml::SetAttrInt64(pEvent.Get(), u"eventlevel", 2);
        cmd.sFailure = sWhy;
    }
    if (m_C.pLog) (void)m_C.pLog->AddEvent(pEvent.Get());
    return bOk ? XRES_OK : XRES_FAIL;
}

CXmlCommands::SRelayOutcome CXmlCommands::RelayCommand(IWideString* pTarget, IOrlimDataBuffer* pCommands,
                                                       const SZipPayload& archive) {
    SRelayOutcome outcome;
    TRef<IHttpClientQuery> pQuery;
    if (!m_C.pHttpClient || !CreateInstanceById(pQuery)) {
        outcome.sError = u"no HTTP client";
        return outcome;
    }
    if (pQuery->SetURL(pTarget, false) < 0) {
        outcome.nResult = XRES_INVALIDARG;
        outcome.sError = u"not a URL";
        return outcome;
    }
    // Each relay gets a copy of the commands, and a stream of its own over the archive (in memory
    // or in a file), read as the request goes out: the relays read theirs meanwhile.
    TRef<IOrlimDataBuffer> pCommandsCopy = CopyDataBuffer(pCommands);
    if (!pCommandsCopy) {
        outcome.sError = u"out of memory";
        return outcome;
    }
    (void)pQuery->AddPostData(CNarrowStringRef("command").Get(), pCommandsCopy.Get());
    TRef<ISourceStream> pArchiveStream = archive.Open();
    TRef<IOrlimSmartHashBank> pFields;
    pQuery->GetPostFields(pFields.Receive());
    IBankWriter* pWriter = QueryAs<IBankWriter>(pFields.Get());
    if (!pArchiveStream || !QueryAs<ISeekableStream>(pArchiveStream.Get()) || !pWriter ||
        pWriter->Put(CNarrowStringRef("file").Get(), pArchiveStream.Get()) < 0) {
        outcome.sError = archive.pFile ? u"cannot read the archive file " + Text(archive.pFile->Path()) : u"out of memory";
        return outcome;
    }
    const int32_t nResult = m_C.pHttpClient->Request(pQuery.Get());
    if (nResult < 0) {
        CWideStringRef sError;
        pQuery->GetError(sError.Receive());
        outcome.nResult = nResult;
        outcome.sError = Text(sError.Get());
        return outcome;
    }
    // An answer that came while the body was still going out (a refusal) is read as any other:
    // its status and first line say why the target would not take the archive.
    TRef<IHttpResponse> pResponse;
    pQuery->GetResponse(pResponse.Receive());
    outcome.nStatus = pResponse ? pResponse->GetCode() : 0;
    TRef<IOrlimDataBuffer> pBody;
    pQuery->GetResponseData(pBody.Receive());
    SConstByteSpan span{nullptr, 0};
    if (pBody) pBody->GetConstSpan(&span);
    outcome.sAnswer = commandpaths::FirstAnswerLine(
        std::string_view(reinterpret_cast<const char*>(span.pData), span.pData ? size_t(span.nSize) : 0));
    // A status of 200 says only that the page answered: the target's own answer line says whether
    // its upload installed the archive.
    const int32_t nCode = outcome.nStatus;
    outcome.nResult = nCode >= 200 && nCode < 300 && commandpaths::IsUploadDone(outcome.sAnswer) ? XRES_OK : XRES_FAIL;
    return outcome;
}

std::u16string CXmlCommands::DescribeRefusal(const SRelayOutcome& outcome) {
    if (outcome.nStatus > 0) {
        std::u16string s = u"HTTP " + Decimal(outcome.nStatus);
        if (!outcome.sAnswer.empty()) s += u": " + agenttext::FromUtf8(outcome.sAnswer);
        return s;
    }
    // The client's error text names the failure and its code; without one the code stands alone.
    return outcome.sError.empty() ? u"no answer, result " + Decimal(outcome.nResult) : u"no answer: " + outcome.sError;
}

// ---- upload --------------------------------------------------------------------------------

int32_t CXmlCommands::Upload(SCommand& cmd) {
    CWideStringRef sFolder = cmd.HasSource() ? MapCommandPath(cmd.sSource.Get()) : Wide(m_Folders.sExecutableFolder);
    if (!sFolder || sFolder.IsEmpty()) return XRES_INVALIDARG;
    if (sFolder.Chars()[sFolder.Length() - 1] != u'/') {
        CWideStringRef s;
        sFolder.ConcatChar(s, u'/');
        sFolder = s;
    }
    int32_t nResult = XRES_FAIL;
    // A large posted file arrives in a temporary file of the server's (the field is its stand-in):
    // the archive is installed from there, never read into memory, and left for the server to delete.
    std::u16string sSpilled;
    const bool bSpilled = cmd.pFile && SpilledFilePath(cmd.pFile, &sSpilled);
    uint8_t rgHead[4] = {0, 0, 0, 0};
    int32_t nHead = 0;
    if (bSpilled) {
        TRef<ISourceStream> pSpilled;
        if (m_C.pFileSystem) m_C.pFileSystem->OpenRead(pSpilled.Receive(), Wide(sSpilled).Get(), 0);
        if (pSpilled && pSpilled->Read(rgHead, int32_t(sizeof(rgHead)), &nHead) < 0) nHead = 0;
    } else if (cmd.pFile) {
        SConstByteSpan span{nullptr, 0};
        cmd.pFile->GetConstSpan(&span);
        nHead = span.nSize > 4 ? 5 : 0;  // more than the signature, as before
        if (nHead > 0) std::memcpy(rgHead, span.pData, sizeof(rgHead));
    }
    const bool bZip = (bSpilled ? nHead == 4 : nHead > 4) && rgHead[0] == 'P' && rgHead[1] == 'K' && rgHead[2] == 3 &&
                      rgHead[3] == 4;
    // A destination that is a file (or lies below one) can take nothing: refused before the
    // archive is written anywhere, with the path that stands in the way.
    std::u16string sBlocking;
    if (bZip && NotAFolder(m_C.pFileSystem.Get(), Text(sFolder.Get()), &sBlocking)) {
        cmd.sFailure = u"the destination " + Text(sFolder.Get()) + u" is not a folder: " + sBlocking + u" is a file";
        cmd.nStatus = 409;  // Conflict: the target's own state stands against the request
        return XRES_FAIL;
    }
    const std::u16string sPrivate = bZip && !bSpilled ? PrivateTempFolder() : std::u16string();
    if (bZip && m_C.pFileOps && m_C.pDateTime && (bSpilled || !sPrivate.empty())) {
        int64_t nCounter = 0;
        {
            CAutoLock lock(ObjectLock());
            nCounter = m_nUploadCounter++;
        }
        CWideStringRef sArchive;
        if (bSpilled) {
            sArchive = Wide(sSpilled);
        } else {
            FormatWideString(sArchive, u"%lsquenfold-upload-%lld.%lld.%lld.zip", sPrivate.c_str(),
                             (long long)m_C.pDateTime->GetUnixTimeMs(nullptr),
                             (long long)(Services() ? Services()->GetTime() : 0), (long long)nCounter);
        }
        if (bSpilled || m_C.pFileOps->WriteDataBuffer(sArchive.Get(), cmd.pFile, EFileOpsMode_CreateTruncate) >= 0) {
            // Every installed path is recorded, so that programs among them get their execute bit;
            // only a self-update (no source) renames its members.
            auto pInstalled = std::make_shared<std::pair<std::mutex, std::vector<std::u16string>>>();
            const bool bSelfUpdate = !cmd.HasSource();
            const std::u16string sTarget = Text(sFolder.Get());
            auto pMapper = MakeDelegate<TRef<IObject>(IObject*)>(
                "CQuenfold::MapInstalledName", nullptr, [pInstalled, bSelfUpdate, sTarget](IObject* pArgument) {
                    const std::u16string sName = Text(QueryAs<IWideString>(pArgument));
                    const std::u16string sMapped = bSelfUpdate ? commandpaths::MapInstalledName(sName) : sName;
                    {
                        std::lock_guard<std::mutex> lock(pInstalled->first);
                        pInstalled->second.push_back(sTarget + sMapped);
                    }
                    CWideStringRef sResult = Wide(sMapped);
                    return TRef<IObject>(sResult.Get());
                });
            // The installer reports through a writer of its own kind: its lines go to the console,
            // its warnings to the logs as well.
            TRef<CInstallReport> pReport(new (std::nothrow) CInstallReport(
                m_C.pConsole.Get(), [this](const std::u16string& sLine) { Log(u"upload: " + sLine, 2); }));
            nResult = m_C.pFileOps->InstallArchive(sArchive.Get(), sFolder.Get(), pReport.Get(), pMapper.Get());
            pReport.Reset();
            std::u16string sStopped;  // the member the install stopped at for want of room
            {
                std::lock_guard<std::mutex> lock(pInstalled->first);
                for (const std::u16string& sPath : pInstalled->second) {
                    (void)MarkExecutableIfProgram(Utf8(sPath).c_str());  // not a program, or not installed
                }
                if (nResult == XRES_TOOLARGE && !pInstalled->second.empty()) sStopped = pInstalled->second.back();
            }
            if (nResult == XRES_TOOLARGE) {
                // The install stopped before the volume's margin: 507 (Insufficient Storage), with
                // what was free and what the volume keeps free, as the other refusals for room say.
                int64_t nMargin = 0;
                const int64_t nFree = VolumeFreeSpace(m_C.pFileSystem.Get(), sFolder.Get(), &nMargin);
                // Kept short: the sender quotes the first 256 characters of the line.
                cmd.sFailure = u"not enough free space for " +
                               (sStopped.empty() ? u"the archive's files in " + Text(sFolder.Get()) : sStopped) +
                               (nFree >= 0 ? u": " + Decimal(nFree) + u" bytes free on its volume, which keeps " +
                                                 Decimal(nMargin) + u" free"
                                           : u"");
                cmd.nStatus = 507;
            }
            if (nResult == XRES_NOTFOUND) {
                // A member's whole temporary file was gone when it was to take its name: something
                // else in the folder removed it meanwhile. That member keeps its old content.
                cmd.sFailure = u"a file of the archive could not take its name in " + Text(sFolder.Get()) +
                               u": its temporary file, or the folder, was removed meanwhile by another writer; "
                               u"that file keeps its old content";
                cmd.nStatus = 409;  // Conflict: the target's own state stands against the request
            }
            // The zip driver may hold the archive open: drop its cache before deleting it.
            TRef<ISourceStream> pNone;
            if (m_C.pFileSystem) {
                m_C.pFileSystem->OpenRead(pNone.Receive(), Wide(u"?.zip::?").Get(), 0x20);
                if (!bSpilled) (void)m_C.pFileSystem->Manager()->Delete(sArchive.Get());
            }
        }
    }
    DeleteInstallLeftovers(sFolder.Get());
    return nResult < 0 ? XRES_FAIL : XRES_OK;
}

void CXmlCommands::DeleteInstallLeftovers(IWideString* pFolder) {
    if (!m_C.pFileSystem) return;
    TRef<IDirectoryEnumerator> pEntries;
    if (IFileSystemList* pLister = m_C.pFileSystem->Lister()) pLister->List(pEntries.Receive(), pFolder, nullptr);
    while (pEntries && pEntries->MoveNext()) {
        TRef<IDirectoryEntry> pEntry;
        pEntries->GetCurrent(pEntry.Receive());
        if (!pEntry || pEntry->IsFolder()) continue;
        CWideStringRef sEntry;
        pEntry->GetName(sEntry.Receive());
        const std::u16string sName = commandpaths::GetLastPathElement(Text(sEntry.Get()));
        if (sName.find(u"_delme_") != std::u16string::npos || sName.find(u".delme") != std::u16string::npos ||
            sName.find(u".tmp") != std::u16string::npos) {
            (void)DeleteLeftover(m_C.pFileSystem.Get(), sEntry.Get());  // one still written stays for the next time
        }
    }
}

// ---- download ------------------------------------------------------------------------------

int32_t CXmlCommands::StartDownload(SCommand& cmd) {
    if (!cmd.HasSource()) return XRES_FAIL;
    CWideStringRef sLocal = MapCommandPath(cmd.sSource.Get());
    if (!sLocal) return XRES_INVALIDARG;
    CWideStringRef sEscaped;
    if (m_C.pUrl) m_C.pUrl->Escape(sEscaped.Receive(), cmd.sSource.Get());
    CWideStringRef sUrl;
    {
        CAutoLock lock(ObjectLock());
        CWideStringRef sBase;
        cmd.sText.ConcatCStr(sBase, u"/hardware/getfile?fn=");
        sBase.Concat(sUrl, sEscaped);
    }
    // The token holds the download's place in the limiter and the disk room it keeps there.
    TRef<IObject> pToken;
    if (m_C.pDownloadLimiter) {
        pToken = TRef<IObject>(new (std::nothrow) CDownloadToken());
        if (!pToken) return XRES_FAIL;
    }
    auto pTask = MakeDelegate<void()>("CQuenfold::DoXmlCommand", static_cast<IHttpPageProvider*>(this),
                                      [this, sUrl, sLocal, pToken] { DownloadFile(sUrl, sLocal, pToken); });
    if (!pTask) return XRES_FAIL;
    m_nDownloadsRunning.fetch_add(1);
    if (m_C.pDownloadLimiter) {
        // The limiter starts it when one of its places is free; until then it waits in the
        // limiter's queue without a thread. A full queue refuses it.
        const int32_t nResult = m_C.pDownloadLimiter->Run(pToken.Get(), TRef<IDelegate>(std::move(pTask)));
        if (nResult < 0) {
            m_nDownloadsRunning.fetch_sub(1);
            Log(u"Error " + Text(sUrl.Get()) +
                    (nResult == XRES_WOULDBLOCK ? u" : too many downloads waiting" : u" : cannot start download"),
                -1);
            return XRES_FAIL;
        }
        return XRES_OK;
    }
    TRef<IAsynchronizer> pExecutor;
    if (!CreateInstanceById(pExecutor)) {
        m_nDownloadsRunning.fetch_sub(1);
        return XRES_FAIL;
    }
    pExecutor->Asynchronize(nullptr, TRef<IDelegate>(std::move(pTask)), 0, 0);
    return XRES_OK;
}

// Runs with a place of the download limiter held (the limiter gives it back when this returns).
void CXmlCommands::DownloadFile(CWideStringRef sUrl, CWideStringRef sLocal, TRef<IObject> pToken) {
    Log(u"Start download " + Text(sUrl.Get()), -1);

    TRef<IHttpClientQuery> pQuery;
    TRef<ISourceStream> pStream;
    int64_t nLength = -1;
    int32_t nResult = XRES_FAIL;
    if (m_C.pHttpClient && CreateInstanceById(pQuery)) {
        pQuery->SetAttempts(5);
        if (pQuery->SetURL(sUrl.Get(), false) >= 0) {
            pQuery->SetStreamTarget(pStream.Receive(), &nLength);
            nResult = m_C.pHttpClient->Request(pQuery.Get());
        }
    }
    TRef<IHttpResponse> pResponse;
    if (pQuery) pQuery->GetResponse(pResponse.Receive());
    const int32_t nCode = pResponse ? pResponse->GetCode() : 0;
    // A body of unknown length (none announced, or chunked) is taken to its end.
    const bool bUnknownLength = nLength < 0;
    const bool bChunked = bUnknownLength && pResponse && pResponse->IsChunked();
    // The download's temporary: random digits in its name, so that nobody can plant a link there.
    CWideStringRef sTemp;
    sLocal.ConcatCStr(sTemp, (u"." + CSafeFileWriter::UnguessableTag() + u".tmp").c_str());
    const bool bBody = nResult >= 0 && nCode >= 200 && nCode < 300 && pStream && (nLength > 0 || bUnknownLength);
    // The room this download needs (its announced length; nothing is known of a body of unknown
    // length) is kept for it while it runs, beside what the earlier ones still need: a download
    // that would not fit beside them is refused now, and they run to their end.
    CDownloadLimiter* pLimiter = pToken ? m_C.pDownloadLimiter.Get() : nullptr;
    const uint64_t nVolume = bBody && pLimiter ? VolumeKey(sTemp.Get()) : 0;
    CDownloadLimiter::SRoomCheck room{};
    bool bRoom = true;
    if (bBody) {
        auto measure = [&](int64_t* pnMargin) { return VolumeFreeSpace(m_C.pFileSystem.Get(), sTemp.Get(), pnMargin); };
        const int64_t nNeeded = bUnknownLength ? 0 : nLength;
        if (pLimiter) {
            bRoom = pLimiter->ReserveRoom(pToken.Get(), nVolume, nNeeded, measure, &room);
        } else {
            room.nFree = measure(&room.nMargin);
            bRoom = room.nFree < 0 || room.nFree - nNeeded >= room.nMargin;
        }
    }
    auto logNoRoom = [&](const std::u16string& what) {
        // As the other failures: "Error", the URL, the code (507, Insufficient Storage) and why.
        Log(u"Error " + Text(sUrl.Get()) + u" : 507 : not enough free space for " + Text(sLocal.Get()) + u": " + what +
                u"; its volume keeps " + Decimal(room.nMargin) + u" bytes free",
            -1);
    };
    if (bBody && !bRoom) {
        // Past what the volume can spare beside the downloads still running: refused before a
        // byte is written, and the local file stays as it is.
        const std::u16string sAnnounced =
            bUnknownLength ? u"the source announces no length" : u"the source announces " + Decimal(nLength) + u" bytes";
        const std::u16string sKept =
            room.nOthers > 0 ? u", of which " + Decimal(room.nOthers) + u" are kept for the downloads still running" : u"";
        logNoRoom(sAnnounced + u", the volume has " + Decimal(room.nFree) + u" free" + sKept);
    } else if (bBody) {
        (void)m_C.pFileSystem->CreateDirectories(sTemp.Get());  // they may exist
        TRef<IDestStream> pDest;
        m_C.pFileSystem->Writer()->OpenWrite(pDest.Receive(), sTemp.Get(),
                                             uint32_t(EFileOpsMode_CreateTruncate) | uint32_t(EFileWriteMode_CreateNew));
        if (!pDest) {
            Log(u"Error create temp file " + Text(sTemp.Get()), -1);
        } else {
            // A body that ends before its length is a failed download, never a saved file.
            CDownloadRoom written(m_C.pFileSystem.Get(), sTemp.Get(), nLength, pLimiter, pToken.Get(), nVolume);
            int32_t nCopy = bUnknownLength ? ReceiveBodyToItsEnd(pStream.Get(), pDest.Get(), bChunked, written)
                                           : ReceiveBody(pStream.Get(), pDest.Get(), nLength, written);
            if (nCopy >= 0 && bUnknownLength && written.Written() == 0) nCopy = XRES_ENDOFSTREAM;  // nothing came
            if (nCopy >= 0) {
                if (IFlushable* pFlush = QueryAs<IFlushable>(pDest.Get())) nCopy = pFlush->Flush();
            }
            pDest.Reset();  // closes the file before it is renamed
            // A write that failed because the volume filled is told as such (looked at before the
            // partial file is removed and frees its room again).
            if (nCopy == XRES_FAIL && WouldFillVolume(m_C.pFileSystem.Get(), sTemp.Get(), 0)) nCopy = XRES_TOOLARGE;
            TRef<ISafeFileWriter> pSafe;
            if (nCopy == XRES_TOOLARGE) {
                (void)m_C.pFileSystem->Manager()->Delete(sTemp.Get());
                // With what the volume had free when it stopped, and what the downloads still
                // running kept of it: whether the room went to them or to something else.
                std::u16string sFreeAtStop;
                if (written.FreeAtStop() >= 0) {
                    sFreeAtStop = u", when the volume had " + Decimal(written.FreeAtStop()) + u" free" +
                                  (written.OthersAtStop() > 0 ? u", of which " + Decimal(written.OthersAtStop()) +
                                                                    u" were kept for the downloads still running"
                                                              : u"");
                }
                logNoRoom(u"the download stopped after " + Decimal(written.Written()) + u" bytes" +
                          (bUnknownLength ? u" (the source announced no length)"
                                          : u" of the " + Decimal(nLength) + u" announced") +
                          sFreeAtStop);
            } else if (nCopy < 0) {
                Log(u"Error download file " + Text(sTemp.Get()), -1);
                (void)m_C.pFileSystem->Manager()->Delete(sTemp.Get());
            } else if (!CreateInstanceById(pSafe) ||
                       pSafe->Replace(sTemp.Get(), sLocal.Get(), m_C.pFileSystem.Get(), nullptr) < 0) {
                Log(u"Error rename to file " + Text(sLocal.Get()), -1);
            } else {
                Log(u"Saved to file " + Text(sLocal.Get()), -1);
            }
        }
    } else {
        CWideStringRef sError;
        if (pQuery) pQuery->GetError(sError.Receive());
        const int32_t nReported = nResult < 0 ? nResult : (nCode >= 200 && nCode < 300 ? XRES_ENDOFSTREAM : nCode);
        if (!sError && nCode > 0) sError = Wide(agenttext::FromUtf8("HTTP status " + std::to_string(nCode)));
        CWideStringRef sLine;
        FormatWideString(sLine, u"Error %ls : %d : %ls", sUrl.Chars(), nReported, sError.Chars());
        Log(Text(sLine.Get()), -1);
    }
    pStream.Reset();
    if (pLimiter) pLimiter->ReleaseRoom(pToken.Get());
    m_nDownloadsRunning.fetch_sub(1);
}

bool CXmlCommands::WaitForDownloads(int32_t nMs) {
    for (int32_t nWaited = 0; m_nDownloadsRunning.load() > 0; nWaited += 20) {
        if (nWaited >= nMs) return false;
        if (Services()) Services()->Sleep(20);
    }
    return true;
}
