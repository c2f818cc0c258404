// RegistryStore.h: the file-backed registry: keys as folders, values as files, under the state folder.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The predefined keys the store knows, each a folder of its own under the store's folder.
enum class ERegistryRoot : int32_t { ClassesRoot = 0, CurrentConfig = 1, CurrentUser = 2, LocalMachine = 3 };

// Value types, numbered as the registry numbers them.
enum : uint32_t {
    ERegType_None = 0,
    ERegType_String = 1,
    ERegType_ExpandString = 2,
    ERegType_Binary = 3,
    ERegType_Dword = 4,
    ERegType_DwordBigEndian = 5,
    ERegType_Link = 6,
    ERegType_MultiString = 7,
    ERegType_Qword = 11,
};

// One value as a listing gives it.
struct SRegistryValueInfo {
    std::u16string sName;  // as it was written (case kept); empty for the key's unnamed value
    uint32_t nType = 0;
};

// A registry kept in files, so that values survive restarts and other processes see them.
//
// Layout: <folder>/<root name>/k_<name>/k_<name>/... for keys and v_<name> files inside a key's
// folder for its values. Names are compared without regard to case: the file name is the name
// lower-cased, in UTF-8, with every byte other than a-z, 0-9, '-' and '_' written as %XX, so no
// name can leave its folder or clash with the store's own files (which begin with '.'). A key's
// folder holds ".name" with the key's name as it was created; a value's file holds a small header
// (magic, type, the name as written) and the data. Names whose file name would pass 255 bytes are
// refused (XRES_TOOLARGE), as are the components "." and ".." (XRES_INVALIDARG).
//
// Subkey paths are separated by '\'; empty components are skipped, so "" names the root itself.
// Every change is atomic: values are written to a temporary file, synced and renamed over the old
// one; keys appear (folder and name file at once) and disappear by a rename. Changes take an
// exclusive flock on <folder>/.lock, so processes sharing the store never interleave one another's
// look-then-act steps. Reads take no lock: they see a value either whole before or whole after.
//
// Results are XRES_ codes: XRES_OK; XRES_NOTFOUND for a missing key or value; XRES_FAIL when the
// system refuses; XRES_INVALIDARG / XRES_TOOLARGE for refused names; XRES_BADFORMAT for a value
// file that is not ours. Any thread may call any method; the object keeps only its folder.
class CRegistryStore {
public:
    // The store under <state folder>/registry ($QUENFOLD_STATE_DIR, else /var/lib/quenfold).
    CRegistryStore();
    explicit CRegistryStore(std::string sFolder);

    const std::string& Folder() const noexcept { return m_sFolder; }

    // Creates the key and every missing key above it. XRES_OK also when it exists; XRES_INVALIDARG
    // for an empty subkey (a root cannot be created).
    [[nodiscard]] int32_t CreateKey(ERegistryRoot nRoot, const std::u16string& sSubkey) const noexcept;
    // XRES_OK when the key exists (a root always does), XRES_NOTFOUND when it does not.
    [[nodiscard]] int32_t OpenKey(ERegistryRoot nRoot, const std::u16string& sSubkey) const noexcept;
    // Deletes a key that has no subkeys, with its values. XRES_FAIL when it still has subkeys;
    // XRES_INVALIDARG for a root.
    [[nodiscard]] int32_t DeleteKey(ERegistryRoot nRoot, const std::u16string& sSubkey) const noexcept;

    // Sets (creates or replaces) a value of an existing key; sName empty for the unnamed value.
    [[nodiscard]] int32_t SetValue(ERegistryRoot nRoot, const std::u16string& sSubkey, const std::u16string& sName,
                                   uint32_t nType, const uint8_t* pData, size_t nSize) const noexcept;
    // Reads a value: its type and its bytes.
    [[nodiscard]] int32_t QueryValue(ERegistryRoot nRoot, const std::u16string& sSubkey, const std::u16string& sName,
                                     uint32_t& rType, std::vector<uint8_t>& rData) const noexcept;
    [[nodiscard]] int32_t DeleteValue(ERegistryRoot nRoot, const std::u16string& sSubkey,
                                      const std::u16string& sName) const noexcept;

    // The key's subkey names (as created) and its values, each in the order of their stored file
    // names (names compared without case, so the order is stable).
    [[nodiscard]] int32_t ListSubkeys(ERegistryRoot nRoot, const std::u16string& sSubkey,
                                      std::vector<std::u16string>& rOut) const noexcept;
    [[nodiscard]] int32_t ListValues(ERegistryRoot nRoot, const std::u16string& sSubkey,
                                     std::vector<SRegistryValueInfo>& rOut) const noexcept;

    // The file-name form of a key or value name (without the "k_" or "v_" prefix); false for a
    // name that is refused (see the class comment), with the code in rResult.
    static bool EscapeName(const std::u16string& sName, std::string& rOut, int32_t& rResult);

private:
    // The folder of the key (system path); a code for a refused subkey.
    int32_t KeyFolder(ERegistryRoot nRoot, const std::u16string& sSubkey, std::string& rOut,
                      std::vector<std::u16string>* pParts = nullptr) const;
    int32_t ValueFile(ERegistryRoot nRoot, const std::u16string& sSubkey, const std::u16string& sName,
                      std::string& rOut) const;
    std::string m_sFolder;
};
