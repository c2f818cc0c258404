// IMediaEvent.h: events (258), their parameter shapes, the event handler (259), the event poster (1178) and the media event factory (431).
#pragma once
#include "kernel/IObject.h"

class ISleepWaker;

// An immutable event: a type id, an optional source object and, by type, one parameter. Events
// are shared between threads without locks; nothing changes an event after construction. Each
// event class also answers its own type id as an interface id, with the slots below followed by
// the getters of its parameter shape (IMediaEventInt, IMediaEventBool, IMediaEventObject,
// IMediaEventObjectInt, IDelegateEvent), and answers IObject (1); nothing else.
class IMediaEvent : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MediaEvent;

    // Slot 2: the type id of the event's class (also the id of its own interface).
    virtual int32_t GetEventType() = 0;
    // Slot 3: the source object with one reference for the caller; null when there is none.
    virtual void GetSource(IObject** ppOut) = 0;
    // Slot 4: a new event of the same class and parameters whose source is pSource (borrowed; a
    // reference is added; null allowed). An object parameter is shared. This event is unchanged.
    // One reference for the caller; null when memory runs out.
    virtual void CloneWithSource(IMediaEvent** ppOut, IObject* pSource) = 0;

protected:
    IMediaEvent() = default;
    ~IMediaEvent() = default;
};

// Parameter shapes. None carries a fixed id: an event answers its own type id with its shape
// interface (types 432 to 1386, see the factory below), so QueryInterface(type) followed by a
// static_cast to the shape of that type is the way to reach a getter (QueryEventShape does it).

// Integer shape (types 443, 447, 454, 456).
class IMediaEventInt : public IMediaEvent {
public:
    // Slot 5: the integer parameter.
    virtual int32_t GetIntParameter() = 0;

protected:
    ~IMediaEventInt() = default;
};

// Bool shape (types 434, 500, 501).
class IMediaEventBool : public IMediaEvent {
public:
    // Slot 5: the bool parameter.
    virtual bool GetBoolParameter() = 0;

protected:
    ~IMediaEventBool() = default;
};

// Object shape (types 435, 439, 440, 442, 450, 451, 452, 498, 1146, 1181).
class IMediaEventObject : public IMediaEvent {
public:
    // Slot 5: the object parameter with one reference for the caller; null when none was given.
    virtual void GetObjectParameter(IObject** ppOut) = 0;

protected:
    ~IMediaEventObject() = default;
};

// Object-and-integer shape (types 436, 455).
class IMediaEventObjectInt : public IMediaEvent {
public:
    // Slot 5: the integer parameter.
    virtual int32_t GetIntParameter() = 0;
    // Slot 6: the object parameter with one reference for the caller; null when none was given.
    virtual void GetObjectParameter(IObject** ppOut) = 0;

protected:
    ~IMediaEventObjectInt() = default;
};

// The event that carries one work item of the asynchronous executor (1386).
class IDelegateEvent : public IMediaEvent {
public:
    static constexpr InterfaceId kIid = IID_DelegateEvent;
    // Slot 5: the queue item with one reference for the caller; null when none was given.
    virtual void GetQueueItem(IObject** ppOut) = 0;

protected:
    ~IDelegateEvent() = default;
};

// The shape interface S of pEvent when pEvent answers nType; null otherwise (or for a null event).
// S must be the shape of nType (see the factory's table). Borrowed result.
template <class S>
S* QueryEventShape(IMediaEvent* pEvent, InterfaceId nType) noexcept {
    IObject* p = pEvent ? pEvent->QueryInterface(nType) : nullptr;
    return p ? static_cast<S*>(static_cast<IMediaEvent*>(p)) : nullptr;
}

// Something that takes events (259). Slot 2 is the one operation shared by handlers, posters,
// queues and managers: handing an event over. A queue or a manager stands wherever a handler is
// expected.
class IEventHandler : public IObject {
public:
    static constexpr InterfaceId kIid = IID_EventHandler;

    // Slot 2: takes over pEvent (the reference travels with the argument and is released by the
    // callee). A handler's own result; XRES_OK for queues and managers (posting never fails on a
    // full queue); 1 from an event checker that drops the event.
    [[nodiscard]] virtual int32_t OnEvent(TRef<IMediaEvent> pEvent) = 0;

protected:
    IEventHandler() = default;
    ~IEventHandler() = default;
};

// Something events can be posted to, at once or after a delay (1178).
class IEventPoster : public IEventHandler {
public:
    static constexpr InterfaceId kIid = IID_EventPoster;

    // Slot 2 (IEventHandler::OnEvent) is PostEvent: takes over pEvent and queues it for dispatch
    // as soon as possible. XRES_OK.
    int32_t PostEvent(TRef<IMediaEvent> pEvent) { return OnEvent(static_cast<TRef<IMediaEvent>&&>(pEvent)); }
    // Slot 3: queues pEvent (borrowed; the queue adds its own reference) to become due nDelayMs
    // milliseconds from now. *ppOut receives a waker (one reference) whose Wake makes the event
    // due at once; null when memory ran out, and then nothing was queued.
    virtual void PostDelayedEvent(ISleepWaker** ppOut, IMediaEvent* pEvent, int32_t nDelayMs) = 0;

protected:
    ~IEventPoster() = default;
};

// The media event factory (431): one shared instance of each of the 15 parameterless event types,
// and new events of the parameterised types on request. A shared class (one instance per kernel);
// its slots take no lock. Every out result carries one reference for the caller. A Get slot
// returns the shared event (null only when it could not be built with the factory); a New slot
// returns a new event with a null source, or null when memory runs out. Object arguments are
// borrowed (the event adds its own reference; null is stored as null).
class IMediaEventFactory : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MediaEventFactory;

    virtual void GetSharedEvent432(IMediaEvent** ppOut) = 0;                            // slot 2
    virtual void GetSharedEvent433(IMediaEvent** ppOut) = 0;                            // slot 3
    virtual void GetSharedEvent437(IMediaEvent** ppOut) = 0;                            // slot 4
    virtual void GetSharedEvent438(IMediaEvent** ppOut) = 0;                            // slot 5
    virtual void GetSharedEvent441(IMediaEvent** ppOut) = 0;                            // slot 6
    virtual void GetSharedEvent1162(IMediaEvent** ppOut) = 0;                           // slot 7
    virtual void GetSharedEvent444(IMediaEvent** ppOut) = 0;                            // slot 8
    virtual void GetSharedEvent1179(IMediaEvent** ppOut) = 0;                           // slot 9
    virtual void GetSharedEvent1174(IMediaEvent** ppOut) = 0;                           // slot 10
    virtual void GetSharedEvent446(IMediaEvent** ppOut) = 0;                            // slot 11
    virtual void GetSharedEvent445(IMediaEvent** ppOut) = 0;                            // slot 12
    virtual void NewEvent447(IMediaEvent** ppOut, int32_t nValue) = 0;                  // slot 13
    virtual void GetSharedEvent448(IMediaEvent** ppOut) = 0;                            // slot 14
    virtual void GetSharedEvent449(IMediaEvent** ppOut) = 0;                            // slot 15
    virtual void GetSharedEvent453(IMediaEvent** ppOut) = 0;                            // slot 16
    virtual void NewEvent451(IMediaEvent** ppOut, IObject* pObject) = 0;                // slot 17
    virtual void NewEvent1146(IMediaEvent** ppOut, IObject* pObject) = 0;               // slot 18
    virtual void NewEvent452(IMediaEvent** ppOut, IObject* pObject) = 0;                // slot 19
    virtual void NewEvent498(IMediaEvent** ppOut, IObject* pObject) = 0;                // slot 20
    virtual void NewEvent450(IMediaEvent** ppOut, IObject* pObject) = 0;                // slot 21
    virtual void NewEvent439(IMediaEvent** ppOut, IObject* pObject) = 0;                // slot 22
    virtual void NewEvent440(IMediaEvent** ppOut, IObject* pObject) = 0;                // slot 23
    virtual void NewEvent442(IMediaEvent** ppOut, IObject* pObject) = 0;                // slot 24
    virtual void NewEvent443(IMediaEvent** ppOut, int32_t nValue) = 0;                  // slot 25
    virtual void NewEvent456(IMediaEvent** ppOut, int32_t nValue) = 0;                  // slot 26
    virtual void NewEvent434(IMediaEvent** ppOut, bool bValue) = 0;                     // slot 27
    virtual void NewEvent500(IMediaEvent** ppOut, bool bValue) = 0;                     // slot 28
    virtual void NewEvent501(IMediaEvent** ppOut, bool bValue) = 0;                     // slot 29
    virtual void NewEvent435(IMediaEvent** ppOut, IObject* pObject) = 0;                // slot 30
    virtual void NewEvent436(IMediaEvent** ppOut, int32_t nValue, IObject* pObject) = 0; // slot 31
    virtual void NewEvent454(IMediaEvent** ppOut, int32_t nValue) = 0;                  // slot 32
    virtual void NewEvent455(IMediaEvent** ppOut, int32_t nValue, IObject* pObject) = 0; // slot 33
    virtual void GetSharedEvent551(IMediaEvent** ppOut) = 0;                            // slot 34
    virtual void NewEvent1181(IMediaEvent** ppOut, IObject* pObject) = 0;               // slot 35
    // Slot 36: a new event of type 1386 (IDelegateEvent) carrying pQueueItem, the executor's
    // queue item (borrowed; the event adds its own reference).
    virtual void NewDelegateEvent(IMediaEvent** ppOut, IObject* pQueueItem) = 0;

protected:
    IMediaEventFactory() = default;
    ~IMediaEventFactory() = default;
};
