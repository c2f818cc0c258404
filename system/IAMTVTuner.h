// IAMTVTuner.h: the TV tuner control of a tuner filter.
#pragma once
#include "system/GraphTypes.h"

// Tuner modes and input types.
enum : int32_t { AMTUNER_MODE_TV = 1, TunerInputCable = 0, TunerInputAntenna = 1 };

// Puts a TV tuner into a mode and onto a channel.
class IAMTVTuner : public IObject {
public:
    static constexpr InterfaceId kIid = IID_GraphTVTuner;
    // Slot 2: the tuner mode (AMTUNER_MODE_TV). S_OK; E_INVALIDARG for a mode the tuner lacks.
    [[nodiscard]] virtual int32_t PutMode(int32_t nMode) = 0;
    // Slot 3: the signal type of input nIndex (TunerInputCable, TunerInputAntenna). S_OK;
    // E_INVALIDARG.
    [[nodiscard]] virtual int32_t PutInputType(int32_t nIndex, int32_t nType) = 0;
    // Slot 4: the country whose channel plan applies. S_OK.
    [[nodiscard]] virtual int32_t PutCountryCode(int32_t nCountry) = 0;
    // Slot 5: a channel of the country's plan with its video and audio subchannels. S_OK;
    // E_NOTIMPL for a tuner without channel plans.
    [[nodiscard]] virtual int32_t PutChannel(int32_t nChannel, int32_t nVideoSub, int32_t nAudioSub) = 0;
};
