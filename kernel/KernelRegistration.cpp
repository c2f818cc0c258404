// KernelRegistration.cpp: the kernel library's class bindings.
#include "kernel/KernelRegistration.h"

#include "kernel/Asynchronizer.h"
#include "kernel/BoxedValues.h"
#include "kernel/CachingClassFactory.h"
#include "kernel/DelayedReleaseQueue.h"
#include "kernel/EventManager.h"
#include "kernel/MediaEvents.h"
#include "kernel/ParallelFor.h"
#include "kernel/PointerComparators.h"
#include "kernel/Random.h"
#include "kernel/SimpleThread.h"
#include "kernel/SimpleThreadHost.h"
#include "kernel/SmartUpdater.h"
#include "kernel/StringConverter.h"
#include "kernel/StringNumber.h"
#include "kernel/ThreadPool.h"

void RegisterKernelClasses() noexcept {
    // The kernel library's registered classes are bound here as they are written.
    RegisterBoxedValueClasses();
    RegisterPointerComparatorClasses();
    RegisterSimpleThreadClasses();
    RegisterSimpleThreadHostClass();
    RegisterThreadPoolClasses();
    RegisterParallelForClasses();
    RegisterDelayedReleaseQueue();
    RegisterStringNumberClass();
    RegisterStringConverterClasses();
    RegisterMediaEventClasses();
    RegisterEventManagerClasses();
    RegisterRandomClasses();
    RegisterSmartUpdaterClasses();
    RegisterAsynchronizer();
    CCachingClassFactory::Register();
}
