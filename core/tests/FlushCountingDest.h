// FlushCountingDest.h: a test destination that can be flushed and counts its flushes.
#pragma once
#include "core/IStream.h"
#include "kernel/ObjectBase.h"
#include "platform/XResult.h"

// Takes every write; answers 71 always and 215 unless told not to, so tests can tell a
// destination that offers a flush from one that merely has a flush part.
class CFlushCountingDest final : public TObject<IFlushableDestStream, IFlushable> {
public:
    CFlushCountingDest(bool bAnswersFlushableDest, int32_t nFlushResult)
        : m_bAnswersFlushableDest(bAnswersFlushableDest), m_nFlushResult(nFlushResult) {}
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_DestStream || nId == IID_Object) return Iface<IFlushableDestStream>();
        if (nId == IID_FlushableDestStream && m_bAnswersFlushableDest) return Iface<IFlushableDestStream>();
        if (nId == IID_Flushable) return Iface<IFlushable>();
        return nullptr;
    }
    int32_t Write(const void*, int32_t) override { return XRES_OK; }
    int32_t Flush() override {
        ++m_nFlushes;
        return m_nFlushResult;
    }
    bool m_bAnswersFlushableDest;
    int32_t m_nFlushResult;
    int32_t m_nFlushes = 0;
};
