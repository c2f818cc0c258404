// OrlimWbem.h: COrlimWbem (76, "OrlimWbem"), the query door over the system's files, and its rows.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"
#include "platform/SystemFiles.h"
#include "system/IOrlimWbem.h"

// The values of one result object before it becomes a row: property name, then its values.
using SWbemProperty = std::pair<std::u16string, std::vector<std::u16string>>;
using SWbemRowData = std::vector<SWbemProperty>;

// UTF-8 text as UTF-16 (the system's files are UTF-8 or ASCII).
std::u16string WideFromUtf8(const std::string& s);

// An immutable row; property names compare ASCII case-insensitively, as the management classes do.
class CWbemRow final : public TObject<IWbemRow> {
public:
    explicit CWbemRow(SWbemRowData data) noexcept : m_Data(std::move(data)) {}

    IObject* QueryInterface(InterfaceId nId) override;
    void GetText(IWideString** ppOut, const char16_t* szName, IWideString* pDefault) override;
    int64_t GetInt64(const char16_t* szName, int64_t nDefault) override;
    void GetValues(IOrlimSmartArray** ppOut, const char16_t* szName) override;
    void GetPropertyNames(IEnumerator** ppOut) override;

private:
    const std::vector<std::u16string>* Find(const char16_t* szName) const noexcept;
    const SWbemRowData m_Data;
};

// Answers 76 and 1 with IOrlimWbem, 19 with its class information. Each class of the queries the
// program runs has a provider reading /proc, /sys and /etc below the root folder (a fixture tree
// in tests); the selected properties are cut from the provider's rows, "*" keeps all of them.
// The lock serialises queries; the root is set before the object is shared.
class COrlimWbem final : public TLockableObject<IOrlimWbem, TClassInfo<IID_OrlimWbem, 0, 652>> {
public:
    COrlimWbem() noexcept;

    IObject* QueryInterface(InterfaceId nId) override;
    void Query(IEnumerator** ppOut, IWideString* pQuery) override;

    // Reads the system below sRoot from now on ("/" for the machine itself).
    void SetRoot(const std::string& sRoot) { m_Files = CSystemFiles(sRoot); }
    // The rows of one class from its provider, with every property; false for a class without
    // one or a source that cannot be read. No lock: the files are only read.
    bool ReadClass(const std::u16string& sClass, std::vector<SWbemRowData>& rows) const;

private:
    CSystemFiles m_Files;
};

// The parts of a query "SELECT a, b FROM Class": the property names (one "*" for all) and the
// class. False when the text is not of that form.
bool ParseWqlSelect(const std::u16string& sText, std::vector<std::u16string>& properties, std::u16string& sClass);

void RegisterOrlimWbemClass() noexcept;
