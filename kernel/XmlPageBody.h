// XmlPageBody.h: the answer of a page provider whose page is an XML tree.
#pragma once
#include <cstdint>

class IHttpServerCallbackParams;
class IOrlimXMLTag;
class ISourceStream;

// Saves pTree in nCodePage into a new data buffer and hands it out in *ppBody, to be read from its
// start, with the answer's content type "text/xml". *ppBody stays null when the buffer cannot be
// made or the tree cannot be saved.
void AnswerXmlPage(IOrlimXMLTag* pTree, int32_t nCodePage, IHttpServerCallbackParams* pParams, ISourceStream** ppBody);
