// CoreRegistration.cpp: the core library's class bindings.
#include "core/CoreRegistration.h"
#include "core/CodePageInfo.h"
#include "core/DataBuffer.h"
#include "core/DataComparator.h"
#include "core/SimpleBank.h"
#include "core/SmartArray.h"
#include "core/HashBank.h"
#include "core/InetURL.h"
#include "core/SmartBank.h"
#include "core/SmartCache.h"
#include "core/SmartHash.h"
#include "core/SmartHeap.h"
#include "core/SmartList.h"
#include "core/SmartPool.h"
#include "core/SmartSortedList.h"
#include "core/StringComparators.h"
#include "core/StringConstructor.h"
#include "core/LimitQueue.h"
#include "core/StreamAdapters.h"
#include "core/TextStreams.h"
#include "core/ToStringConverter.h"
#include "core/XMLTag.h"
#include "core/XMLWriter.h"

void RegisterCoreClasses() noexcept {
    // One call per component family, in the order of their headers.
    RegisterSmartArrayClasses();
    RegisterSmartListClasses();
    RegisterSmartHeapClasses();
    RegisterSimpleBankClasses();
    RegisterSmartCacheClasses();
    RegisterSmartSortedListClasses();
    RegisterSmartBankClasses();
    RegisterStringConstructorClasses();
    RegisterStringComparatorClasses();
    RegisterHashBankClasses();
    RegisterCodePageInfoClasses();
    RegisterSmartHashClasses();
    RegisterSmartPoolClasses();
    RegisterDataBufferClasses();
    RegisterDataComparatorClasses();
    RegisterXMLTagClasses();
    RegisterXMLWriterClasses();
    RegisterInetURLClasses();
    RegisterToStringConverterClasses();
    RegisterStreamAdapterClasses();
    RegisterLimitQueueClass();
    RegisterTextStreamClasses();
}
