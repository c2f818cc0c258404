// ISampleByteCounter.h: the bytes a writer has taken as samples (1321).
#pragma once
#include "kernel/IObject.h"

class ISampleByteCounter : public IObject {
public:
    static constexpr InterfaceId kIid = IID_SampleByteCounter;

    // Slot 2: the bytes taken by WriteSample since the object was made.
    virtual int64_t GetSampleBytes() = 0;
};
