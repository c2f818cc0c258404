// HttpRegistration.cpp: the http library's class bindings.
#include "http/HttpRegistration.h"

#include "http/Base64.h"
#include "http/Hashers.h"
#include "http/HttpHeader.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "kernel/ClassRegistry.h"

void RegisterHttpClasses() noexcept {
    BindClassConstructor(IID_OrlimBase64, 0, ConstructClass<COrlimBase64>);
    BindClassConstructor(IID_OrlimMD5, 0, ConstructClass<COrlimMD5>);
    BindClassConstructor(IID_OrlimSHA, 0, ConstructClass<COrlimSHA>);
    BindClassConstructor(IID_HttpHeader, 0, ConstructClass<CHttpHeader>);
    BindClassConstructor(IID_HttpRequest, 0, ConstructClass<CHttpRequest>);
    BindClassConstructor(IID_HttpResponse, 0, ConstructClass<CHttpResponse>);
}
