// HttpRegistration.cpp: the http library's class bindings.
#include "http/HttpRegistration.h"

#include "http/Base64.h"
#include "http/HttpAdmin.h"
#include "http/Hashers.h"
#include "http/HttpCryptoManager.h"
#include "http/HttpClient.h"
#include "http/HttpClientQuery.h"
#include "http/HttpCryptors.h"
#include "http/HttpHeader.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "http/RaidenFS.h"
#include "http/HttpServer.h"
#include "http/HttpServerCallbackParams.h"
#include "http/HttpServerProcessHoster.h"
#include "http/ThreadMonitor.h"
#include "http/VirtualConsole.h"
#include "http/WebConnection.h"
#include "kernel/ClassRegistry.h"

void RegisterHttpClasses() noexcept {
    BindRegisteredClass(IID_OrlimBase64, 0, ConstructClass<COrlimBase64>);
    BindRegisteredClass(IID_OrlimMD5, 0, ConstructClass<COrlimMD5>);
    BindRegisteredClass(IID_OrlimSHA, 0, ConstructClass<COrlimSHA>);
    BindRegisteredClass(IID_HttpHeader, 0, ConstructClass<CHttpHeader>);
    BindRegisteredClass(IID_HttpRequest, 0, ConstructClass<CHttpRequest>);
    BindRegisteredClass(IID_HttpResponse, 0, ConstructClass<CHttpResponse>);
    BindRegisteredClass(IID_HttpCryptoManager, 0, ConstructClass<COrlimHTTPCryptoManager>);
    BindRegisteredClass(IID_HttpCryptor, 0, ConstructClass<COrlimHTTPCryptorRC4>);
    BindRegisteredClass(IID_HttpCryptor, 1, ConstructClass<COrlimHTTPCryptorRaiden>);
    BindRegisteredClass(IID_HttpCryptor, 2, ConstructClass<COrlimHTTPCryptorXOR>);
    BindRegisteredClass(IID_HttpCryptor, 3, ConstructClass<CSelfCheck>);
    BindRegisteredClass(IID_FileSystemDriver, 1, ConstructClass<COrlimRaidenFS>);
    BindRegisteredClass(IID_HttpServerCallbackParams, 0, ConstructClass<CHttpServerCallbackParams>);
    BindRegisteredClass(IID_HttpServer, 0, ConstructClass<CHttpServer>);
    BindRegisteredClass(IID_HttpServerProcessHoster, 0, ConstructClass<CHttpServerProcessHoster>);
    BindRegisteredClass(IID_HttpAdmin, 0, ConstructClass<CHttpAdmin>);
    BindRegisteredClass(IID_SimpleThreadMonitor, 0, ConstructClass<CSimpleThreadMonitor>);
    BindRegisteredClass(IID_VirtualConsole, 0, ConstructClass<CVirtualConsole>);
    BindRegisteredClass(IID_WebConnection, 0, ConstructClass<CWebConnection>);
    BindRegisteredClass(IID_HttpClient, 0, ConstructClass<CHttpClient>);
    BindRegisteredClass(IID_HttpClientQuery, 0, ConstructClass<CHttpClientQuery>);
}
