// main.cpp: the process entry of the node agent.
#include "app/AppRegistration.h"
#include "app/ProcessEntry.h"

int main(int argc, char** argv) { return ProcessMain(argc, argv, &RegisterProgramClasses); }
