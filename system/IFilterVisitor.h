// IFilterVisitor.h: what a caller hands to a walk over the filters of a graph.
#pragma once
#include <cstdint>

class IBaseFilter;

// A plain caller object, borrowed for the walk. Results: negative stops the walk with that failure,
// 1 (S_FALSE) stops it as done, 0 goes on.
class IFilterVisitor {
public:
    virtual int32_t VisitFilter(IBaseFilter* pFilter) = 0;

protected:
    ~IFilterVisitor() = default;
};
