// IPinVisitor.h: what a caller hands to a walk over the output pins downstream of a filter.
#pragma once
#include <cstdint>

class IPin;

// A plain caller object, borrowed for the walk. Results: negative stops the walk with that failure,
// 1 (S_FALSE) stops it as done, 0 goes on.
class IPinVisitor {
public:
    // Called with an output pin that has no filter downstream.
    virtual int32_t VisitUnconnectedPin(IPin* pPin) = 0;
    // Called with every output pin, before its downstream filter is walked.
    virtual int32_t VisitPin(IPin* pPin) = 0;

protected:
    ~IPinVisitor() = default;
};
