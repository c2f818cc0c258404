// AlwaysTrue.cpp: the constant predicate.
#include "core/AlwaysTrue.h"

bool AlwaysTrue() noexcept { return true; }
