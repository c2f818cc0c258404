// IFileExecuter.h: starting programs (116).
#pragma once
#include "kernel/IObject.h"

class IWideString;

class IFileExecuter : public IObject {
public:
    static constexpr InterfaceId kIid = IID_FileExecuter;
    // Slot 2: starts the file with the parameters (may be null) in the folder (may be null). 0; a
    // file that could not be started gives XRES_FAIL (XRES_NOTFOUND when it does not exist); a null
    // file does nothing and gives 0.
    virtual int32_t ShellExecute(IWideString* pFile, IWideString* pParameters, IWideString* pFolder) = 0;
    // Slot 3: runs the command line in the folder (null: ours) and waits up to nWaitSeconds for it.
    // XRES_OK when it ended in that time; XRES_TIMEOUT when it still runs (it keeps running);
    // XRES_INVALIDARG for a null command line; XRES_FAIL when it could not be started;
    // XRES_CANCELLED when the process stops meanwhile (EndProgramWaits; it keeps running).
    virtual int32_t Execute(IWideString* pCommandLine, IWideString* pFolder, int32_t nWaitSeconds) = 0;
};
