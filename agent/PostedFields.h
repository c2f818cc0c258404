// PostedFields.h: the guard of the pages that take posted fields (a program, a commands document,
// a backup): their fields come only from a POST body, never from the request's query.
#pragma once
#include <cstdint>
#include <initializer_list>

class ISourceStream;
class IHttpServerCallbackParams;

// Run at the top of such a page, before it reads a field. A request of another method than POST
// is answered 405 with "Allow: POST"; a POST whose query names one of the posted fields (names
// compared ignoring case, as the parameters find them) is answered 400. Either answer has an
// empty body in *ppBody, and the function returns true: the page then runs and stores nothing.
// Returns false (and leaves *ppBody alone) for a POST that may go on. Arguments of the query that
// are not posted fields ("name" of the backup page) stay the page's to read.
bool RefuseFieldsNotPosted(ISourceStream** ppBody, IHttpServerCallbackParams* pParams,
                           std::initializer_list<const char16_t*> fields);

// Sets the response's status to nCode; for 503 also "Retry-After" with the seconds the HTTP
// server names for a busy answer (kHttpBusyRetryAfter): the sender may try the same request again
// then. The body stays as the page sets it.
void SetAnswerStatus(IHttpServerCallbackParams* pParams, int32_t nCode);
