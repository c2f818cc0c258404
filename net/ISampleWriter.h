// ISampleWriter.h: writing whole samples (messages) to a stream (1217).
#pragma once
#include "kernel/IObject.h"

class ISampleWriter : public IObject {
public:
    static constexpr InterfaceId kIid = IID_SampleWriter;

    // Slot 2: takes nSize bytes as one sample; nFlag is the sender's marking (not used by socket
    // streams) and bLast ends a message. XRES_OK when taken (sent or queued); a failure otherwise.
    [[nodiscard]] virtual int32_t WriteSample(int32_t nFlag, const void* pData, int32_t nSize, bool bLast) = 0;
};
