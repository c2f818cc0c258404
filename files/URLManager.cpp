// URLManager.cpp: the URL manager's parser search and forwarding, and the extension parser.
#include "files/URLManager.h"

#include "core/IOrlimSmartArray.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IClassFactory.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"

IObject* CURLManager::QueryInterface(InterfaceId nId) {
    if (nId == IID_URLManager || nId == IID_InetURL || nId == IID_Object) return Iface<IURLManager>();
    return ClassInfoFor(nId);
}

char16_t CURLManager::GetSeparator() {
    CAutoLock lock(ObjectLock());
    return m_pParser ? m_pParser->GetSeparator() : char16_t(0);
}

int32_t CURLManager::Parse(IWideString* pText) {
    if (!pText || pText->m_nLength == 0) return XRES_FAIL;
    IClassFactory* pFactory = QueryAs<IClassFactory>(g_pServices);
    const int32_t nKinds = pFactory ? pFactory->GetKindCount(IID_InetURL) : 0;
    TRef<IInetURL> pOld;
    CAutoLock lock(ObjectLock());
    pOld = std::move(m_pParser);  // dropped first: a failed search leaves no stale parser
    int32_t nResult = XRES_FAIL;
    for (Kind nKind = 0; nKind < nKinds; ++nKind) {
        TRef<IInetURL> pParser;
        if (!CreateInstanceById(pParser, nKind)) {
            nResult = XRES_BADURL;  // a kind without a class refuses every text
            continue;
        }
        nResult = pParser->Parse(pText);
        if (nResult >= 0) {
            m_pParser = std::move(pParser);
            break;
        }
        if (nResult != XRES_BADURL) break;
    }
    return nResult;
}

void CURLManager::ToText(IWideString** ppOut) {
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (m_pParser) m_pParser->ToText(ppOut);
}

void CURLManager::GetScheme(IWideString** ppOut) {
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (m_pParser) m_pParser->GetScheme(ppOut);
}

void CURLManager::GetFileName(IWideString** ppOut) {
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (m_pParser) m_pParser->GetFileName(ppOut);
}

void CURLManager::GetPathText(IWideString** ppOut) {
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (m_pParser) m_pParser->GetPathText(ppOut);
}

void CURLManager::GetPathSegments(IOrlimSmartArray** ppOut) {
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (m_pParser) m_pParser->GetPathSegments(ppOut);
}

bool CURLManager::IsFolder() {
    CAutoLock lock(ObjectLock());
    return m_pParser ? m_pParser->IsFolder() : false;
}

int32_t CURLManager::AppendPath(IWideString* pText) {
    CAutoLock lock(ObjectLock());
    return m_pParser ? m_pParser->AppendPath(pText) : XRES_FAIL;
}

int32_t CURLManager::AppendFileName(IWideString* pText) {
    CAutoLock lock(ObjectLock());
    return m_pParser ? m_pParser->AppendFileName(pText) : XRES_FAIL;
}

int32_t CURLManager::RemoveFileName() {
    CAutoLock lock(ObjectLock());
    return m_pParser ? m_pParser->RemoveFileName() : XRES_FAIL;
}

int32_t CURLManager::RemoveLastFolder() {
    CAutoLock lock(ObjectLock());
    return m_pParser ? m_pParser->RemoveLastFolder() : XRES_FAIL;
}

void CURLManager::GetParser(IInetURL** ppOut) {
    CAutoLock lock(ObjectLock());
    *ppOut = TRef<IInetURL>(m_pParser).Detach();
}

void CURLManager::GetFolderName(IWideString** ppOut) {
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (!m_pParser) return;
    TRef<IOrlimSmartArray> pSegments;
    m_pParser->GetPathSegments(pSegments.Receive());
    if (!pSegments) return;
    const int32_t n = pSegments->Count();
    const int32_t nIndex = m_pParser->IsFolder() ? n - 1 : n - 2;
    if (nIndex < 0) return;
    IObject* p = nullptr;
    pSegments->GetAt(&p, nIndex);
    TRef<IObject> pItem = TRef<IObject>::Adopt(p);
    *ppOut = TRef<IWideString>(QueryAs<IWideString>(pItem.Get())).Detach();
}

void CURLManager::GetFolderText(IWideString** ppOut) {
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (!m_pParser || m_pParser->IsFolder()) return;
    CWideStringRef sPath;
    m_pParser->GetPathText(sPath.Receive());
    const int32_t nCut = FindLastCharInWideString(sPath.Chars(), sPath.Length(), m_pParser->GetSeparator(), -1);
    if (nCut < 0) return;
    CWideStringRef sFolder;
    sFolder.Assign(sPath.Chars(), nCut + 1);
    *ppOut = sFolder.Detach();
}

// ---------------------------------------------------------------------------------------------
// CExtensionParser
// ---------------------------------------------------------------------------------------------

IObject* CExtensionParser::QueryInterface(InterfaceId nId) {
    if (nId == IID_ExtensionParser || nId == IID_Object) return Iface<IExtensionParser>();
    return ClassInfoFor(nId);
}

void CExtensionParser::GetExtension(IWideString** ppOut, IWideString* pName) {
    *ppOut = nullptr;
    if (!pName) return;
    const char16_t* p = pName->m_pChars;
    int32_t nEnd = pName->m_nLength;
    CWideStringRef s;
    for (int32_t i = pName->m_nLength - 1; i >= 0; --i) {
        if (p[i] == u'?') {
            nEnd = i;
        } else if (p[i] == u'.') {
            s.Assign(p + i + 1, nEnd - i - 1);
            *ppOut = s.Detach();
            return;
        }
    }
    s.Assign(u"", 0);
    *ppOut = s.Detach();
}

void CExtensionParser::StripExtension(IWideString** ppOut, IWideString* pName) {
    *ppOut = nullptr;
    if (!pName) return;
    const int32_t nDot = FindLastCharInWideString(pName->m_pChars, pName->m_nLength, u'.', -1);
    CWideStringRef s;
    s.Assign(pName->m_pChars, nDot < 0 ? pName->m_nLength : nDot);
    *ppOut = s.Detach();
}

void CExtensionParser::AddExtension(IWideString** ppOut, IWideString* pName, IWideString* pExtension) {
    *ppOut = nullptr;
    if (!pName || !pExtension) return;
    CWideStringRef sName(pName);
    CWideStringRef sDotted;
    sName.ConcatChar(sDotted, u'.');
    CWideStringRef sText;
    sDotted.ConcatObject(sText, pExtension);
    *ppOut = sText.Detach();
}

void RegisterURLManagerClasses() noexcept {
    BindRegisteredClass(IID_URLManager, 0, ConstructClass<CURLManager>);
    BindRegisteredClass(IID_ExtensionParser, 0, ConstructClass<CExtensionParser>);
}
