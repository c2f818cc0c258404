// AgentRegistration.cpp: the node agent library's class bindings.
#include "agent/AgentRegistration.h"

#include "agent/Quenfold.h"
#include "kernel/ClassRegistry.h"

void RegisterAgentClasses() noexcept {
    BindRegisteredClass(IID_Application, 1, &ConstructClass<CQuenfold>);
}
