// XmlCommands.h: CXmlCommands, the XML command protocol on "/hardware/command", the command form
// "/hardware/" and the file page "/hardware/getfile".
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/DownloadLimiter.h"
#include "agent/ZIPCache.h"
#include "core/IOrlimDataBuffer.h"
#include "kernel/IHttpPageProvider.h"
#include "kernel/ObjectBase.h"
#include "kernel/StringRef.h"

#include "core/IInetURL.h"
#include "core/IOrlimXMLTag.h"
#include "core/IStringToStream.h"
#include "files/IFileSystem.h"
#include "files/IOrlimFileOps.h"
#include "files/IXMLLog.h"
#include "files/OwnedTemporaries.h"
#include "kernel/IHttpClient.h"
#include "kernel/ISystemDateTime.h"
#include "kernel/IWinNTServiceUtils.h"
#include "system/IAutoRestarter.h"
#include "system/IFileExecuter.h"
#include "system/IShutdown.h"

// What the commands work with. Every member is counted; the application fills it from its own
// components (tests put recorders in), and CXmlCommands creates by id whatever is left null.
struct SCommandComponents {
    TRef<IWinNTServiceUtils> pServiceUtils;
    TRef<IFileExecuter> pExecuter;
    TRef<IShutdown> pShutdown;
    TRef<IAutoRestarter> pRestarter;
    TRef<ISystemDateTime> pDateTime;
    TRef<IFileSystem> pFileSystem;
    TRef<IOrlimFileOps> pFileOps;
    TRef<IHttpClient> pHttpClient;
    TRef<IInetURL2> pUrl;  // escapes file names in download URLs
    TRef<IXMLLog> pLog;
    TRef<ITextWriter> pConsole;  // the application's console; may stay null (nothing printed)
    TRef<CZIPCache> pZipCache;
    TRef<CDownloadLimiter> pDownloadLimiter;
};

// Folders and facts the commands need besides the components. Folders end with '/'.
struct SCommandFolders {
    std::u16string sExecutableFolder;  // base of relative command paths and of service programs
    std::u16string sCommonDataFolder;  // holds the packages folder of the services
    std::u16string sTempFolder;        // holds the private folder of "run" programs and upload archives
    bool b64Bit = true;                // the machine runs 64-bit programs (service:install builds)
};

// One instance per application. Commands run on the admin server's request threads, several
// requests at once; copyfiles and download finish on executor threads. The object lock guards the
// upload counter and is taken around StoreServiceProgram and the preparation of a download; the
// components are set once before the first request and only read afterwards.
class CXmlCommands final : public TLockableObject<IHttpPageProvider> {
public:
    // Answer word of a command that is not in the table or lacks a required argument.
    static constexpr int32_t kUnknownCommand = 16;
    // The answer to a commands document that found no place to be read in time (503).
    static constexpr const char16_t* kBusyAnswer = u"ERROR Too many documents at once, try again later";
    // The answer to a request without a commands document (400).
    static constexpr const char16_t* kNoCommandsAnswer = u"ERROR No commands: the request has no \"command\" field";
    // The answer to a commands document larger than a command document may be (400): the
    // parser's words and the bound, "ERROR Document too large: more than 16 MiB".
    static std::u16string DocumentTooLargeAnswer();
    // The longest "sleep" (ms) and "executeAndWait" (s): a request holds one of the admin server's
    // few threads for that long.
    static constexpr int32_t kMaxSleepMs = 60000;
    static constexpr int32_t kMaxWaitSeconds = 600;

    CXmlCommands() noexcept;
    ~CXmlCommands() override;

    // Takes the components (null members are created by id) and the folders. Call once, before the
    // first request.
    void Configure(SCommandComponents components, SCommandFolders folders);

    IObject* QueryInterface(InterfaceId nId) override;
    // "/hardware/" (the command form), "/hardware/command", "/hardware/getfile"; any other path
    // leaves *ppBody null.
    int32_t HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) override;
    // None: the application lists its own pages.
    int32_t GetHttpPaths(IOrlimSmartArray** ppPaths) override;

    // The answer to a posted commands document (the field "command") with the field "file"
    // (may be null): each command's answer in document order, or the parser's error text. The
    // HTTP status in *pnStatus when given: 200; 400 for a document past its bounds (too large,
    // too many elements and attributes, a tree that needs too much memory), for one the parser
    // could take only in part (a start tag not closed, markup inside an element, text after the
    // root: "ERROR Malformed XML: " and where) or not at all, and for a file whose program a
    // command would store (service:setprogram, service:install with a source) that is malformed
    // likewise; 503 when the memory to read it could not be had, or when too many documents are
    // read at once and no place freed up in time (CXMLDocumentTicket): the sender may send it
    // again later. Nothing runs unless the status is 200 then. The commands are taken out of the
    // document's tree before they run: a document that runs long holds no place of the gate. A
    // command that failed for a reason with a status of its own (an upload without room, 507)
    // gives the document that status, the first such one if several do; every command has run
    // then, and the body holds all their answers.
    std::string RunCommandDocument(IOrlimDataBuffer* pDocument, IOrlimDataBuffer* pFile, int32_t* pnStatus = nullptr);
    // Runs one command element; its answer in UTF-8, or nullopt when it gives none (no "id", a
    // synctime without a usable time). *pnStatus (when given) gets the HTTP status the command's
    // failure asks for, 0 when none.
    std::optional<std::string> DoXmlCommand(IOrlimXMLTag* pCommand, IOrlimDataBuffer* pFile, int32_t* pnStatus = nullptr);

    // Where a command path lands (commandpaths::MapCommandPath over the executable folder); null
    // when refused.
    CWideStringRef MapCommandPath(IWideString* pPath);
    // The packages folder, or the package folder of a service (created with every level); null for
    // a name that is not a plain name.
    CWideStringRef GetPackageFolder(IWideString* pName);

    // Whether the machine runs 64-bit programs (service:install picks the build by it). Any thread.
    void Set64Bit(bool b64Bit) { m_b64Bit.store(b64Bit); }

    // Waits until no download started by this object is still running (tests; bounded by nMs).
    bool WaitForDownloads(int32_t nMs);

    // The agent stops: a running "sleep" ends at once, a wait for a program started by
    // "executeAndWait" stops waiting (the program goes on, as "execute" leaves it), and the
    // commands of a document that have not run yet do not run. The document is answered with the
    // commands done so far and a line that says the agent is stopping (503). Returns once the
    // documents that were running have ended, or after kStopAnswerWaitMs. Any thread; for good.
    void EndWaits();
    static constexpr int32_t kStopAnswerWaitMs = 2000;
    bool IsStopping() const { return m_bStopping.load(); }
    // The answer line that ends a document cut short by a stop.
    static constexpr const char16_t* kStoppingAnswer = u"ERROR The agent is stopping: the commands after this were not run";

private:
    // One command as read from its element. Absent attributes and text are null.
    struct SCommand {
        std::u16string sId;
        CWideStringRef sName, sSource, sText;
        IOrlimXMLTag* pElement = nullptr;
        IOrlimDataBuffer* pFile = nullptr;  // the request's "file" field; may be null
        std::optional<std::string> sAnswer;  // set by commands that answer data instead of a line
        bool bNoAnswer = false;              // set by commands that answer nothing at all
        std::u16string sFailure;             // why a command failed: follows "fail" in its answer line
        int32_t nStatus = 0;                 // the HTTP status that failure asks of the answer; 0: none

        bool HasName() const { return bool(sName); }
        bool HasSource() const { return bool(sSource); }
        bool HasText() const { return bool(sText); }
    };
    // A command as taken out of its document, so that the document's tree can go before the
    // commands run: the parts DoXmlCommand reads of the element (absent ones null; "id" present).
    struct STakenCommand {
        CWideStringRef sId, sName, sSource, sText;
    };
    // The commands of a parsed document: the children of the root named "command" that have an
    // "id", in document order; a root that is itself a "command" element, with no such children,
    // is the document's one command. *pnElements: the "command" elements met (with an "id" or
    // without). False when the memory for the list could not be had.
    static bool TakeCommands(IOrlimXMLTag* pRoot, std::vector<STakenCommand>& rCommands, int32_t* pnElements) noexcept;
    // The answer to a document that holds no "command" element (400): it names its root and the
    // form the commands take.
    static std::u16string NoCommandElementAnswer(IOrlimXMLTag* pRoot);
    // Runs one command. pElement: the command's element for its event; null when the document's
    // tree is gone, and then the event holds an element of the command's id, name, source and text.
    std::optional<std::string> RunCommand(const STakenCommand& taken, IOrlimXMLTag* pElement, IOrlimDataBuffer* pFile,
                                          int32_t* pnStatus = nullptr);
    // Reads the posted file's program package under the bounds of a settings package, whole or
    // not at all (CXMLStrictParseScope), and lets it go: 200 when it is not refused as malformed
    // (any other fault is its commands' to answer), 400 with the reason in rWhy when it is, 503
    // when no place to read it freed up in time.
    int32_t CheckProgramPackage(IOrlimDataBuffer* pFile, std::u16string& rWhy);
    using CHandler = int32_t (CXmlCommands::*)(SCommand&);
    struct SCommandRow {
        const char16_t* szId;
        CHandler pfnHandler;
    };
    static const SCommandRow kCommandTable[];

    // Command handlers (XmlCommands.cpp). Each returns the result code; kUnknownCommand for a
    // missing required argument.
    int32_t ServiceStart(SCommand& cmd);
    int32_t ServiceStop(SCommand& cmd);
    int32_t ServiceRestart(SCommand& cmd);
    int32_t ServiceInstall(SCommand& cmd);
    int32_t ServiceUninstall(SCommand& cmd);
    int32_t Restart(SCommand& cmd);
    int32_t HardwareRestart(SCommand& cmd);
    int32_t ServiceSetProgram(SCommand& cmd);
    int32_t Sleep(SCommand& cmd);
    int32_t Execute(SCommand& cmd);
    int32_t ExecuteAndWait(SCommand& cmd);
    int32_t Run(SCommand& cmd);
    int32_t GetFileList(SCommand& cmd);
    int32_t DelFile(SCommand& cmd);
    int32_t SyncTime(SCommand& cmd);
    int32_t GetTime(SCommand& cmd);
    int32_t Clear(SCommand& cmd);
    // File transfer (FileTransfer.cpp).
    // Runs CopyFilesOnce in a fallible-allocation scope: a failed allocation fails the command.
    int32_t CopyFiles(SCommand& cmd);
    int32_t CopyFilesOnce(SCommand& cmd);
    int32_t Upload(SCommand& cmd);
    int32_t StartDownload(SCommand& cmd);
    // pToken holds the download's place in the limiter (null without one) and its disk room.
    void DownloadFile(CWideStringRef sUrl, CWideStringRef sLocal, TRef<IObject> pToken);
    // One relay of copyfiles: XRES_OK only when the target answered that its upload installed the
    // archive. rAnswer gets the target's answer line (empty without one). The archive is pArchive's
    // bytes, or (pArchiveFile set) the file's, read as the request goes out.
    // What one relay of copyfiles came to: the request's result (XRES_OK only when the target
    // answered that its upload installed the archive), the target's HTTP status (0 without an
    // answer), the first line of its answer, and the client's error text when the request failed.
    struct SRelayOutcome {
        int32_t nResult = XRES_FAIL;
        int32_t nStatus = 0;
        std::string sAnswer;
        std::u16string sError;
    };
    SRelayOutcome RelayCommand(IWideString* pTarget, IOrlimDataBuffer* pCommands, const SZipPayload& archive);
    // Why a target did not install the archive, for the event and the answer line: "HTTP 507: "
    // and the first line of its answer, or "no answer: " and the client's error text.
    static std::u16string DescribeRefusal(const SRelayOutcome& outcome);
    void DeleteInstallLeftovers(IWideString* pFolder);

    // Shared routines.
    // The commands' own folder inside the temporary folder ("run" programs, upload archives): made
    // at first use for this user only (0700) and exclusively, made anew when it is no longer so,
    // removed with this object. Ends with '/'; empty when it cannot be made.
    std::u16string PrivateTempFolder();
    // Why a package was refused (a malformed document, in words) goes to *pWhy when given.
    int32_t StoreServiceProgram(IWideString* pFolder, IOrlimDataBuffer* pFile, std::u16string* pWhy = nullptr);
    int32_t DeleteFolderTree(IWideString* pFolder);
    void Log(std::u16string_view sText, int32_t nLevel);
    void Print(const char16_t* szFormat, ...);
    // Pages.
    void AnswerCommandPage(ISourceStream** ppBody, IHttpServerCallbackParams* pParams);
    void AnswerFilePage(ISourceStream** ppBody, IHttpServerCallbackParams* pParams);
    void AnswerFormPage(ISourceStream** ppBody, IHttpServerCallbackParams* pParams);

    SCommandComponents m_C;
    SCommandFolders m_Folders;
    int64_t m_nUploadCounter = 0;       // numbers upload archives; under the object lock
    std::u16string m_sPrivateTemp;      // PrivateTempFolder's folder once made; under the object lock
    COwnedTemporary m_PrivateTemp;      // that folder and its lock; under the object lock
    std::atomic<int32_t> m_nDownloadsRunning{0};
    // Set for good by EndWaits; sleeps wait on the condition under the mutex.
    std::atomic<bool> m_bStopping{false};
    std::mutex m_mxStop;
    int32_t m_nDocumentsRunning = 0;  // RunCommandDocument calls under way; under m_mxStop
    std::condition_variable m_cvStop;
    std::atomic<bool> m_b64Bit{true};
};
