// ForwardCheckStore.h: the store of the forwards' check results (CForwardCheckStore), kept in a node
// of the settings store.
#pragma once
#include "kernel/ObjectBase.h"

class IOrlimXMLTag;
class IXMLSettingsNode;

// Keeps the last check result of each checked target across restarts. The results are the
// "checkitem" children of one element, the data element of a settings node:
//   <data><checkitem host="10.0.0.2" port="80" res="false"/>...</data>
// A forward reads its item when it reads its settings and writes "res" when its check result
// changes (CForwardPort).
//
// The element takes no lock of its own, so the store hands it out to one thread at a time: Take
// holds the store's lock until the matching GiveBack (use CCheckStoreAccess). The store's lock is
// the innermost of the forwarding locks: nothing that holds it takes a forwarder's or a forward's.
class CForwardCheckStore final : public TObject<IObject> {
public:
    /// A store over pNode (a reference is kept); null for a null node or when memory ran out. The
    /// store flushes only pNode: a node just created is found again after a restart once its
    /// parent has been flushed.
    static TRef<CForwardCheckStore> Create(IXMLSettingsNode* pNode);

    /// Slot 1: 1 gives the store; null otherwise.
    IObject* QueryInterface(InterfaceId nId) override;

    /// Enters the store's lock and gives the element holding the "checkitem" children (an empty
    /// element named "data" when the node has none yet, or null when none can be made). The lock is
    /// held until GiveBack, which must follow on the same thread.
    TRef<IOrlimXMLTag> Take();
    /// Takes the element back and leaves the lock. With bSave the element becomes the node's data
    /// element again and the node is flushed, so the change reaches the settings files.
    void GiveBack(IOrlimXMLTag* pElement, bool bSave);

private:
    explicit CForwardCheckStore(IXMLSettingsNode* pNode) noexcept;
    ~CForwardCheckStore() override;

    CCriticalSection m_cs;
    TRef<IXMLSettingsNode> m_pNode;
    TRef<IOrlimXMLTag> m_pElement;  // the element given out; m_cs
};

// Takes a store's element for a scope and gives it back at its end (saved when Save was called).
// Nothing happens for a null store.
class CCheckStoreAccess {
public:
    explicit CCheckStoreAccess(CForwardCheckStore* pStore);
    ~CCheckStoreAccess();
    CCheckStoreAccess(const CCheckStoreAccess&) = delete;
    CCheckStoreAccess& operator=(const CCheckStoreAccess&) = delete;

    /// The element (borrowed), or null without a store.
    IOrlimXMLTag* Element() const noexcept { return m_pElement.Get(); }
    /// The element is saved when it is given back.
    void Save() noexcept { m_bSave = true; }

private:
    TRef<CForwardCheckStore> m_pStore;
    TRef<IOrlimXMLTag> m_pElement;
    bool m_bSave = false;
};
