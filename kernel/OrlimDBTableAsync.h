// OrlimDBTableAsync.h: completion wrappers over an asynchronous database table (IOrlimDBTable).
#pragma once
#include <functional>

#include "kernel/IObject.h"

class IDelegate;
class IOrlimDBTable;

/// @name Asynchronous table lookups
/// Get and FindOrNULL wrap the caller's completion in an object-function delegate named after the
/// operation ("IOrlimDBTableAsync::Get", "IOrlimDBTableAsync::FindOrNULL") and start the table's
/// lookup (IOrlimDBTable::FindAsync) with (key, that delegate, user object). When the table
/// answers, the object found (null when none) is placed into a result value (IAsyncResultValue,
/// 562, made before the lookup starts), the wrapping delegate's result is set to that result
/// value, and the completion is invoked with it as its argument (when the completion is an
/// object-function delegate) or plainly (any other delegate). The two differ only in their names:
/// a table answers "nothing found" to either with null.
///
/// Results: the table's result of FindAsync (XRES_OK: the completion runs once, later);
/// XRES_INVALIDARG for a null table or completion; XRES_NOTIMPL when no result value (562) can be
/// created, which no class of this program answers unless one is bound: the table is then not
/// asked and the completion never runs; XRES_FAIL when memory ran out.
/// @{
namespace IOrlimDBTableAsync {
[[nodiscard]] int32_t Get(IOrlimDBTable* pTable, IObject* pKey, IDelegate* pCompletion, IObject* pUser) noexcept;
[[nodiscard]] int32_t FindOrNULL(IOrlimDBTable* pTable, IObject* pKey, IDelegate* pCompletion, IObject* pUser) noexcept;

// The third routine: calls fnCompute with the two values and hands its answer (null allowed) to
// the table (IOrlimDBTable::PutComputed), returning the table's result; XRES_INVALIDARG for a
// null table or an empty callable.
using ComputeFn = std::function<TRef<IObject>(IObject* pFirst, IObject* pSecond)>;
[[nodiscard]] int32_t PutComputed(IOrlimDBTable* pTable, const ComputeFn& fnCompute, IObject* pFirst,
                                  IObject* pSecond) noexcept;
}  // namespace IOrlimDBTableAsync
/// @}
