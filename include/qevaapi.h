/*
 * qevaapi — user-space access to the I/O board of the QEVA-3120, QEVA-3140 and QEVA-3105
 * controllers through the kovrane kernel driver (/dev/kovrane).
 *
 * Every function runs synchronously on the caller's thread. Unless stated otherwise a function
 * returns a status code: 0 on success, one of the ERR_ codes below for a failed argument check
 * (no driver request is issued then and nothing is written), or the driver's non-zero result
 * unchanged. Outputs are written only on success unless a function says otherwise. Most
 * functions write a "lib: ..." line to standard output when the driver refuses a request.
 *
 * Channel numbers are compared, as unsigned numbers, with the channel totals of the device
 * profile that the latest QevaIO_Open set: a negative channel never passes.
 */
#ifndef QEVAAPI_H
#define QEVAAPI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define QEVA_NOEXCEPT noexcept /* nothing throws across the C interface */
extern "C" {
#else
#define QEVA_NOEXCEPT
#endif

/* ---- Status codes ------------------------------------------------------------------------ */

#define ERR_NULL_ARGUMENT 0x400A0001        /* a required pointer is null (some functions) */
#define ERR_INVALID_PARAMETER 0x40080006    /* an argument is out of range, or a pointer is null */
#define ERR_DEVICE_NOT_SUPPORTED 0x40000002 /* no meaning for the identified device type */
#define ERR_FWDL_FILE_OPEN 0x400C0002       /* the firmware image cannot be opened or read whole */
#define ERR_FWDL_ENTER_DOWNLOAD 0x400C0003  /* the board did not enter download mode */
#define ERR_FWDL_CHECKSUM 0x400C0004        /* a download reply frame failed its CRC check */
#define ERR_FWDL_TRANSFER 0x400C0005        /* a download packet failed or was rejected */

/* ---- Device types ------------------------------------------------------------------------ */

#define DEV_TYPE_QEVA3120 0x3120
#define DEV_TYPE_QEVA3140 0x3140
#define DEV_TYPE_QEVA3105 0x3105
#define DEV_TYPE_UNKNOWN 0xFFFF /* g_DevType after a failed identification */

/* ---- Buffer sizes for callers ------------------------------------------------------------ */

/* GetModuleName: the driver writes a NUL-terminated name of at most this many bytes. */
#define QEVA_MODULE_NAME_SIZE 32
/* GetFirmwareVer: the driver writes a NUL-terminated version text; pass a buffer of at least
 * this many bytes (the longest version text, terminator included). */
#define QEVA_FIRMWARE_VERSION_SIZE 64
/* DirectAsciiCommand: longest command (characters, without terminator) and reply size. */
#define QEVA_ASCII_COMMAND_MAX 64
#define QEVA_ASCII_REPLY_SIZE 64
/* DO_GetDiagnostic: size of the board's diagnostic block. */
#define QEVA_DIAGNOSTIC_SIZE 32
/* AI_GetFloatValues: number of readings in one block. */
#define QEVA_AI_BLOCK_SIZE 8
/* FWDL_TransmitPacket: largest packet and reply frame. */
#define QEVA_FWDL_PACKET_MAX 72
#define QEVA_FWDL_REPLY_SIZE 16

/* ---- Device profile ---------------------------------------------------------------------- */

/* Written only by QevaIO_Open; 0 until the first identification. Process-wide: the latest
 * identification counts for every handle. */
extern uint32_t g_DevType;    /* DEV_TYPE_QEVA3120/3140/3105, DEV_TYPE_UNKNOWN, or 0 */
extern uint32_t g_DevDiTotal; /* number of digital inputs */
extern uint32_t g_DevDoTotal; /* number of digital outputs */
extern uint32_t g_DevAiTotal; /* number of analog inputs */
extern uint32_t g_DevAoTotal; /* number of analog outputs (read by no function) */

/* ---- Opening and identification ---------------------------------------------------------- */

/* Opens /dev/kovrane, reads the model name and fills the device profile from it.
 * @return the device handle, also stored through o_handle (when not null), whether or not the
 *         board was identified (an unknown board sets g_DevType to DEV_TYPE_UNKNOWN and keeps
 *         the channel totals); -1 when the node cannot be opened (nothing stored then). */
int QevaIO_Open(int *o_handle) QEVA_NOEXCEPT;

/* Closes the handle. @return 0 in every case. */
int QevaIO_Close(int handle) QEVA_NOEXCEPT;

/* Reads the model name into o_name (at least QEVA_MODULE_NAME_SIZE bytes), NUL-terminated.
 * @return 0, ERR_NULL_ARGUMENT for a null o_name, or the driver's result. */
int GetModuleName(int handle, char *o_name) QEVA_NOEXCEPT;

/* Reads the firmware version text into o_version (at least QEVA_FIRMWARE_VERSION_SIZE bytes).
 * @return 0, ERR_NULL_ARGUMENT for a null o_version, or the driver's result. */
int GetFirmwareVer(int handle, char *o_version) QEVA_NOEXCEPT;

/* ---- Module configuration, watchdog and direct command ----------------------------------- */

/* Reads the four module configuration bytes: byte 0 (the configuration byte) goes to
 * o_byModuleCfg0, byte 3 to o_byModuleCfg3. @return 0, ERR_NULL_ARGUMENT for any null output,
 * or the driver's result. */
int GetModuleConfig(int handle, uint8_t *o_byModuleCfg3, uint8_t *o_byModuleCfg2,
                    uint8_t *o_byModuleCfg1, uint8_t *o_byModuleCfg0) QEVA_NOEXCEPT;

/* Reads the watchdog time-out (board units) into *timeout.
 * @return 0, ERR_NULL_ARGUMENT for a null timeout, or the driver's result. */
int GetWDTTimeout(int handle, int32_t *timeout) QEVA_NOEXCEPT;

/* Sets the watchdog time-out; the value is passed through unchecked.
 * @return 0 or the driver's result. */
int SetWDTTimeout(int handle, int32_t timeout) QEVA_NOEXCEPT;

/* Sends a raw ASCII command (at most QEVA_ASCII_COMMAND_MAX characters, sent as given) and
 * copies the board's reply, at most QEVA_ASCII_REPLY_SIZE raw bytes without a terminator, to
 * o_reply; the count goes to *o_lReplyLen. @return 0, ERR_NULL_ARGUMENT for a null pointer,
 * ERR_INVALID_PARAMETER for a longer command, or the driver's result. */
int DirectAsciiCommand(int handle, const char *i_command, char *o_reply,
                       int32_t *o_lReplyLen) QEVA_NOEXCEPT;

/* ---- Digital values ---------------------------------------------------------------------- */

/* Reads the value word and splits it into two value sets: on the QEVA-3120 bits 8-19 (first)
 * and 20-31 (second); on the QEVA-3140 and QEVA-3105 bits 16-23 and 24-31. A set is written
 * when its pointer is not null; a pointer whose count is above 0 must not be null.
 * @return 0, ERR_NULL_ARGUMENT, ERR_DEVICE_NOT_SUPPORTED when no known board is identified,
 *         or the driver's result. Writes no line. */
int DIO_GetValues(int handle, int32_t i_lFirstCount, int32_t i_lSecondCount,
                  uint32_t *o_lFirstValues, uint32_t *o_lSecondValues) QEVA_NOEXCEPT;

/* Writes the 32-bit output word unchanged; i_lReserved is ignored.
 * @return 0 or the driver's result. Writes no line. */
int DO_SetValues(int handle, int32_t i_lReserved, uint32_t i_lValues) QEVA_NOEXCEPT;

/* Sets one output: the low 8 bits of i_lChannel and i_byValue go to the driver unchecked, so
 * channel 256 reaches output 0; a program above the library checks the channel itself against
 * g_DevDoTotal. @return 0 or the driver's result. Writes no line. */
int DO_SetValue(int handle, int32_t i_lChannel, uint8_t i_byValue) QEVA_NOEXCEPT;

/* ---- Channel configuration --------------------------------------------------------------- */

/* Channel configuration byte: mode in bits 0-3, reserved bit 4, en_record_last_cnt bit 5,
 * en_digit_filter bit 6, en_invert bit 7. */
#define QEVA_MODE_UNRECOGNISED 16 /* mode stored by the Parse functions for an unknown mode */

/* Reads the whole board's configuration bytes into o_byConfigs, which must hold the board's
 * whole configuration as the driver transfers it (g_DevDiTotal + g_DevDoTotal bytes for the
 * simulated driver: inputs, then outputs). @return 0, ERR_INVALID_PARAMETER for a null buffer
 * or a totalCh above g_DevDiTotal + g_DevDoTotal, or the driver's result. */
int GetIOConfigs(int handle, int32_t totalCh, uint8_t *o_byConfigs) QEVA_NOEXCEPT;

/* Writes the whole board's configuration bytes from i_byConfigs; as GetIOConfigs. */
int SetIOConfigs(int handle, int32_t totalCh, const uint8_t *i_byConfigs) QEVA_NOEXCEPT;

/* Reads one input's (DI) or output's (DO) configuration byte. @return 0,
 * ERR_INVALID_PARAMETER for a null o_byConfig or a channel out of range, or the driver's result. */
int GetDIConfig(int handle, int32_t i_lChannel, uint8_t *o_byConfig) QEVA_NOEXCEPT;
int GetDOConfig(int handle, int32_t i_lChannel, uint8_t *o_byConfig) QEVA_NOEXCEPT;

/* Writes one input's or output's configuration byte unchanged. @return 0,
 * ERR_INVALID_PARAMETER for a channel out of range, or the driver's result. */
int SetDIConfig(int handle, int32_t i_lChannel, uint8_t i_byConfig) QEVA_NOEXCEPT;
int SetDOConfig(int handle, int32_t i_lChannel, uint8_t i_byConfig) QEVA_NOEXCEPT;

/* Splits a DI configuration byte: mode 0-4 (else QEVA_MODE_UNRECOGNISED) and the three flags
 * as 0 or 1. All four pointers are required: a null one crashes. */
void ParseDIConfig(uint8_t i_byConfig, uint8_t *o_byMode, uint8_t *o_bRecordLastCnt,
                   uint8_t *o_bDigitFilter, uint8_t *o_bInvert) QEVA_NOEXCEPT;

/* Splits a DO configuration byte: mode 0-3, else QEVA_MODE_UNRECOGNISED. o_byMode is required:
 * a null pointer crashes. */
void ParseDOConfig(uint8_t i_byConfig, uint8_t *o_byMode) QEVA_NOEXCEPT;

/* Bulk wrappers (…All): run the per-channel function for channels 0 to i_lCount - 1 in order,
 * entry n of each array for channel n, and stop at the first non-zero status, which they
 * return. A getter wrapper sets entry n of every array to 0 when channel n fails; a setter
 * wrapper leaves the channels before the failure changed. A null array with i_lCount above 0
 * gives ERR_INVALID_PARAMETER before any request; i_lCount 0 or below returns 0 at once. */
int SetDIConfigAll(int handle, int32_t i_lCount, const uint8_t *i_byConfigs) QEVA_NOEXCEPT;
int SetDOConfigAll(int handle, int32_t i_lCount, const uint8_t *i_byConfigs) QEVA_NOEXCEPT;

/* ---- Input filter and pulse output ------------------------------------------------------- */

/* Input filter minimum signal widths of one digital input. @return 0, ERR_INVALID_PARAMETER
 * (null output, channel not below g_DevDiTotal), or the driver's result. */
int DI_GetDiFilterMiniSignalWidth(int handle, int32_t i_lChannel, int32_t *o_lHigh,
                                  int32_t *o_lLow) QEVA_NOEXCEPT;
int DI_SetDiFilterMiniSignalWidth(int handle, int32_t i_lChannel, int32_t i_lHigh,
                                  int32_t i_lLow) QEVA_NOEXCEPT;

/* Pulse widths and delays of one digital output (channel below g_DevDoTotal). */
int DO_GetPulseOutputWidthAndDelayTime(int handle, int32_t i_lChannel, int32_t *o_lPulseHighWidth,
                                       int32_t *o_lPulseLowWidth, int32_t *o_lHighToLowDelay,
                                       int32_t *o_lLowToHighDelay) QEVA_NOEXCEPT;
int DO_SetPulseOutputWidthAndDelayTime(int handle, int32_t i_lChannel, int32_t i_lPulseHighWidth,
                                       int32_t i_lPulseLowWidth, int32_t i_lHighToLowDelay,
                                       int32_t i_lLowToHighDelay) QEVA_NOEXCEPT;

/* Pulse count and continue flag of one digital output. */
int DO_GetPulseOutputCount(int handle, int32_t i_lChannel, uint8_t *o_bContinue,
                           int32_t *o_lPulseCount) QEVA_NOEXCEPT;
int DO_SetPulseOutputCount(int handle, int32_t i_lChannel, uint8_t i_bContinue,
                           int32_t i_lPulseCount) QEVA_NOEXCEPT;

/* Copies the first i_groupNum bytes of the board's QEVA_DIAGNOSTIC_SIZE-byte diagnostic block
 * to o_byDiagnostic. @return 0, ERR_INVALID_PARAMETER (null o_byDiagnostic, i_groupNum not
 * below g_DevDoTotal), or the driver's result. */
int DO_GetDiagnostic(int handle, int32_t i_groupNum, uint8_t *o_byDiagnostic) QEVA_NOEXCEPT;

/* Bulk wrappers, as described above. */
int DI_GetDiFilterMiniSignalWidthAll(int handle, int32_t i_lCount, int32_t *o_lHighs,
                                     int32_t *o_lLows) QEVA_NOEXCEPT;
int DI_SetDiFilterMiniSignalWidthAll(int handle, int32_t i_lCount, const int32_t *i_lHighs,
                                     const int32_t *i_lLows) QEVA_NOEXCEPT;
int DO_GetPulseOutputWidthAndDelayTimeAll(int handle, int32_t i_lCount, int32_t *o_lPulseHighWidths,
                                          int32_t *o_lPulseLowWidths, int32_t *o_lHighToLowDelays,
                                          int32_t *o_lLowToHighDelays) QEVA_NOEXCEPT;
int DO_SetPulseOutputWidthAndDelayTimeAll(int handle, int32_t i_lCount,
                                          const int32_t *i_lPulseHighWidths,
                                          const int32_t *i_lPulseLowWidths,
                                          const int32_t *i_lHighToLowDelays,
                                          const int32_t *i_lLowToHighDelays) QEVA_NOEXCEPT;
int DO_GetPulseOutputCountAll(int handle, int32_t i_lCount, uint8_t *o_bContinues,
                              int32_t *o_lPulseCounts) QEVA_NOEXCEPT;
int DO_SetPulseOutputCountAll(int handle, int32_t i_lCount, const uint8_t *i_bContinues,
                              const int32_t *i_lPulseCounts) QEVA_NOEXCEPT;

/* ---- Counters and alarm latches (digital input channels) --------------------------------- */

/* Run flag, value and clearing of one input's counter; latch status and clearing of one
 * input's alarm latch. @return 0, ERR_INVALID_PARAMETER (null output, channel not below
 * g_DevDiTotal), or the driver's result. */
int CNT_GetStatus(int handle, int32_t i_lChannel, uint8_t *o_bCounting) QEVA_NOEXCEPT;
int CNT_SetStatus(int handle, int32_t i_lChannel, uint8_t i_bCounting) QEVA_NOEXCEPT;
int CNT_GetValue(int handle, int32_t i_lChannel, uint32_t *o_lValue) QEVA_NOEXCEPT;
int CNT_Clear(int handle, int32_t i_lChannel) QEVA_NOEXCEPT;
int ALM_GetLatchStatus(int handle, int32_t i_lChannel, uint8_t *o_byLatchStatus) QEVA_NOEXCEPT;
int ALM_SetLatchClear(int handle, int32_t i_lChannel) QEVA_NOEXCEPT;

/* Bulk wrappers, as described above; the two clearing wrappers act only on channels whose
 * flag entry equals 1 and skip every other value without a request. */
int CNT_GetStatusAll(int handle, int32_t i_lCount, uint8_t *o_bCountings) QEVA_NOEXCEPT;
int CNT_SetStatusAll(int handle, int32_t i_lCount, const uint8_t *i_bCountings) QEVA_NOEXCEPT;
int CNT_GetValueAll(int handle, int32_t i_lCount, uint32_t *o_lValues) QEVA_NOEXCEPT;
int CNT_ClearAll(int handle, int32_t i_lCount, const uint8_t *i_byClearFlags) QEVA_NOEXCEPT;
int ALM_GetLatchStatusAll(int handle, int32_t i_lCount, uint8_t *o_byLatchStatuses) QEVA_NOEXCEPT;
int ALM_SetLatchClearAll(int handle, int32_t i_lCount, const uint8_t *i_byClearFlags) QEVA_NOEXCEPT;

/* ---- Analog readings and ranges ---------------------------------------------------------- */

/* Reads one analog input. Once both pointers are known non-null the outputs are preset to 0.0
 * and status 255 (no reading); on success *o_byStatus is the board's reading status and
 * *o_fValue the reading (0.0 when the status is not 0). @return 0, ERR_INVALID_PARAMETER
 * (null pointer, channel not below g_DevAiTotal), or the driver's result. */
int AI_GetFloatValue(int handle, int i_lChannel, float *o_fValue,
                     uint8_t *o_byStatus) QEVA_NOEXCEPT;

/* Reads the block of QEVA_AI_BLOCK_SIZE readings and hands back the first i_lCount (1 to 8).
 * @return 0, ERR_INVALID_PARAMETER, or the driver's result. */
int AI_GetFloatValues(int handle, int i_lCount, float *o_fValues,
                      uint8_t *o_byStatuses) QEVA_NOEXCEPT;

/* Input range code of one analog input; the getter checks the channel against g_DevAiTotal,
 * the setter checks nothing. @return 0, ERR_INVALID_PARAMETER, or the driver's result. */
int AI_GetInputRange(int handle, int i_lChannel, uint8_t *o_byRange) QEVA_NOEXCEPT;
int AI_SetInputRange(int handle, int i_lChannel, uint8_t i_byRange) QEVA_NOEXCEPT;
int AI_GetInputRangeAll(int handle, int i_lCount, uint8_t *o_byRanges) QEVA_NOEXCEPT;
int AI_SetInputRangeAll(int handle, int i_lCount, const uint8_t *i_byRanges) QEVA_NOEXCEPT;

/* The analog channel enable mask. @return 0, ERR_INVALID_PARAMETER (null output), or the
 * driver's result. */
int AI_GetChannelEnabled(int handle, uint8_t *o_byEnabledMask) QEVA_NOEXCEPT;
int AI_SetChannelEnabled(int handle, uint8_t i_byEnabledMask) QEVA_NOEXCEPT;

/* ---- Analog conditioning ----------------------------------------------------------------- */

/* Auto filter enable byte and rate; the setter clamps the rate to 1-9. */
int AI_GetAutoFilterEnabled(int handle, uint8_t *o_byEnabled, int *o_lRate) QEVA_NOEXCEPT;
int AI_SetAutoFilterEnabled(int handle, uint8_t i_byEnabled, int i_lRate) QEVA_NOEXCEPT;
/* Progress (percent) and resulting sample rate of the board's auto filter scan. */
int AI_GetAutoFilterProgress(int handle, int *o_lProgress) QEVA_NOEXCEPT;
int AI_GetAutoFilterSampleRate(int handle, int *o_lSampleRate) QEVA_NOEXCEPT;
/* Starts the auto filter scan. */
int AI_SetAutoFilter(int handle) QEVA_NOEXCEPT;
/* Runs a whole scan: starts it, polls the progress once a second until it reaches 100, then
 * reads the sample rate into *o_lSampleRate (0 on failure). Writes "Percent = N" lines.
 * @return 0, ERR_INVALID_PARAMETER for a null o_lSampleRate, or the failing step's status. */
int AI_ScanAutoFilterRate(int handle, int *o_lSampleRate) QEVA_NOEXCEPT;
/* Integration mode: bits 7 and 5 (mask 0xA0) of the module configuration byte. */
int AI_GetIntegrationMode(int handle, uint8_t *o_byMode) QEVA_NOEXCEPT;
int AI_SetIntegrationMode(int handle, uint8_t i_mode) QEVA_NOEXCEPT;
/* Burnout detection (0 or 1; above 1 gives ERR_INVALID_PARAMETER) and burnout value. */
int AI_GetBurnoutDetect(int handle, uint8_t *o_byBurnoutDetect) QEVA_NOEXCEPT;
int AI_SetBurnoutDetect(int handle, uint8_t i_byBurnoutDetect) QEVA_NOEXCEPT;
int AI_GetBurnoutValue(int handle, uint8_t *o_byBurnoutValue) QEVA_NOEXCEPT;
int AI_SetBurnoutValue(int handle, uint8_t i_byBurnoutValue) QEVA_NOEXCEPT;

/* ---- CRC-16 ------------------------------------------------------------------------------ */

/* CRC-16/MODBUS of the first `length` bytes of buffer. crcOut[0] receives the CRC's low byte
 * and crcOut[1] its high byte (the order they travel in a frame). buffer (for a length above 0)
 * and crcOut must be valid: a null pointer crashes, as in the C library's string functions.
 * @return crcOut[0] * 256 + crcOut[1], the CRC value with its bytes swapped. */
uint16_t CRC16(const uint8_t *buffer, uint16_t length, uint8_t *crcOut) QEVA_NOEXCEPT;

/* Checks the CRC trailer (last two bytes) of a frame of *frameLen bytes. On a match sets the
 * trailer bytes to 0, reduces *frameLen by 2 and returns 1; otherwise (also for a length of 2
 * or less) changes nothing and returns 0. frame and frameLen must be valid (a null one crashes). */
int ValidCRC(uint8_t *frame, uint8_t *frameLen) QEVA_NOEXCEPT;

/* ---- Firmware download ------------------------------------------------------------------- */

/* Puts the board into download mode. Writes "lib: FWDL_ChgToDownloadMode ok." or its failure
 * line. @return 0 or the driver's result. */
int FWDL_ChgToDownloadMode(int handle) QEVA_NOEXCEPT;
/* Reads the board's mode byte (non-zero in download mode) into *o_mode and writes it in a line.
 * @return 0, ERR_INVALID_PARAMETER (o_mode null; no request), or the driver's result (*o_mode
 *         untouched). */
int FWDL_ReadMode(int handle, uint8_t *o_mode) QEVA_NOEXCEPT;
/* Opens the transfer. Writes "lib: FWDL_DownloadStart ok." or its failure line.
 * @return 0 or the driver's result. */
int FWDL_DownloadStart(int handle) QEVA_NOEXCEPT;
/* Sends one packet of sendLen bytes (1 to QEVA_FWDL_PACKET_MAX; 0 returns 0 without a request)
 * and copies the reply frame to recvBuf with its length at *recvLen. A reply length the driver
 * gives below 0 counts as 0 and one above QEVA_FWDL_REPLY_SIZE as that size, so at most
 * QEVA_FWDL_REPLY_SIZE bytes are copied. Writes a line only when the driver fails; recvBuf and
 * *recvLen are then untouched.
 * @return 0, ERR_INVALID_PARAMETER (sendBuf, recvBuf or recvLen null, checked first; sendLen
 *         below 0 or above QEVA_FWDL_PACKET_MAX; no request), or the driver's result. */
int FWDL_TransmitPacket(int handle, const uint8_t *sendBuf, int sendLen, uint8_t *recvBuf,
                        int *recvLen) QEVA_NOEXCEPT;
/* Downloads a firmware image file: reads it whole into memory before the board is touched,
 * enters download mode (change, mode byte non-zero, start), sends numbered data packets of 64
 * bytes, checks the CRC and result byte of each reply, and ends with a final packet carrying the
 * image CRC. Progress and failures are written to standard output. Kept as the board expects:
 * - the last data packet carries the size mod 64 bytes, so an image whose size is a multiple of
 *   64 ends with an empty data packet;
 * - the packet index holds bits 15-0 of the packet number (packet 65536 is sent as index 0);
 * - the image CRC is computed with the image size as CRC16's 16-bit count, so an image of 64 KiB
 *   or more carries the CRC of its first (size mod 65536) bytes;
 * - the final packet's outcome is not examined: the result is 0 even when its transfer fails.
 * Each packet is sent once; after a failure no further request is issued.
 * The image must be a regular file: it is opened without blocking and checked on the open
 * descriptor, so a FIFO, device, socket or directory is refused before the board is touched, as
 * is a file that reads shorter or longer than its size (a /proc file, one changed while read).
 * A regular empty file is an image of 0 bytes.
 * @return 0; ERR_FWDL_FILE_OPEN when filePath is null or not a regular file that can be opened
 *         ("open failure"), or the file cannot be sized (2 GiB or more), held or read in full,
 *         before any request; ERR_FWDL_ENTER_DOWNLOAD when a step into download mode fails or
 *         the mode byte is 0; ERR_FWDL_CHECKSUM when a reply fails its CRC check;
 *         ERR_FWDL_TRANSFER when a data packet's transfer fails or the board rejects it;
 *         from version 1.2 on, ERR_FWDL_BUSY, before any request, while another download holds
 *         the board (see the extensions of version 1.2). */
int FWDL_SendBinaryData(int handle, const char *filePath) QEVA_NOEXCEPT;

/* ==== Extensions ===========================================================================
 * Added in version 1.1 beside the interface above, which they leave unchanged; exported under
 * the version node QEVAAPI_1.1. A program that uses them needs libqevaapi.so.1 of version 1.1
 * or later: QevaIO_GetLibraryVersion tells which version was loaded. */

#define QEVA_VERSION_MAJOR 1
#define QEVA_VERSION_MINOR 2
#define QEVA_VERSION_PATCH 0

/* ---- Library version --------------------------------------------------------------------- */

/* The version of the loaded library. Stores its numbers through the pointers that are not
 * null. @return the version text, e.g. "1.2.0" (static storage, never null). */
const char *QevaIO_GetLibraryVersion(int *o_major, int *o_minor, int *o_patch) QEVA_NOEXCEPT;

/* ---- Routing the library's lines --------------------------------------------------------- */

/* Receives one line the library would have written to standard output: `length` bytes at
 * `bytes`, exactly as they would have been written (line end included; not NUL-terminated, may
 * hold any byte). Called on the thread of the library call that writes the line. */
typedef void (*QevaLogHandler)(const char *bytes, size_t length, void *user);

/* Hands every later line to `handler` (with `user`) instead of writing it to standard output; a
 * null handler restores standard output. Without a call the library writes to standard output.
 * Safe to call while other threads use the library: each line goes whole either to the previous
 * or to the new handler (a line being written during the call may still reach the previous one).
 * The handler may call the library, including QevaIO_SetLogHandler. */
void QevaIO_SetLogHandler(QevaLogHandler handler, void *user) QEVA_NOEXCEPT;

/* ---- Firmware download with progress ------------------------------------------------------ */

/* Told of a download's progress: after each data packet the board accepted, `packets_done` of
 * `packets_total` packets have gone out (packets_total counts the data packets and the final
 * packet); the last call, with packets_done == packets_total, follows the final packet and
 * carries its driver result in `final_result` (0: the driver took it; its outcome is not
 * examined, as the board may already be restarting). `final_result` is 0 in every other call.
 * Called on the downloading thread. It cannot cancel the download: a transfer stopped midway
 * leaves the board in download mode, so the loop never stops on the caller's behalf. */
typedef void (*QevaProgressCallback)(int32_t packets_done, int32_t packets_total, int final_result,
                                     void *user);

/* FWDL_SendBinaryData with progress: the same requests in the same order, the same lines, the
 * same results; `progress` (may be null) is called as described above, with `user`. */
int FWDL_SendBinaryDataWithProgress(int handle, const char *filePath, QevaProgressCallback progress,
                                    void *user) QEVA_NOEXCEPT;

/* ==== Extensions of version 1.2 ============================================================
 * Exported under the version node QEVAAPI_1.2: a program that uses them needs libqevaapi.so.1 of
 * version 1.2 or later.
 *
 * One download at a time per board. Every whole download (FWDL_SendBinaryData,
 * FWDL_SendBinaryDataWithProgress and FWDL_SendImage) holds an exclusive flock on the device
 * handle from just before its first request until it returns, taken without waiting. While one
 * holds it, another download on any handle of the same board, in this process or another, is
 * refused before its first request, as is one on the same handle (or a duplicate of it) from
 * another thread or from the progress callback: it writes "lib: NAME() refused: another download
 * holds the board\r\n" and returns ERR_FWDL_BUSY. The lock is the open node's, as other device
 * tools serialise access: a lock the caller itself holds on the same handle is shared with the
 * download and released when it returns. A handle that takes no lock at all (not a descriptor that
 * flock accepts) downloads as before. The single-request FWDL_ operations take no lock. */

#define ERR_FWDL_BUSY 0x400C0006          /* another download holds the board; nothing was sent */
#define ERR_FWDL_IMAGE_REFUSED 0x400C0007 /* the image breaks a rule of the image check */
#define ERR_FWDL_STOPPED 0x400C0008       /* the progress callback stopped the download midway */

/* ---- The image check ----------------------------------------------------------------------- */

/* The rules an image must meet before FWDL_SendImage sends it (FWDL_SendBinaryData keeps its own,
 * looser ones): a regular file read whole, not empty (flashing nothing leaves a board without
 * firmware) and below QEVA_IMAGE_SIZE_LIMIT bytes (from there on packet numbers would repeat,
 * as the packet index holds 16 bits). An image of QEVA_IMAGE_CRC_SPAN bytes or more is accepted
 * with a warning: its image CRC covers only the first (size mod QEVA_IMAGE_CRC_SPAN) bytes, as
 * the download protocol defines it. */
#define QEVA_IMAGE_SIZE_LIMIT 4194304
#define QEVA_IMAGE_CRC_SPAN 65536

/* QevaImageCheck.refusal: the rule an image broke. */
#define QEVA_IMAGE_ACCEPTED 0
#define QEVA_IMAGE_CANNOT_OPEN 1 /* the path cannot be opened (error_number says why) */
#define QEVA_IMAGE_NOT_REGULAR 2 /* a directory, FIFO, device or socket */
#define QEVA_IMAGE_UNREADABLE 3  /* reading failed (error_number), or the file changed meanwhile */
#define QEVA_IMAGE_EMPTY 4
#define QEVA_IMAGE_TOO_LARGE 5

/* QevaImageCheck.warnings, bits. */
#define QEVA_IMAGE_WARN_PARTIAL_CRC 0x1 /* the image CRC covers only crc_covers bytes */

/* Size of the two texts of a QevaImageCheck, terminator included. */
#define QEVA_IMAGE_TEXT_SIZE 160

/* What the check found, and the download's plan for an accepted image. The plan's numbers are
 * filled for an accepted or empty image; a refusal otherwise leaves them 0 but for `size` of an
 * image refused as too large (at most UINT32_MAX). */
typedef struct QevaImageCheck {
  uint32_t size;        /* image bytes */
  int32_t data_packets; /* size / 64 + 1 */
  int32_t packets;      /* data packets and the final packet */
  int32_t requests;     /* driver requests of the download: 3 into download mode + packets */
  uint32_t crc_covers;  /* bytes the image CRC covers: size mod QEVA_IMAGE_CRC_SPAN */
  uint16_t image_crc;   /* the CRC-16 value the final packet carries (low byte first) */
  uint16_t reserved;    /* 0 */
  int32_t refusal;      /* QEVA_IMAGE_ACCEPTED or the rule broken */
  int32_t error_number; /* the errno value of a failed open or read, else 0 */
  uint32_t warnings;    /* QEVA_IMAGE_WARN_ bits of an accepted image */
  char reason[QEVA_IMAGE_TEXT_SIZE];  /* why it was refused, e.g. "it is empty; ..."; else "" */
  char warning[QEVA_IMAGE_TEXT_SIZE]; /* the warnings in words; "" when there are none */
} QevaImageCheck;

/* Checks `size` bytes at `image` (may be null when size is 0) and fills *o_check. Touches no
 * board and writes no line. @return 0 for an accepted image, ERR_FWDL_IMAGE_REFUSED (empty, too
 * large), or ERR_INVALID_PARAMETER for a null o_check or a null image with a size above 0
 * (*o_check untouched). */
int FWDL_CheckImage(const uint8_t *image, size_t size, QevaImageCheck *o_check) QEVA_NOEXCEPT;

/* Reads the image file at `path` whole, as FWDL_SendBinaryData reads it (opened without
 * blocking, only a regular file, refused when it reads shorter or longer than its size), and
 * checks it as FWDL_CheckImage does. When it is accepted and o_image is not null, *o_image
 * receives a heap copy of its check.size bytes, to be sent with FWDL_SendImage and released with
 * FWDL_FreeImage; otherwise *o_image (when o_image is not null) is set to null. With a null
 * o_image the file is only checked. Touches no board and writes no line.
 * @return 0; ERR_FWDL_FILE_OPEN (null path, cannot open, not regular, cannot read whole or hold);
 *         ERR_FWDL_IMAGE_REFUSED (empty, too large); ERR_INVALID_PARAMETER for a null o_check
 *         (nothing read). */
int FWDL_ReadImageFile(const char *path, QevaImageCheck *o_check, uint8_t **o_image) QEVA_NOEXCEPT;

/* Releases an image that FWDL_ReadImageFile handed out; null is allowed. */
void FWDL_FreeImage(uint8_t *image) QEVA_NOEXCEPT;

/* ---- Firmware download from a buffer ----------------------------------------------------------
 */

/* Told of a download's progress as QevaProgressCallback is, and returns whether to go on: a
 * non-zero result after a data packet stops the download there (the result after the final
 * packet is ignored). A stopped download leaves the board in download mode: run a whole
 * download again to recover. */
typedef int (*QevaDownloadProgress)(int32_t packets_done, int32_t packets_total, int final_result,
                                    void *user);

/* Downloads the `size` bytes at `image`: the caller sends exactly the bytes it checked. The image
 * is checked first as FWDL_CheckImage does; a refused one writes "lib: FWDL_SendImage() refused:
 * REASON\r\n" and is not sent. Then, holding the download lock, the same requests and lines as
 * FWDL_SendBinaryData from the change to download mode on, the filesize line naming
 * FWDL_SendImage, with two differences: `progress` (may be null) can stop the download after a
 * data packet ("lib: FWDL_SendImage() stopped by the caller after packet N of M\r\n", then the
 * closing line with isDownloadFail 1), and a final packet that the board answers with a valid
 * frame whose result byte is 0 (it did not receive the image whole) ends the download with
 * "[DL]check result fail\r" and ERR_FWDL_TRANSFER; a final packet whose transfer fails or whose
 * reply is no valid frame is not examined, as the board may already be restarting.
 * @return 0; ERR_INVALID_PARAMETER (image null with a size above 0; no line);
 *         ERR_FWDL_IMAGE_REFUSED; ERR_FWDL_BUSY; ERR_FWDL_ENTER_DOWNLOAD; ERR_FWDL_CHECKSUM;
 *         ERR_FWDL_TRANSFER; ERR_FWDL_STOPPED, each as for FWDL_SendBinaryData or above. */
int FWDL_SendImage(int handle, const uint8_t *image, size_t size, QevaDownloadProgress progress,
                   void *user) QEVA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QEVAAPI_H */
