// XmlStrictCheck.cpp: reads file paths, one a line, on standard input and prints for each "taken"
// or "refused" (and the reason) as the agent's strict parse of a program or command document
// judges it. Used by bench/xml_conformance.py against a conformance suite; run by hand only.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "core/CoreRegistration.h"
#include "core/IOrlimXMLTag.h"
#include "core/IWideString.h"
#include "core/XMLDocumentBounds.h"
#include "core/XMLParser.h"
#include "kernel/ClassRegistry.h"
#include "kernel/KernelRegistration.h"
#include "kernel/OrlimServices.h"
#include "kernel/StringRef.h"

int main() {
    RegisterKernelClasses();
    RegisterCoreClasses();
    auto* pServices = new COrlimServices(nullptr);
    g_pServices = pServices;
    pServices->Init();
    std::string sPath;
    while (std::getline(std::cin, sPath)) {
        std::ifstream file(sPath, std::ios::binary);
        const std::string sBytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        TRef<IOrlimXMLTag> pTag;
        if (!CreateInstanceById(pTag)) return 2;
        // As the command page and the program page parse what they are sent.
        CXMLDocumentBoundsScope bounds(kXMLCommandDocumentBounds);
        CXMLStrictParseScope strict;
        CXMLParser* pParser = new CXMLParser();
        TRef<IWideString> pError;
        const int32_t nResult = pParser->ParseBytes(reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size()),
                                                    false, pTag.Get(), pError.Receive());
        delete pParser;
        std::string sWhy;
        if (pError) {
            for (int32_t i = 0; i < pError->m_nLength; ++i) {
                const char16_t c = pError->m_pChars[i];
                sWhy.push_back(c < 0x80 ? char(c) : '?');
            }
        }
        std::printf("%s\t%s\t%s\n", nResult < 0 ? "refused" : "taken", sPath.c_str(), sWhy.c_str());
        std::fflush(stdout);
    }
    return 0;
}
