// AtaPassThrough.cpp: SG_IO requests for ATA commands and the unit serial page.
#include "platform/AtaPassThrough.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/XResult.h"

void BuildAtaPassThrough16(const SAtaCommand& cmd, uint8_t cdb[16]) noexcept {
    std::memset(cdb, 0, 16);
    cdb[0] = 0x85;  // ATA PASS-THROUGH(16)
    if (cmd.bReadsData) {
        cdb[1] = 4 << 1;  // protocol: PIO data-in
        // CK_COND, T_DIR (from the device), BYT_BLOK (blocks), T_LENGTH in the sector count field.
        cdb[2] = 0x20 | 0x08 | 0x04 | 0x02;
    } else {
        cdb[1] = 3 << 1;  // protocol: non-data
        cdb[2] = 0x20;    // CK_COND: the registers come back in the sense data
    }
    cdb[4] = cmd.nFeatures;
    cdb[6] = cmd.nSectorCount;
    cdb[8] = cmd.nLbaLow;
    cdb[10] = cmd.nLbaMid;
    cdb[12] = cmd.nLbaHigh;
    cdb[13] = cmd.nDevice;
    cdb[14] = cmd.nCommand;
}

int32_t CAtaDevice::Open(const std::string& sPath) noexcept {
    Close();
    m_nFd = ::open(sPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (m_nFd >= 0) return XRES_OK;
    return errno == ENOENT ? XRES_NOTFOUND : XRES_FAIL;
}

void CAtaDevice::Close() noexcept {
    if (m_nFd >= 0) ::close(m_nFd);
    m_nFd = -1;
}

namespace {
// Runs one SCSI command; true when the transport and the device accepted it. With CK_COND the
// device answers "check condition" with the ATA registers in the sense data, which is success
// unless the ATA status reports an error.
bool RunSgIo(int nFd, uint8_t* pCdb, int nCdbLength, uint8_t* pData, unsigned nDataLength) noexcept {
    uint8_t sense[32] = {};
    sg_io_hdr_t io;
    std::memset(&io, 0, sizeof io);
    io.interface_id = 'S';
    io.cmdp = pCdb;
    io.cmd_len = uint8_t(nCdbLength);
    io.dxfer_direction = nDataLength ? SG_DXFER_FROM_DEV : SG_DXFER_NONE;
    io.dxferp = pData;
    io.dxfer_len = nDataLength;
    io.sbp = sense;
    io.mx_sb_len = sizeof sense;
    io.timeout = 10000;
    if (ioctl(nFd, SG_IO, &io) < 0) return false;
    if (io.host_status != 0 || (io.driver_status & ~0x08) != 0) return false;  // 0x08: sense given
    if (io.status == 0) return true;
    if (io.status != 0x02 || io.sb_len_wr < 8) return false;  // not a check condition
    // Descriptor sense (0x72) with the ATA status return descriptor (code 9): status in byte 13.
    if ((sense[0] & 0x7F) == 0x72 && sense[8] == 0x09 && io.sb_len_wr >= 22) return (sense[8 + 13] & 0x01) == 0;
    // Fixed sense (0x70): "recovered error" with "ATA pass-through information available".
    if ((sense[0] & 0x7F) == 0x70) return (sense[2] & 0x0F) == 0x01 && sense[12] == 0x00 && sense[13] == 0x1D;
    return false;
}
}  // namespace

int32_t CAtaDevice::Command(const SAtaCommand& cmd, uint8_t* pData512) noexcept {
    if (m_nFd < 0) return XRES_NOTREADY;
    uint8_t cdb[16];
    BuildAtaPassThrough16(cmd, cdb);
    if (cmd.bReadsData) std::memset(pData512, 0, 512);
    return RunSgIo(m_nFd, cdb, 16, cmd.bReadsData ? pData512 : nullptr, cmd.bReadsData ? 512 : 0) ? XRES_OK : XRES_FAIL;
}

std::string CAtaDevice::ReadUnitSerial() noexcept {
    if (m_nFd < 0) return {};
    uint8_t cdb[6] = {0x12, 0x01, 0x80, 0, 252, 0};  // INQUIRY, EVPD, page 0x80, 252 bytes
    uint8_t page[252] = {};
    if (!RunSgIo(m_nFd, cdb, 6, page, sizeof page) || page[1] != 0x80) return {};
    const size_t nLength = page[3] < sizeof page - 4 ? page[3] : sizeof page - 4;
    std::string s(reinterpret_cast<const char*>(page + 4), nLength);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    size_t b = 0;
    while (b < s.size() && s[b] == ' ') ++b;
    return s.substr(b);
}
