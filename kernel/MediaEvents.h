// MediaEvents.h: the event classes (one implementation per parameter shape) and CMediaEventFactory (431).
#pragma once
#include "kernel/IClassInfo.h"
#include "kernel/IMediaEvent.h"
#include "kernel/ObjectBase.h"

// The parameter shape of an event type.
enum EMediaEventShape : int32_t {
    EMediaEventShape_Unknown = -1,  // not an event type of the factory
    EMediaEventShape_None = 0,
    EMediaEventShape_Int = 1,
    EMediaEventShape_Bool = 2,
    EMediaEventShape_Object = 3,
    EMediaEventShape_ObjectInt = 4,
    EMediaEventShape_QueueItem = 5,  // the object shape of type 1386, whose getter is GetQueueItem
};

// The shape of nType, EMediaEventShape_Unknown for an id that is no event type.
EMediaEventShape MediaEventShapeOf(InterfaceId nType) noexcept;

// The part every event class shares: the type id and the source. IShape is the event's shape
// interface; the event answers its type id, 258 and 1 with it, and nothing else. Events never
// change after construction and take no lock: only their counts change, atomically. Built
// directly (never through the class factory), by the factory and by CloneWithSource.
template <class IShape>
class TMediaEvent : public TObject<IShape> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == m_nType || nId == IID_MediaEvent || nId == IID_Object)
            return static_cast<IObject*>(static_cast<IShape*>(this));
        return nullptr;
    }
    int32_t GetEventType() override { return int32_t(m_nType); }
    void GetSource(IObject** ppOut) override {
        if (!ppOut) return;
        TRef<IObject> p = m_pSource;
        *ppOut = p.Detach();
    }

protected:
    TMediaEvent(InterfaceId nType, IObject* pSource) noexcept : m_nType(nType), m_pSource(pSource) {}
    ~TMediaEvent() override = default;

    const InterfaceId m_nType;
    const TRef<IObject> m_pSource;  // null when the factory made the event
};

// Events without a parameter (the 15 shared types).
class CMediaEventNone final : public TMediaEvent<IMediaEvent> {
public:
    CMediaEventNone(InterfaceId nType, IObject* pSource) noexcept : TMediaEvent(nType, pSource) {}
    void CloneWithSource(IMediaEvent** ppOut, IObject* pSource) override;
};

// Events with an integer parameter.
class CMediaEventInt final : public TMediaEvent<IMediaEventInt> {
public:
    CMediaEventInt(InterfaceId nType, IObject* pSource, int32_t nValue) noexcept
        : TMediaEvent(nType, pSource), m_nValue(nValue) {}
    void CloneWithSource(IMediaEvent** ppOut, IObject* pSource) override;
    int32_t GetIntParameter() override { return m_nValue; }

private:
    const int32_t m_nValue;
};

// Events with a bool parameter.
class CMediaEventBool final : public TMediaEvent<IMediaEventBool> {
public:
    CMediaEventBool(InterfaceId nType, IObject* pSource, bool bValue) noexcept
        : TMediaEvent(nType, pSource), m_bValue(bValue) {}
    void CloneWithSource(IMediaEvent** ppOut, IObject* pSource) override;
    bool GetBoolParameter() override { return m_bValue; }

private:
    const bool m_bValue;
};

// Events with an object parameter (counted; may be null).
class CMediaEventObject final : public TMediaEvent<IMediaEventObject> {
public:
    CMediaEventObject(InterfaceId nType, IObject* pSource, IObject* pObject) noexcept
        : TMediaEvent(nType, pSource), m_pObject(pObject) {}
    ~CMediaEventObject() override;
    void CloneWithSource(IMediaEvent** ppOut, IObject* pSource) override;
    void GetObjectParameter(IObject** ppOut) override;

private:
    TRef<IObject> m_pObject;
};

// Events with an object (counted; may be null) and an integer parameter.
class CMediaEventObjectInt final : public TMediaEvent<IMediaEventObjectInt> {
public:
    CMediaEventObjectInt(InterfaceId nType, IObject* pSource, IObject* pObject, int32_t nValue) noexcept
        : TMediaEvent(nType, pSource), m_pObject(pObject), m_nValue(nValue) {}
    ~CMediaEventObjectInt() override;
    void CloneWithSource(IMediaEvent** ppOut, IObject* pSource) override;
    int32_t GetIntParameter() override { return m_nValue; }
    void GetObjectParameter(IObject** ppOut) override;

private:
    TRef<IObject> m_pObject;
    const int32_t m_nValue;
};

// The event of type 1386 that carries one queue item of the asynchronous executor.
class CDelegateEvent final : public TMediaEvent<IDelegateEvent> {
public:
    CDelegateEvent(IObject* pSource, IObject* pQueueItem) noexcept
        : TMediaEvent(IID_DelegateEvent, pSource), m_pQueueItem(pQueueItem) {}
    ~CDelegateEvent() override;
    void CloneWithSource(IMediaEvent** ppOut, IObject* pSource) override;
    void GetQueueItem(IObject** ppOut) override;

private:
    TRef<IObject> m_pQueueItem;
};

// The media event factory: a shared class (share mode 1), so the caching factory hands the same
// instance to every requester. Its 15 shared events are built in the constructor (an event that
// cannot be built stays null for the factory's lifetime) and only read afterwards, so no slot
// takes a lock. Answers 431 and 1 with its principal interface, 19 and 21 with the class
// information.
class CMediaEventFactory final
    : public TLockableObject<IMediaEventFactory, TClassInfo<IID_MediaEventFactory, 0, 496>> {
public:
    CMediaEventFactory() noexcept;
    ~CMediaEventFactory() override = default;

    IObject* QueryInterface(InterfaceId nId) override;

    void GetSharedEvent432(IMediaEvent** ppOut) override { Share(ppOut, 0); }
    void GetSharedEvent433(IMediaEvent** ppOut) override { Share(ppOut, 1); }
    void GetSharedEvent437(IMediaEvent** ppOut) override { Share(ppOut, 2); }
    void GetSharedEvent438(IMediaEvent** ppOut) override { Share(ppOut, 3); }
    void GetSharedEvent441(IMediaEvent** ppOut) override { Share(ppOut, 4); }
    void GetSharedEvent1162(IMediaEvent** ppOut) override { Share(ppOut, 5); }
    void GetSharedEvent444(IMediaEvent** ppOut) override { Share(ppOut, 6); }
    void GetSharedEvent1179(IMediaEvent** ppOut) override { Share(ppOut, 7); }
    void GetSharedEvent1174(IMediaEvent** ppOut) override { Share(ppOut, 8); }
    void GetSharedEvent446(IMediaEvent** ppOut) override { Share(ppOut, 9); }
    void GetSharedEvent445(IMediaEvent** ppOut) override { Share(ppOut, 10); }
    void NewEvent447(IMediaEvent** ppOut, int32_t nValue) override { NewInt(ppOut, 447, nValue); }
    void GetSharedEvent448(IMediaEvent** ppOut) override { Share(ppOut, 11); }
    void GetSharedEvent449(IMediaEvent** ppOut) override { Share(ppOut, 12); }
    void GetSharedEvent453(IMediaEvent** ppOut) override { Share(ppOut, 13); }
    void NewEvent451(IMediaEvent** ppOut, IObject* pObject) override { NewObject(ppOut, 451, pObject); }
    void NewEvent1146(IMediaEvent** ppOut, IObject* pObject) override { NewObject(ppOut, 1146, pObject); }
    void NewEvent452(IMediaEvent** ppOut, IObject* pObject) override { NewObject(ppOut, 452, pObject); }
    void NewEvent498(IMediaEvent** ppOut, IObject* pObject) override { NewObject(ppOut, 498, pObject); }
    void NewEvent450(IMediaEvent** ppOut, IObject* pObject) override { NewObject(ppOut, 450, pObject); }
    void NewEvent439(IMediaEvent** ppOut, IObject* pObject) override { NewObject(ppOut, 439, pObject); }
    void NewEvent440(IMediaEvent** ppOut, IObject* pObject) override { NewObject(ppOut, 440, pObject); }
    void NewEvent442(IMediaEvent** ppOut, IObject* pObject) override { NewObject(ppOut, 442, pObject); }
    void NewEvent443(IMediaEvent** ppOut, int32_t nValue) override { NewInt(ppOut, 443, nValue); }
    void NewEvent456(IMediaEvent** ppOut, int32_t nValue) override { NewInt(ppOut, 456, nValue); }
    void NewEvent434(IMediaEvent** ppOut, bool bValue) override { NewBool(ppOut, 434, bValue); }
    void NewEvent500(IMediaEvent** ppOut, bool bValue) override { NewBool(ppOut, 500, bValue); }
    void NewEvent501(IMediaEvent** ppOut, bool bValue) override { NewBool(ppOut, 501, bValue); }
    void NewEvent435(IMediaEvent** ppOut, IObject* pObject) override { NewObject(ppOut, 435, pObject); }
    void NewEvent436(IMediaEvent** ppOut, int32_t nValue, IObject* pObject) override {
        NewObjectInt(ppOut, 436, nValue, pObject);
    }
    void NewEvent454(IMediaEvent** ppOut, int32_t nValue) override { NewInt(ppOut, 454, nValue); }
    void NewEvent455(IMediaEvent** ppOut, int32_t nValue, IObject* pObject) override {
        NewObjectInt(ppOut, 455, nValue, pObject);
    }
    void GetSharedEvent551(IMediaEvent** ppOut) override { Share(ppOut, 14); }
    void NewEvent1181(IMediaEvent** ppOut, IObject* pObject) override { NewObject(ppOut, 1181, pObject); }
    void NewDelegateEvent(IMediaEvent** ppOut, IObject* pQueueItem) override;

    // The parameterless types in the order of the shared events (the order of their slots).
    static constexpr InterfaceId kSharedTypes[15] = {432, 433, 437,  438,  441, 1162, 444, 1179,
                                                     1174, 446, 445, 448, 449, 453, 551};

private:
    void Share(IMediaEvent** ppOut, int32_t nIndex) noexcept;
    static void NewInt(IMediaEvent** ppOut, InterfaceId nType, int32_t nValue) noexcept;
    static void NewBool(IMediaEvent** ppOut, InterfaceId nType, bool bValue) noexcept;
    static void NewObject(IMediaEvent** ppOut, InterfaceId nType, IObject* pObject) noexcept;
    static void NewObjectInt(IMediaEvent** ppOut, InterfaceId nType, int32_t nValue, IObject* pObject) noexcept;

    TRef<IMediaEvent> m_rgShared[15];  // one per kSharedTypes entry; null when it could not be built
};

// Binds the constructor of 431.
void RegisterMediaEventClasses() noexcept;
