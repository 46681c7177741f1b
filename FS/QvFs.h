/* The file and FFT library QvFs: one channel out of a raw capture buffer, and on-board FFT results
 * saved to a result file and read back.
 *
 * FFT result file: a text header of LF-ended lines, then the binary blocks.
 *
 *     ----------------------
 *     Sample rate   = <TAB>500000000
 *     Sample bits   = <TAB>14
 *     Actual length = <TAB>5130
 *     Start block   = <TAB>3
 *     Block count   = <TAB>10
 *     Block size    = <TAB>257
 *     Start address = <TAB>0
 *     Window        = <TAB>0
 *     Save mode     = <TAB>0
 *     ----------------------
 *
 * Blocks "Start block" to "Block count" (1-based, of the transfer) are stored, each "Block size"
 * little-endian 32-bit words: block size - 1 result words (real part signed 14 bits in bits
 * 31..18, imaginary part signed 14 bits in bits 15..2), then the exponent word (signed 6 bits in
 * bits 7..2). Window and save mode are the caller's values, stored and never interpreted.
 *
 * Every call returns a QV_STATUS: 1 (or the data offset, for the header reader) on success, a
 * negative code on failure. The header compiles as C and as C++. */
#ifndef QV_FS_H
#define QV_FS_H

#include <stdint.h>

#include "QvRecords.h"
#include "QvStatus.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copies length samples of channel (1-based) and segment out of a raw capture buffer
 * (QVDRV_CAPTURE_GEOMETRY, then the board memory: QvArbor.h) into output, in time order, from
 * start (samples relative to the trigger). The window is clamped to the segment's data first:
 * *actualStart and *actualLength say what was copied, output must hold *actualLength samples of
 * the header's sample size. *timeStamp is the segment's time stamp.
 * Errors: -45 board type not handled, -23 channel not in the buffer, -53 segment not in the
 * buffer, -17 start beyond the data, -18 length not positive or longer than the segment's data,
 * -48 buffer size not the header's, -27 inconsistent header, -22 NULL pointer. */
QV_API QV_STATUS QvRetrieveChannelFromRawBuffer(const void* rawBuffer, uint64_t bufferSize,
                                                uint32_t segment, uint16_t channel, int64_t start,
                                                int64_t length, void* output, int64_t* timeStamp,
                                                int64_t* actualStart, int64_t* actualLength);

/* Transfers the on-board FFT results of channel (segment 1, from startAddress over length
 * samples) and saves blocks startBlock to blockCount of them (0xFFFFFFFF: every block
 * transferred) in fileName. Errors: -32767 FFT not enabled, blockCount 0 or a file error; -53
 * startBlock 0 or beyond the blocks transferred; -17 / -18 start or length not usable; -9 no
 * memory; -22 no file name; API errors are passed through. Nothing is created when a check
 * fails; a failed write leaves the partly written file. */
QV_API QV_STATUS QvFftTransferAndSave(QV_SYSTEM_HANDLE handle, const char* fileName,
                                      uint16_t channel, uint32_t startBlock, uint32_t blockCount,
                                      double startAddress, double length, uint32_t window,
                                      uint32_t saveMode);

/* Reads an FFT result file's header: the byte offset of its first block, or -22 (NULL name or
 * output) or -15 (file unreadable, header malformed). Outputs are zeroed first. */
QV_API QV_STATUS QvReadFftFileHeader(const char* fileName, int64_t* sampleRate,
                                     int64_t* startAddress, int64_t* actualLength,
                                     uint32_t* sampleBits, uint32_t* startBlock,
                                     uint32_t* blockSize, uint32_t* blockCount, uint32_t* window,
                                     uint32_t* saveMode);

/* Unpacks block (1-based within the file) of blockSize words (the header's): blockSize - 1 real
 * and imaginary values and the exponent. Errors: -22 output missing or not writable, -53 block 0,
 * beyond the file or blockSize below 2, -27 blockSize not the file's, -15 file unreadable, header
 * malformed or block cut short. Outputs are zeroed first. */
QV_API QV_STATUS QvReadFftFile(const char* fileName, uint32_t block, uint32_t blockSize,
                               int16_t* real, int16_t* imaginary, int16_t* exponent);

#ifdef __cplusplus
}
#endif

#endif
