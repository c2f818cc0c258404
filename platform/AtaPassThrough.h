// AtaPassThrough.h: ATA commands to a disk through the SCSI generic ATA PASS-THROUGH(16) command.
#pragma once
#include <cstdint>
#include <string>

// The task-file registers of one ATA command (SMART uses LBA mid 0x4F and high 0xC2 as its key).
struct SAtaCommand {
    uint8_t nFeatures;
    uint8_t nSectorCount;
    uint8_t nLbaLow;    // "sector number"
    uint8_t nLbaMid;    // "cylinder low"
    uint8_t nLbaHigh;   // "cylinder high"
    uint8_t nDevice;    // "drive/head"
    uint8_t nCommand;
    bool bReadsData;    // one 512-byte block comes back (PIO data-in); else no data
};

// The 16 bytes of ATA PASS-THROUGH(16) (operation code 0x85) for cmd: protocol 4 (PIO data-in)
// with a transfer of one block whose length is in the sector count, or protocol 3 (no data);
// the check condition bit asks for the registers back.
void BuildAtaPassThrough16(const SAtaCommand& cmd, uint8_t cdb[16]) noexcept;

// One disk device opened for SG_IO. Commands block up to 10 s. No lock: one thread uses it.
class CAtaDevice {
public:
    CAtaDevice() noexcept = default;
    ~CAtaDevice() { Close(); }
    CAtaDevice(const CAtaDevice&) = delete;
    CAtaDevice& operator=(const CAtaDevice&) = delete;

    // Opens the device file (read-only, non-blocking open). XRES_OK; XRES_NOTFOUND; XRES_FAIL.
    [[nodiscard]] int32_t Open(const std::string& sPath) noexcept;
    void Close() noexcept;
    // Runs cmd; with bReadsData the 512 bytes arrive in pData. XRES_OK; XRES_FAIL when the device
    // refuses (not an ATA disk behind a SCSI-ATA translation: NVMe, virtio) or the command fails.
    [[nodiscard]] int32_t Command(const SAtaCommand& cmd, uint8_t* pData512) noexcept;
    // The unit serial number page (SCSI INQUIRY, vital product data page 0x80); empty when none.
    std::string ReadUnitSerial() noexcept;

private:
    int m_nFd = -1;
};
