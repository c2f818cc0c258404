// CommandPages.cpp: the pages of CXmlCommands: the command form, the command entry and the file
// page that "download" fetches from.
#include "agent/CommandText.h"
#include "agent/CommandPaths.h"
#include "agent/PostedFields.h"
#include "agent/XmlCommands.h"
#include "agent/ZipBuild.h"
#include "core/IStream.h"
#include "files/IFileSystem.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IHttpServerCallbackParams.h"

using agenttext::Text;
using agenttext::Wide;

namespace {

// The form's text area starts with these commands; any of them is harmless to send, and each
// succeeds on a fresh agent.
constexpr char kFormPage[] =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Quenfold commands</title></head>\n"
    "<body>\n<h3>XML commands</h3>\n"
    "<form method=\"post\" action=\"command\" enctype=\"multipart/form-data\">\n"
    "<textarea name=\"command\" rows=\"14\" cols=\"90\">"
    "&lt;commands&gt;\n"
    "  &lt;command id=\"gettime\"/&gt;\n"
    "  &lt;command id=\"getfilelist\" source=\"bin\"/&gt;\n"
    "  &lt;command id=\"executeAndWait\" name=\"5\"&gt;true&lt;/command&gt;\n"
    "  &lt;command id=\"sleep\"&gt;100&lt;/command&gt;\n"
    "&lt;/commands&gt;</textarea><br>\n"
    "<input type=\"file\" name=\"file\"><br>\n"
    "<input type=\"submit\" value=\"Send\">\n"
    "</form>\n</body></html>\n";

void SetBody(ISourceStream** ppBody, const std::string& sBytes) {
    TRef<IOrlimDataBuffer> pBody;
    if (!CreateInstanceById(pBody)) return;
    if (pBody->Assign(SConstByteSpan{reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size())}) < 0) return;
    *ppBody = QueryRef<ISourceStream>(pBody.Get()).Detach();
}

void SetContentType(IHttpServerCallbackParams* pParams, const char16_t* szType) {
    TRef<IHttpResponse> pResponse;
    pParams->GetResponse(pResponse.Receive());
    if (pResponse) (void)pResponse->SetContentType(Wide(szType).Get());
}

}  // namespace

int32_t CXmlCommands::HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) {
    *ppBody = nullptr;
    TRef<IHttpRequest> pRequest;
    pParams->GetRequest(pRequest.Receive());
    CWideStringRef sPath;
    if (pRequest) pRequest->GetPath(sPath.Receive());
    const std::u16string sText = Text(sPath.Get());
    if (sText == u"/hardware/command") {
        AnswerCommandPage(ppBody, pParams);
    } else if (sText == u"/hardware/getfile") {
        AnswerFilePage(ppBody, pParams);
    } else if (sText == u"/hardware/") {
        AnswerFormPage(ppBody, pParams);
    }
    return XRES_OK;
}

void CXmlCommands::AnswerCommandPage(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) {
    if (RefuseFieldsNotPosted(ppBody, pParams, {u"command", u"file"})) return;  // commands come by POST only
    TRef<IOrlimDataBuffer> pCommands, pFile;
    pParams->GetData(pCommands.Receive(), Wide(u"command").Get());
    pParams->GetData(pFile.Receive(), Wide(u"file").Get());
    int32_t nStatus = 200;
    std::string sAnswer;
    if (pCommands) {
        sAnswer = RunCommandDocument(pCommands.Get(), pFile.Get(), &nStatus);
    } else {
        // An empty post, a misspelt field name, a file alone: nothing to run, and the sender
        // must learn that nothing ran.
        nStatus = 400;
        sAnswer = agenttext::Utf8(kNoCommandsAnswer);
        Print(u"ERROR: %ls\n", kNoCommandsAnswer);
    }
    (void)pParams->SetData(Wide(u"file").Get(), nullptr);  // the payload is not kept with the request
    if (nStatus != 200) SetAnswerStatus(pParams, nStatus);
    SetContentType(pParams, u"text/plain; charset=utf-8");
    SetBody(ppBody, sAnswer);
}

void CXmlCommands::AnswerFilePage(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) {
    CWideStringRef sName;
    pParams->GetText(sName.Receive(), Wide(u"fn").Get(), nullptr);
    CWideStringRef sPath = MapCommandPath(sName.Get());
    Log(u"PutFile " + (sPath ? Text(sPath.Get()) : Text(sName.Get()) + u" (refused)"), -1);
    if (!sPath || !m_C.pFileSystem) return;
    TRef<ISourceStream> pFile;
    m_C.pFileSystem->OpenRead(pFile.Receive(), sPath.Get(), 0);
    if (!pFile) return;
    TRef<IHttpResponse> pResponse;
    pParams->GetResponse(pResponse.Receive());
    if (pResponse) (void)pResponse->SetAttachment(Wide(commandpaths::GetLastPathElement(Text(sPath.Get()))).Get());
    *ppBody = pFile.Detach();
}

void CXmlCommands::AnswerFormPage(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) {
    SetContentType(pParams, u"text/html; charset=utf-8");
    SetBody(ppBody, kFormPage);
}
