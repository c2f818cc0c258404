// MediaEvents.cpp: the event classes, their clones, and the media event factory.
#include "kernel/MediaEvents.h"

#include "kernel/ClassRegistry.h"

namespace {

struct STypeShape {
    InterfaceId nType;
    EMediaEventShape eShape;
};

// Every event type with its parameter shape.
constexpr STypeShape kTypeShapes[] = {
    {432, EMediaEventShape_None},      {433, EMediaEventShape_None},      {434, EMediaEventShape_Bool},
    {435, EMediaEventShape_Object},    {436, EMediaEventShape_ObjectInt}, {437, EMediaEventShape_None},
    {438, EMediaEventShape_None},      {439, EMediaEventShape_Object},    {440, EMediaEventShape_Object},
    {441, EMediaEventShape_None},      {442, EMediaEventShape_Object},    {443, EMediaEventShape_Int},
    {444, EMediaEventShape_None},      {445, EMediaEventShape_None},      {446, EMediaEventShape_None},
    {447, EMediaEventShape_Int},       {448, EMediaEventShape_None},      {449, EMediaEventShape_None},
    {450, EMediaEventShape_Object},    {451, EMediaEventShape_Object},    {452, EMediaEventShape_Object},
    {453, EMediaEventShape_None},      {454, EMediaEventShape_Int},       {455, EMediaEventShape_ObjectInt},
    {456, EMediaEventShape_Int},       {498, EMediaEventShape_Object},    {500, EMediaEventShape_Bool},
    {501, EMediaEventShape_Bool},      {551, EMediaEventShape_None},      {1146, EMediaEventShape_Object},
    {1162, EMediaEventShape_None},     {1174, EMediaEventShape_None},     {1179, EMediaEventShape_None},
    {1181, EMediaEventShape_Object},   {1386, EMediaEventShape_QueueItem},
};
static_assert(sizeof(kTypeShapes) / sizeof(kTypeShapes[0]) == 35, "35 event types");

// Hands a new event (may be null when memory ran out) to *ppOut with one reference.
void HandOutNew(IMediaEvent** ppOut, IMediaEvent* pNew) noexcept {
    if (!ppOut) return;
    TRef<IMediaEvent> p(pNew);
    *ppOut = p.Detach();
}

// The held object with one reference for the caller.
void HandOutObject(IObject** ppOut, const TRef<IObject>& rObject) noexcept {
    if (!ppOut) return;
    TRef<IObject> p = rObject;
    *ppOut = p.Detach();
}

}  // namespace

EMediaEventShape MediaEventShapeOf(InterfaceId nType) noexcept {
    for (const STypeShape& entry : kTypeShapes) {
        if (entry.nType == nType) return entry.eShape;
    }
    return EMediaEventShape_Unknown;
}

// ---- the event classes: clones share the parameters, take the new source -----------------------

void CMediaEventNone::CloneWithSource(IMediaEvent** ppOut, IObject* pSource) {
    HandOutNew(ppOut, new (std::nothrow) CMediaEventNone(m_nType, pSource));
}

void CMediaEventInt::CloneWithSource(IMediaEvent** ppOut, IObject* pSource) {
    HandOutNew(ppOut, new (std::nothrow) CMediaEventInt(m_nType, pSource, m_nValue));
}

void CMediaEventBool::CloneWithSource(IMediaEvent** ppOut, IObject* pSource) {
    HandOutNew(ppOut, new (std::nothrow) CMediaEventBool(m_nType, pSource, m_bValue));
}

// The parameter goes before the source (the source member is released by the base afterwards).
CMediaEventObject::~CMediaEventObject() { m_pObject.Reset(); }

void CMediaEventObject::CloneWithSource(IMediaEvent** ppOut, IObject* pSource) {
    HandOutNew(ppOut, new (std::nothrow) CMediaEventObject(m_nType, pSource, m_pObject.Get()));
}

void CMediaEventObject::GetObjectParameter(IObject** ppOut) { HandOutObject(ppOut, m_pObject); }

CMediaEventObjectInt::~CMediaEventObjectInt() { m_pObject.Reset(); }

void CMediaEventObjectInt::CloneWithSource(IMediaEvent** ppOut, IObject* pSource) {
    HandOutNew(ppOut, new (std::nothrow) CMediaEventObjectInt(m_nType, pSource, m_pObject.Get(), m_nValue));
}

void CMediaEventObjectInt::GetObjectParameter(IObject** ppOut) { HandOutObject(ppOut, m_pObject); }

CDelegateEvent::~CDelegateEvent() { m_pQueueItem.Reset(); }

void CDelegateEvent::CloneWithSource(IMediaEvent** ppOut, IObject* pSource) {
    HandOutNew(ppOut, new (std::nothrow) CDelegateEvent(pSource, m_pQueueItem.Get()));
}

void CDelegateEvent::GetQueueItem(IObject** ppOut) { HandOutObject(ppOut, m_pQueueItem); }

// ---- CMediaEventFactory ------------------------------------------------------------------------

CMediaEventFactory::CMediaEventFactory() noexcept {
    for (int32_t i = 0; i < 15; ++i) m_rgShared[i] = TRef<IMediaEvent>(new (std::nothrow) CMediaEventNone(kSharedTypes[i], nullptr));
}

IObject* CMediaEventFactory::QueryInterface(InterfaceId nId) {
    if (nId == IID_MediaEventFactory || nId == IID_Object) return Iface<IMediaEventFactory>();
    return ClassInfoFor(nId);
}

void CMediaEventFactory::Share(IMediaEvent** ppOut, int32_t nIndex) noexcept {
    if (!ppOut) return;
    TRef<IMediaEvent> p = m_rgShared[nIndex];
    *ppOut = p.Detach();
}

void CMediaEventFactory::NewInt(IMediaEvent** ppOut, InterfaceId nType, int32_t nValue) noexcept {
    HandOutNew(ppOut, new (std::nothrow) CMediaEventInt(nType, nullptr, nValue));
}

void CMediaEventFactory::NewBool(IMediaEvent** ppOut, InterfaceId nType, bool bValue) noexcept {
    HandOutNew(ppOut, new (std::nothrow) CMediaEventBool(nType, nullptr, bValue));
}

void CMediaEventFactory::NewObject(IMediaEvent** ppOut, InterfaceId nType, IObject* pObject) noexcept {
    HandOutNew(ppOut, new (std::nothrow) CMediaEventObject(nType, nullptr, pObject));
}

void CMediaEventFactory::NewObjectInt(IMediaEvent** ppOut, InterfaceId nType, int32_t nValue,
                                      IObject* pObject) noexcept {
    HandOutNew(ppOut, new (std::nothrow) CMediaEventObjectInt(nType, nullptr, pObject, nValue));
}

void CMediaEventFactory::NewDelegateEvent(IMediaEvent** ppOut, IObject* pQueueItem) {
    HandOutNew(ppOut, new (std::nothrow) CDelegateEvent(nullptr, pQueueItem));
}

// ---- registration ------------------------------------------------------------------------------

void RegisterMediaEventClasses() noexcept {
    BindRegisteredClass(IID_MediaEventFactory, 0, ConstructClass<CMediaEventFactory>);
}
