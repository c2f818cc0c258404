// SmartInfo.h: a disk's identity strings and SMART attributes, copied by value between readers.
#pragma once
#include "core/IOrlimSmartArray.h"
#include "core/IWideString.h"
#include "kernel/IObject.h"

// The fields hold counted references; copies share them. m_pAttributes holds CSmartAttribute
// objects (ISmartAttribute) in the disk's table order, or is null when the attributes could not be
// read.
struct SmartInfo {
    TRef<IWideString> m_sModel;
    TRef<IWideString> m_sSerial;
    TRef<IWideString> m_sFirmware;
    TRef<IOrlimSmartArray> m_pAttributes;
};
