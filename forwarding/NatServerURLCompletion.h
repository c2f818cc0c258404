// NatServerURLCompletion.h: CNatServerURLCompletion, the completion of a NAT server request that
// runs a callable with the answer's session id, device UID and URL.
#pragma once
#include <functional>

#include "core/IWideString.h"
#include "forwarding/INatServerURLCompletion.h"
#include "kernel/ObjectBase.h"

// Built directly (no class information). SetNatServerAnswer stores the three answers (each may be
// null) and Invoke runs the callable with them. No lock: the balancer client sets and invokes it
// on one thread, once per answer.
class CNatServerURLCompletion final : public TObject<INatServerURLCompletion> {
public:
    using TBody = std::function<void(IWideString* pSessionId, IWideString* pDeviceUid, IWideString* pURL)>;

    // A new completion around fn, named szName (a static text) for statistics; null without memory.
    static TRef<INatServerURLCompletion> Make(const char* szName, TBody fn) noexcept;

    IObject* QueryInterface(InterfaceId nId) override;
    int32_t Invoke() override;
    void Clone(IDelegate** ppOut) override;
    int32_t SetNatServerAnswer(IWideString* pSessionId, IWideString* pDeviceUid, IWideString* pURL) override;

    const char* m_szName = nullptr;

private:
    TBody m_fnBody;
    TRef<IWideString> m_pSessionId, m_pDeviceUid, m_pURL;
};
