// HttpRegistration.cpp: the http library's class bindings.
#include "http/HttpRegistration.h"

#include "http/Base64.h"
#include "http/Hashers.h"
#include "kernel/ClassRegistry.h"

void RegisterHttpClasses() noexcept {
    BindRegisteredClass(IID_OrlimBase64, 0, ConstructClass<COrlimBase64>);
    BindRegisteredClass(IID_OrlimMD5, 0, ConstructClass<COrlimMD5>);
    BindRegisteredClass(IID_OrlimSHA, 0, ConstructClass<COrlimSHA>);
}
