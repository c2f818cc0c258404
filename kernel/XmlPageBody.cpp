// XmlPageBody.cpp: an XML tree saved into a data buffer as a page's body.
#include "kernel/XmlPageBody.h"

#include "core/IOrlimXMLTag.h"
#include "core/IStream.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"

void AnswerXmlPage(IOrlimXMLTag* pTree, int32_t nCodePage, IHttpServerCallbackParams* pParams, ISourceStream** ppBody) {
    if (!pTree || !pParams || !ppBody) return;
    // Only the buffer's stream interfaces are used, so the object made for the data buffer's id is
    // held as a plain object and asked for those: whatever class is bound to that id is then never
    // taken for an IOrlimDataBuffer it may not be.
    TRef<IObject> pBuffer = TRef<IObject>::Adopt(CreateInstanceRaw(IID_OrlimDataBuffer, 0));
    if (!pBuffer) return;
    IDestStream* pDest = QueryAs<IDestStream>(pBuffer.Get());
    ISourceStream* pSource = QueryAs<ISourceStream>(pBuffer.Get());
    if (!pDest || !pSource || pTree->Save(pDest, nCodePage, EXMLWriteMode_Normal) < 0) return;
    // The buffer keeps one position for writing and reading: the body is read from its start.
    if (ISeekableStream* pSeek = QueryAs<ISeekableStream>(pBuffer.Get())) (void)pSeek->Seek(0);
    TRef<IHttpResponse> pResponse;
    pParams->GetResponse(pResponse.Receive());
    if (pResponse) {
        CWideStringRef sType(u"text/xml");
        (void)pResponse->SetContentType(sType.Get());
    }
    pSource->AddRef();
    *ppBody = pSource;
}
