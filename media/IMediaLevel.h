// IMediaLevel.h: a level the filter shell's level helpers read and set.
#pragma once
#include <cstdint>

// A volume-like level in fixed point (the shell's level bits say where 1.0 lies). A role of the
// caller's object, reached by typed pointer only: no id and no count.
class IMediaLevel {
public:
    virtual int64_t GetLevel() = 0;
    virtual void SetLevel(int64_t nLevel) = 0;

protected:
    ~IMediaLevel() = default;
};
