// IXMLSettingsFlusher.h: what a settings node without a folder asks of its store's saver.
#pragma once
#include "kernel/IObject.h"

// The background saver of a store that lives in one zip archive. Nodes of such a store write
// nothing themselves: a dirty node's Flush asks the saver for a whole-store save. Reached only
// through a typed pointer (no id). Any thread.
class IXMLSettingsFlusher : public IObject {
public:
    static constexpr InterfaceId kIid = IID_None;

    // Slot 2: asks for one save of the whole store; requests made before the save starts are
    // merged into it, and a request made while a save runs causes one more save after it.
    virtual void RequestFlush() = 0;
};
