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
// A change made while a CRegistryWriteGroup is open on the calling thread is not synced on its own:
// the group makes all of its changes durable in one step when it ends (see there).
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

// Gathers the registry changes of the calling thread so that they reach the device together: one
// sync of the new values' contents (started for all before the first is waited for), then each
// folder whose entries changed synced once, instead of a file sync and a folder sync per value and
// three per key. While the group is open:
//   - CreateKey makes the key at once (folder and name file appear together, as always) but syncs
//     nothing; the key's parent folder is synced when the group ends. A crash before that may
//     lose the key; a crash at any time may lose only its name file, and a key without one lists
//     under its file name (the name lower-cased).
//   - SetValue writes the new content to a temporary file and returns; the value takes it when
//     the group ends (temporary synced, renamed over the value, folder synced), so a crash leaves
//     each value whole, old or new. Until then reads return the value as it was.
//   - Deletes act, and sync, at once.
// What is stored and its form on disk are those of single changes. A group opened while another
// is open on the same thread joins the outer one, which does the work. Not shared between threads.
class CRegistryWriteGroup {
public:
    CRegistryWriteGroup() noexcept;
    // Commits when Commit has not run.
    ~CRegistryWriteGroup();
    CRegistryWriteGroup(const CRegistryWriteGroup&) = delete;
    CRegistryWriteGroup& operator=(const CRegistryWriteGroup&) = delete;

    // Makes the group's changes durable; the group is empty afterwards and may gather again.
    // XRES_OK, or the first failure (a value whose key went away meanwhile: XRES_NOTFOUND; its
    // temporary is removed and the other changes still go in). XRES_OK for a joined group.
    int32_t Commit() noexcept;

    struct SPendingValue {
        std::string sStore;   // the store's folder (its change lock)
        std::string sFolder;  // the key's folder
        std::string sTemp;    // the new content
        std::string sTarget;  // the value's file
    };
    // The open group of the calling thread (the outermost); null when none is open.
    static CRegistryWriteGroup* Current() noexcept;
    // Used by the store while a group is open.
    void AddValue(SPendingValue value);
    void AddFolder(const std::string& sFolder);

private:
    bool m_bOuter = false;
    std::vector<SPendingValue> m_Values;
    std::vector<std::string> m_Folders;  // folders whose entries changed, each once
};
