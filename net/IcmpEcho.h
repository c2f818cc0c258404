// IcmpEcho.h: CIcmpEcho ("IcmpEcho", 179), one ICMP echo exchange per call.
#pragma once
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"
#include "net/IIcmpEcho.h"

// Keeps nothing between calls (each opens its own ICMP socket), so any thread may call it. A new
// object per creation (19 only).
class CIcmpEcho final : public TObject<IIcmpEcho, TClassInfo<IID_IcmpEcho, 0, 400>> {
public:
    IObject* QueryInterface(InterfaceId nId) override;
    bool Ping(const char16_t* pHost, int32_t nTimeoutMs) override;
    int32_t Echo(IcmpEchoRecord* pRecord) override;
    int32_t Reserved() override { return 1; }
};
