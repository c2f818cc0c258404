// AgentRegistration.h: the class bindings of the node agent library.
#pragma once

// Binds the node agent application (36, kind 1, "Quenfold").
void RegisterAgentClasses() noexcept;
