// ForwardCheckStore.cpp: the check-result store over a settings node.
#include "forwarding/ForwardCheckStore.h"

#include <new>

#include "core/IOrlimXMLTag.h"
#include "files/IXMLSettingsNode.h"
#include "kernel/AsynchronizerPage.h"

TRef<CForwardCheckStore> CForwardCheckStore::Create(IXMLSettingsNode* pNode) {
    if (!pNode) return nullptr;
    return TRef<CForwardCheckStore>(new (std::nothrow) CForwardCheckStore(pNode));
}

CForwardCheckStore::CForwardCheckStore(IXMLSettingsNode* pNode) noexcept : m_pNode(pNode) {}

CForwardCheckStore::~CForwardCheckStore() = default;

IObject* CForwardCheckStore::QueryInterface(InterfaceId nId) {
    return nId == IID_Object ? Iface<IObject>() : nullptr;
}

TRef<IOrlimXMLTag> CForwardCheckStore::Take() {
    m_cs.Enter();
    if (!m_pElement) {
        m_pNode->GetDataElement(m_pElement.Receive());
        // A node without data (a new store, or one whose data did not parse) starts empty; the
        // element reaches the node at the first save.
        if (!m_pElement) m_pElement = NewPageElement(u"data");
    }
    return m_pElement;
}

void CForwardCheckStore::GiveBack(IOrlimXMLTag* pElement, bool bSave) {
    if (bSave && pElement) {
        (void)m_pNode->SetDataElement(pElement);
        (void)m_pNode->Flush();
    }
    m_cs.Leave();
}

CCheckStoreAccess::CCheckStoreAccess(CForwardCheckStore* pStore) : m_pStore(pStore) {
    if (m_pStore) m_pElement = m_pStore->Take();
}

CCheckStoreAccess::~CCheckStoreAccess() {
    if (m_pStore) m_pStore->GiveBack(m_pElement.Get(), m_bSave);
}
