// CloseNotifier.h: CCloseNotifier (62, "CloseNotifier"), where a close request reaches the
// components that asked to hear of it.
#pragma once
#include <vector>

#include "files/ICloseNotifier.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

// One shared instance for the process (share mode 2). The object's lock guards the listener list
// only; listeners are called without it, so a listener may add or remove listeners while it runs.
// Listener pointers are not counted: a listener removes itself before it goes away.
class CCloseNotifier final : public TLockableObject<ICloseNotifier, TClassInfo<IID_CloseNotifier, 0, 641>> {
public:
    CCloseNotifier() noexcept = default;

    IObject* QueryInterface(InterfaceId nId) override;
    // XRES_OK; XRES_EXISTS for a listener already registered; XRES_INVALIDARG for null;
    // XRES_FAIL when memory runs out.
    int32_t AddListener(ICloseListener* pListener) override;
    int32_t RemoveListener(ICloseListener* pListener) override;
    int32_t NotifyClose() override;

private:
    std::vector<ICloseListener*> m_Listeners;  // in registration order; guarded by the object's lock
};

// Binds CCloseNotifier (62).
void RegisterCloseNotifierClass() noexcept;
