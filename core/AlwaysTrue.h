// AlwaysTrue.h: the constant predicate that every library may call.
#pragma once

// True, always. Stands wherever a predicate or a has-a-value test must pass whatever it is given
// (function wrappers that always clone, filters that keep everything).
[[nodiscard]] bool AlwaysTrue() noexcept;
