// TunerProperties.h: the records of the tuner property set (PROPSETID_TUNER).
#pragma once
#include <cstdint>

#include "kernel/Guid.h"

// Property ids of the tuner set.
enum : uint32_t { KSPROPERTY_TUNER_MODE_CAPS = 1, KSPROPERTY_TUNER_FREQUENCY = 4 };
// Property flags of the header.
enum : uint32_t { KSPROPERTY_TYPE_GET = 1, KSPROPERTY_TYPE_SET = 2 };
// Tuning strategies: the driver runs its own loop (4) or takes the frequency as given (1).
enum : uint32_t { KS_TUNER_STRATEGY_PLL = 1, KS_TUNER_STRATEGY_DRIVER_TUNES = 4 };
// Tuning flags of the frequency record.
enum : uint32_t { KS_TUNER_TUNING_EXACT = 1, KS_TUNER_TUNING_FINE = 2 };
// The TV mode.
enum : uint32_t { KSPROPERTY_TUNER_MODE_TV = 1 };

// The 24-byte header that opens every property record; the 32 bytes after it are the instance data.
struct KSPROPERTY {
    GUID Set;
    uint32_t Id;
    uint32_t Flags;
};

struct KSPROPERTY_TUNER_MODE_CAPS_S {
    KSPROPERTY Property;
    uint32_t Mode;
    uint32_t StandardsSupported;
    uint32_t MinFrequency;
    uint32_t MaxFrequency;
    uint32_t TuningGranularity;
    uint32_t NumberOfInputs;
    uint32_t SettlingTime;
    uint32_t Strategy;
};

struct KSPROPERTY_TUNER_FREQUENCY_S {
    KSPROPERTY Property;
    uint32_t Frequency;
    uint32_t LastFrequency;
    uint32_t TuningFlags;
    uint32_t VideoSubChannel;
    uint32_t AudioSubChannel;
    uint32_t Channel;
    uint32_t Country;
    uint32_t Reserved;
};

static_assert(sizeof(KSPROPERTY) == 24);
static_assert(sizeof(KSPROPERTY_TUNER_MODE_CAPS_S) == 56);
static_assert(sizeof(KSPROPERTY_TUNER_FREQUENCY_S) == 56);
inline constexpr uint32_t kTunerInstanceBytes = 32;  // the record after its header
