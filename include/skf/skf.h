/*
 * skf.h - public interface of the skf library.
 *
 * The library gives applications the GM/T 0016 smart-token interface ("SKF")
 * to one family of USB security tokens. This header declares the base types,
 * the packed GM/T 0016 structures, status codes, algorithm identifiers and
 * every exported function. It is plain C and can be included from C and C++.
 *
 * Conventions shared by all functions:
 * - Every function returns a 32-bit status code (SAR_OK on success) unless
 *   its comment says otherwise.
 * - Handles are opaque pointer-sized values; they are never pointers to
 *   memory and must not be dereferenced.
 * - Size queries: a null output buffer asks for the needed length, which is
 *   stored in the length argument with SAR_OK; a buffer that is too small
 *   gives SAR_BUFFER_TOO_SMALL with the needed length stored.
 * - 32-bit header fields of the structures are in host byte order; big numbers
 *   are big-endian and right-aligned in their fields (a 256-bit SM2 value
 *   fills the last 32 bytes of a 64-byte field).
 */
#ifndef SKF_SKF_H
#define SKF_SKF_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#include <windows.h>
#endif

/* ------------------------------------------------------------------------ */
/* Calling convention and symbol export                                      */

#if defined(_WIN32)
#define SKF_API __stdcall
#if defined(SKF_STATIC)
#define SKF_EXPORT
#elif defined(SKF_BUILDING_LIBRARY)
#define SKF_EXPORT __declspec(dllexport)
#else
#define SKF_EXPORT __declspec(dllimport)
#endif
#else
#define SKF_API
#if defined(__GNUC__) || defined(__clang__)
#define SKF_EXPORT __attribute__((visibility("default")))
#else
#define SKF_EXPORT
#endif
#endif

/* Compile-time layout checks; silent on compilers without static assertions. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSC_VER) && _MSC_VER >= 1600))
#define SKF_STATIC_ASSERT(cond, msg) static_assert(cond, msg);
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define SKF_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg);
#else
#define SKF_STATIC_ASSERT(cond, msg)
#endif

/* ------------------------------------------------------------------------ */
/* Base types. Their sizes are the same on every platform: ULONG and DWORD   */
/* are 32 bits also where the C type "unsigned long" is 64 bits.             */

#if defined(_WIN32)
/* <windows.h> already defines BYTE, CHAR, SHORT, USHORT, WORD, INT, UINT,
 * LONG, ULONG, DWORD, BOOL, LPSTR and HANDLE with the same sizes. */
#else
typedef uint8_t BYTE;
typedef char CHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef uint16_t WORD;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef CHAR *LPSTR;
typedef void *HANDLE;
#endif

typedef uint32_t FLAGS;
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

SKF_STATIC_ASSERT(sizeof(BYTE) == 1, "BYTE must be 8 bits")
SKF_STATIC_ASSERT(sizeof(USHORT) == 2, "USHORT must be 16 bits")
SKF_STATIC_ASSERT(sizeof(ULONG) == 4, "ULONG must be 32 bits")
SKF_STATIC_ASSERT(sizeof(DWORD) == 4, "DWORD must be 32 bits")
SKF_STATIC_ASSERT(sizeof(LONG) == 4, "LONG must be 32 bits")
SKF_STATIC_ASSERT(sizeof(BOOL) == 4, "BOOL must be 32 bits")
SKF_STATIC_ASSERT(sizeof(HANDLE) == sizeof(void *), "HANDLE must be pointer-sized")

/* PIN types. */
#define ADMIN_TYPE 0
#define USER_TYPE 1

/* ------------------------------------------------------------------------ */
/* Sizes of structure fields                                                 */

#define MAX_RSA_MODULUS_LEN 256  /* bytes: the largest RSA key is 2048 bits */
#define MAX_RSA_EXPONENT_LEN 4   /* bytes */
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512
#define MAX_IV_LEN 32
#define MAX_FILE_NAME_SIZE 32

/* ------------------------------------------------------------------------ */
/* Structures, packed as published (no padding between fields). Their        */
/* 32-bit fields may therefore be unaligned: read and write them by value    */
/* (or with memcpy), never through a ULONG pointer or a C++ reference.       */

#pragma pack(push, 1)

typedef struct Struct_Version {
  BYTE major;
  BYTE minor;
} VERSION;

/* Device information, 294 bytes. */
typedef struct Struct_DEVINFO {
  VERSION Version;
  CHAR Manufacturer[64];
  CHAR Issuer[64];
  CHAR Label[32];
  CHAR SerialNumber[32];
  VERSION HWVersion;
  VERSION FirmwareVersion;
  ULONG AlgSymCap;
  ULONG AlgAsymCap;
  ULONG AlgHashCap;
  ULONG DevAuthAlgId;
  ULONG TotalSpace;
  ULONG FreeSpace;
  ULONG MaxECCBufferSize;
  ULONG MaxBufferSize;
  BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

/* RSA public key, 268 bytes. */
typedef struct Struct_RSAPUBLICKEYBLOB {
  ULONG AlgID;
  ULONG BitLen;
  BYTE Modulus[MAX_RSA_MODULUS_LEN];
  BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

/* RSA private key with its CRT values, 1164 bytes. */
typedef struct Struct_RSAPRIVATEKEYBLOB {
  ULONG AlgID;
  ULONG BitLen;
  BYTE Modulus[MAX_RSA_MODULUS_LEN];
  BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
  BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
  BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
  BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

/* SM2 public key, 132 bytes. */
typedef struct Struct_ECCPUBLICKEYBLOB {
  ULONG BitLen;
  BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

/* SM2 private key, 68 bytes. */
typedef struct Struct_ECCPRIVATEKEYBLOB {
  ULONG BitLen;
  BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

/* SM2 ciphertext. The structure ends in CipherLen bytes of ciphertext; the
 * declared size (165 bytes) holds one. Callers that receive a ciphertext
 * allocate room for the whole of it behind the fixed 164-byte part. */
typedef struct Struct_ECCCIPHERBLOB {
  BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
  BYTE HASH[32];
  ULONG CipherLen;
  BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

/* SM2 signature (r, s), 128 bytes. */
typedef struct Struct_ECCSIGNATUREBLOB {
  BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

/* An SM2 key pair for import: the private key enciphered with a session key
 * that is itself enciphered to the container's signature public key. The
 * embedded ECCCIPHERBLOB ends the structure; its ciphertext follows it. */
typedef struct Struct_ENVELOPEDKEYBLOB {
  ULONG Version;
  ULONG ulSymmAlgID;
  ULONG ulBits;
  BYTE cbEncryptedPriKey[64];
  ECCPUBLICKEYBLOB PubKey;
  ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

/* Parameters of a block-cipher or MAC operation, 44 bytes. */
typedef struct Struct_BLOCKCIPHERPARAM {
  BYTE IV[MAX_IV_LEN];
  ULONG IVLen;
  ULONG PaddingType;
  ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

/* File attributes, 44 bytes. */
typedef struct Struct_FILEATTRIBUTE {
  CHAR FileName[MAX_FILE_NAME_SIZE];
  ULONG FileSize;
  ULONG ReadRights;
  ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

#pragma pack(pop)

SKF_STATIC_ASSERT(sizeof(VERSION) == 2, "VERSION layout")
SKF_STATIC_ASSERT(sizeof(DEVINFO) == 294, "DEVINFO layout")
SKF_STATIC_ASSERT(sizeof(RSAPUBLICKEYBLOB) == 268, "RSAPUBLICKEYBLOB layout")
SKF_STATIC_ASSERT(sizeof(RSAPRIVATEKEYBLOB) == 1164, "RSAPRIVATEKEYBLOB layout")
SKF_STATIC_ASSERT(sizeof(ECCPUBLICKEYBLOB) == 132, "ECCPUBLICKEYBLOB layout")
SKF_STATIC_ASSERT(sizeof(ECCPRIVATEKEYBLOB) == 68, "ECCPRIVATEKEYBLOB layout")
SKF_STATIC_ASSERT(sizeof(ECCCIPHERBLOB) == 165, "ECCCIPHERBLOB layout")
SKF_STATIC_ASSERT(sizeof(ECCSIGNATUREBLOB) == 128, "ECCSIGNATUREBLOB layout")
SKF_STATIC_ASSERT(sizeof(ENVELOPEDKEYBLOB) == 373, "ENVELOPEDKEYBLOB layout")
SKF_STATIC_ASSERT(sizeof(BLOCKCIPHERPARAM) == 44, "BLOCKCIPHERPARAM layout")
SKF_STATIC_ASSERT(sizeof(FILEATTRIBUTE) == 44, "FILEATTRIBUTE layout")

/* ------------------------------------------------------------------------ */
/* Status codes                                                              */

#define SAR_OK 0x00000000
#define SAR_FAIL 0x0A000001
#define SAR_UNKNOWNERR 0x0A000002
#define SAR_NOTSUPPORTYETERR 0x0A000003
#define SAR_FILEERR 0x0A000004
#define SAR_INVALIDHANDLEERR 0x0A000005
#define SAR_INVALIDPARAMERR 0x0A000006
#define SAR_READFILEERR 0x0A000007
#define SAR_WRITEFILEERR 0x0A000008
#define SAR_NAMELENERR 0x0A000009
#define SAR_KEYUSAGEERR 0x0A00000A
#define SAR_MODULUSLENERR 0x0A00000B
#define SAR_NOTINITIALIZEERR 0x0A00000C
#define SAR_OBJERR 0x0A00000D
#define SAR_MEMORYERR 0x0A00000E
#define SAR_TIMEOUTERR 0x0A00000F
#define SAR_INDATALENERR 0x0A000010
#define SAR_INDATAERR 0x0A000011
#define SAR_GENRANDERR 0x0A000012
#define SAR_HASHOBJERR 0x0A000013
#define SAR_HASHERR 0x0A000014
#define SAR_GENRSAKEYERR 0x0A000015
#define SAR_RSAMODULUSLENERR 0x0A000016
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017
#define SAR_RSAENCERR 0x0A000018
#define SAR_RSADECERR 0x0A000019
#define SAR_HASHNOTEQUALERR 0x0A00001A
#define SAR_KEYNOTFOUNTERR 0x0A00001B
#define SAR_CERTNOTFOUNTERR 0x0A00001C
#define SAR_NOTEXPORTERR 0x0A00001D
#define SAR_DECRYPTPADERR 0x0A00001E
#define SAR_MACLENERR 0x0A00001F
#define SAR_BUFFER_TOO_SMALL 0x0A000020
#define SAR_KEYINFOTYPEERR 0x0A000021
#define SAR_NOT_EVENTERR 0x0A000022
#define SAR_DEVICE_REMOVED 0x0A000023
#define SAR_PIN_INCORRECT 0x0A000024
#define SAR_PIN_LOCKED 0x0A000025
#define SAR_PIN_INVALID 0x0A000026
#define SAR_PIN_LEN_RANGE 0x0A000027
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029
#define SAR_USER_TYPE_INVALID 0x0A00002A
#define SAR_APPLICATION_NAME_INVALID 0x0A00002B
#define SAR_APPLICATION_EXISTS 0x0A00002C
#define SAR_USER_NOT_LOGGED_IN 0x0A00002D
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002E
#define SAR_FILE_ALREADY_EXIST 0x0A00002F
#define SAR_NO_ROOM 0x0A000030
#define SAR_FILE_NOT_EXIST 0x0A000031
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032

/* Codes of this token family. Several come straight from a token status word
 * that has no standard meaning; those are named after the status word. */

/* Key generation or key-pair import refused on the host because no user is
 * logged in to the application (SM2 key generation and import, import of an
 * enciphered RSA key pair). */
#define SKF_SAR_LOGIN_REQUIRED 0x0B000033
/* The token answered 0x6B00: wrong parameters P1-P2. */
#define SKF_SAR_WRONG_P1P2 0x0B000034
/* The token answered 0x6A91 or 0x6A94. */
#define SKF_SAR_SW_6A91_6A94 0x0B000035
/* The token answered 0x6E02. */
#define SKF_SAR_SW_6E02 0x0B000036
/* The token answered 0x6A9A. */
#define SKF_SAR_SW_6A9A 0x0B000038
/* The token waits for the user (a finger on the sensor, a confirmation on
 * the token, another enrolment press; status words 0x6F01, 0x6F0D): call the
 * function again. */
#define SKF_SAR_PENDING 0x0B000039
/* The operation was cancelled: the fingerprint login was cancelled with
 * SKF_CancelVerifyFinger, or the token answered 0x6F02 or 0x6F0C. */
#define SKF_SAR_CANCELLED 0x0B000040
/* The token answered 0x6F09. */
#define SKF_SAR_SW_6F09 0x0C000001
/* The token answered 0x6F0A. */
#define SKF_SAR_SW_6F0A 0x0C000002
/* The token answered 0x6F0B. */
#define SKF_SAR_SW_6F0B 0x0C000003
/* E-seal functions: the application handle is not known. */
#define SKF_SAR_ESEAL_INVALID_APPLICATION 0xE0500006
/* E-seal functions: the output buffer is too small for the seal data. */
#define SKF_SAR_ESEAL_BUFFER_TOO_SMALL 0xE050000A

/* Failures of the exchange with the token. A token status word without a
 * status code of its own is also returned as itself (0x0000xxxx). */
/* The command could not be encoded (for example an empty label). */
#define SKF_SAR_COMMAND_NOT_ENCODABLE 0x00008001
/* The device is gone, or sending to it failed. */
#define SKF_SAR_SEND_FAILED 0x00008003
/* Receiving the token's reply failed. */
#define SKF_SAR_RECEIVE_FAILED 0x00008004
/* The token's reply was shorter than a status word. */
#define SKF_SAR_SHORT_REPLY 0x00008005

/* ------------------------------------------------------------------------ */
/* Algorithm identifiers                                                     */

/* Symmetric algorithms: the low bits give the mode (1 ECB, 2 CBC, 4 CFB,
 * 8 OFB, 0x10 MAC). */
#define SGD_SM1_ECB 0x00000101
#define SGD_SM1_CBC 0x00000102
#define SGD_SM1_CFB 0x00000104
#define SGD_SM1_OFB 0x00000108
#define SGD_SM1_MAC 0x00000110
#define SGD_SSF33_ECB 0x00000201
#define SGD_SSF33_CBC 0x00000202
#define SGD_SSF33_CFB 0x00000204
#define SGD_SSF33_OFB 0x00000208
#define SGD_SSF33_MAC 0x00000210
#define SGD_SM4_ECB 0x00000401
#define SGD_SM4_CBC 0x00000402
#define SGD_SM4_CFB 0x00000404
#define SGD_SM4_OFB 0x00000408
#define SGD_SM4_MAC 0x00000410

/* Further symmetric algorithms of this token family, accepted wherever a
 * symmetric algorithm identifier is taken. They are named after the cipher
 * family with their key and block size: DES (8-byte key, 8-byte block),
 * two-key triple DES (16, 8), three-key triple DES (24, 8), AES (16, 24 or
 * 32, block 16). */
#define SKF_ALG_DES3_ECB 0x00000001 /* same as SKF_ALG_DES3_3KEY_ECB */
#define SKF_ALG_DES3_CBC 0x00000002 /* same as SKF_ALG_DES3_3KEY_CBC */
#define SKF_ALG_DES_ECB 0x00000801
#define SKF_ALG_DES_CBC 0x00000802
#define SKF_ALG_DES3_2KEY_ECB 0x00001001
#define SKF_ALG_DES3_2KEY_CBC 0x00001002
#define SKF_ALG_DES3_3KEY_ECB 0x00002001
#define SKF_ALG_DES3_3KEY_CBC 0x00002002
#define SKF_ALG_AES128_ECB 0x00004001
#define SKF_ALG_AES128_CBC 0x00004002
#define SKF_ALG_AES192_ECB 0x00008001
#define SKF_ALG_AES192_CBC 0x00008002
#define SKF_ALG_AES256_ECB 0x00010001
#define SKF_ALG_AES256_CBC 0x00010002

/* The token's own identifiers of the same algorithms. The library translates
 * the identifiers above into these; they may also be passed directly. */
#define SKF_TOKEN_ALG_AES128_ECB 0x80000111
#define SKF_TOKEN_ALG_AES128_CBC 0x80000112
#define SKF_TOKEN_ALG_AES192_ECB 0x80000121
#define SKF_TOKEN_ALG_AES192_CBC 0x80000122
#define SKF_TOKEN_ALG_AES256_ECB 0x80000141
#define SKF_TOKEN_ALG_AES256_CBC 0x80000142
#define SKF_TOKEN_ALG_DES_ECB 0x80000211
#define SKF_TOKEN_ALG_DES_CBC 0x80000212
#define SKF_TOKEN_ALG_DES3_2KEY_ECB 0x80000221
#define SKF_TOKEN_ALG_DES3_2KEY_CBC 0x80000222
#define SKF_TOKEN_ALG_DES3_3KEY_ECB 0x80000241
#define SKF_TOKEN_ALG_DES3_3KEY_CBC 0x80000242

/* Asymmetric algorithms. */
#define SGD_RSA 0x00010000
#define SGD_SM2_1 0x00020100 /* SM2 signature */
#define SGD_SM2_2 0x00020200 /* SM2 key exchange */
#define SGD_SM2_3 0x00020400 /* SM2 encryption */

/* Hash algorithms. */
#define SGD_SM3 0x00000001
#define SGD_SHA1 0x00000002
#define SGD_SHA256 0x00000004
/* Hash algorithms of this token family, passed to the token as they are.
 * SKF_HASH_EXT_81 gives a 16-byte result; the size query of the others
 * reports 0. */
#define SKF_HASH_EXT_80 0x00000080
#define SKF_HASH_EXT_81 0x00000081
#define SKF_HASH_EXT_82 0x00000082
#define SKF_HASH_EXT_83 0x00000083

/* BLOCKCIPHERPARAM.PaddingType. */
#define SKF_PADDING_NONE 0
#define SKF_PADDING_PKCS7 1 /* n bytes of value n; a whole block on aligned data */

/* ------------------------------------------------------------------------ */
/* Other constants                                                           */

/* SKF_GetDevState results. */
#define DEV_ABSENT_STATE 0x00000000
#define DEV_PRESENT_STATE 0x00000001
#define DEV_UNKNOW_STATE 0x00000002

/* SKF_WaitForDevEvent events. */
#define SKF_DEV_EVENT_INSERTED 1
#define SKF_DEV_EVENT_REMOVED 2

/* Rights of applications (create-file right) and of files (read and write
 * rights). */
#define SECURE_NEVER_ACCOUNT 0x00000000
#define SECURE_ADM_ACCOUNT 0x00000001
#define SECURE_USER_ACCOUNT 0x00000010
#define SECURE_ADM_OR_USER_ACCOUNT 0x00000011
#define SECURE_EVERYONE_ACCOUNT 0x000000FF
#define SECURE_ANYONE_ACCOUNT SECURE_EVERYONE_ACCOUNT

/* SKF_GetContainerType results. */
#define SKF_CONTAINER_TYPE_EMPTY 0
#define SKF_CONTAINER_TYPE_RSA 1
#define SKF_CONTAINER_TYPE_SM2 2

/* ulKeySpec of SKFEX_RSADecrypt and SKFEX_ECCDecrypt: which key pair of the
 * container decrypts. */
#define SKF_KEYSPEC_EXCHANGE 1
#define SKF_KEYSPEC_SIGNATURE 2

/* ulAttr of VKF_SetApplicationExtAtttr. */
#define VKF_APP_ATTR_SET_LOGGED_IN 0x80002003   /* treat the user as logged in */
#define VKF_APP_ATTR_CLEAR_LOGGED_IN 0x80002004 /* withdraw that state */

/* ------------------------------------------------------------------------ */
/* Functions                                                                 */

#ifdef __cplusplus
extern "C" {
#endif

/* Devices: enumeration, connection, information, locking, raw commands. */
SKF_EXPORT ULONG SKF_API SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG *pulSize);
SKF_EXPORT ULONG SKF_API SKF_ConnectDev(LPSTR szName, DEVHANDLE *phDev);
SKF_EXPORT ULONG SKF_API SKF_DisConnectDev(DEVHANDLE hDev);
SKF_EXPORT ULONG SKF_API SKF_GetDevState(LPSTR szDevName, ULONG *pulDevState);
SKF_EXPORT ULONG SKF_API SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO *pDevInfo);
SKF_EXPORT ULONG SKF_API SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel);
SKF_EXPORT ULONG SKF_API SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
SKF_EXPORT ULONG SKF_API SKF_UnlockDev(DEVHANDLE hDev);
SKF_EXPORT ULONG SKF_API SKF_Transmit(DEVHANDLE hDev, BYTE *pbCommand, ULONG ulCommandLen,
                                      BYTE *pbData, ULONG *pulDataLen);
SKF_EXPORT ULONG SKF_API SKF_GenRandom(DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen);

/* Device extensions of this token family. */
/* Like SKF_GetDevInfo (without adding the capability bits to AlgHashCap);
 * also gives the token's two capability words. */
SKF_EXPORT ULONG SKF_API VKF_GetDeviceCaps(DEVHANDLE hDev, DEVINFO *pDevInfo,
                                           ULONG *pulCapability2, ULONG *pulCapability);
/* Gives a device handle for a token that the caller has opened itself;
 * hDevice is the operating system's handle of the open device (a file
 * descriptor cast to HANDLE on POSIX systems). The library does not close it. */
SKF_EXPORT ULONG SKF_API VKF_AddConnectedDev(LPSTR szDevName, HANDLE hDevice, DEVHANDLE *phDev);
/* The token's raw hardware serial number. */
SKF_EXPORT ULONG SKF_API VKF_GetRawHWSN(DEVHANDLE hDev, BYTE *pbData, ULONG *pulLen);
/* Writes the token's OEM information area at a 16-bit offset. */
SKF_EXPORT ULONG SKF_API VKF_WriteOemInfo(DEVHANDLE hDev, ULONG ulOffset, ULONG ulLen, BYTE *pbData);
/* Replaces the enumeration string and the device string (the token families
 * that are listed); a null or empty argument keeps its text. Always SAR_OK. */
SKF_EXPORT ULONG SKF_API VKF_SetEnumDeviceString(LPSTR szEnumString, LPSTR szDeviceString);

/* Device insertion and removal events. */
SKF_EXPORT ULONG SKF_API SKF_WaitForDevEvent(LPSTR szDevName, ULONG *pulDevNameLen, ULONG *pulEvent);
SKF_EXPORT ULONG SKF_API SKF_CancelWaitForDevEvent(void);

/* Handles. */
/* Closes a session-key, MAC or digest handle. */
SKF_EXPORT ULONG SKF_API SKF_CloseHandle(HANDLE hHandle);
/* Sets (VKF_APP_ATTR_SET_LOGGED_IN) or clears (VKF_APP_ATTR_CLEAR_LOGGED_IN)
 * the user's logged-in state of an application handle. */
SKF_EXPORT ULONG SKF_API VKF_SetApplicationExtAtttr(HAPPLICATION hApplication, ULONG ulAttr);

/* Device authentication and remote unblocking of the user PIN. */
SKF_EXPORT ULONG SKF_API SKF_DevAuth(DEVHANDLE hDev, BYTE *pbAuthData, ULONG ulLen);
SKF_EXPORT ULONG SKF_API SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen);
/* Draws the remote-unblock challenge (at most 31 bytes) from the token. */
SKF_EXPORT ULONG SKF_API SKF_GenRemoteUnblockRequest(HAPPLICATION hApplication, BYTE *pbRandom,
                                                     ULONG ulRandomLen);
/* Hands the administrator's response to the token, which installs the new
 * user PIN it carries. */
SKF_EXPORT ULONG SKF_API SKF_RemoteUnblockPIN(HAPPLICATION hApplication, BYTE *pbResponse,
                                              ULONG ulResponseLen, ULONG *pulRetryCount);
/* Computes a remote-unblock response from the first 16 challenge bytes, the
 * administrator PIN and the new user PIN, without a token. *pulResponseLen
 * holds the capacity on entry. Returns 0, or 1 when the output is too small
 * (nothing is written then). The Ex form pads the MAC input only when it is
 * not a whole number of blocks. */
SKF_EXPORT ULONG SKF_API VKF_GenRemoteUnlockResponse(BYTE *pbRandom, LPSTR szAdminPIN,
                                                     LPSTR szNewUserPIN, BYTE *pbResponse,
                                                     ULONG *pulResponseLen);
SKF_EXPORT ULONG SKF_API VKF_GenRemoteUnlockResponseEx(BYTE *pbRandom, LPSTR szAdminPIN,
                                                       LPSTR szNewUserPIN, BYTE *pbResponse,
                                                       ULONG *pulResponseLen);

/* PINs: login, status, change, unblock. */
/* A null or empty szPIN logs in with a fingerprint instead. */
SKF_EXPORT ULONG SKF_API SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                                       ULONG *pulRetryCount);
SKF_EXPORT ULONG SKF_API SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType,
                                        ULONG *pulMaxRetryCount, ULONG *pulRemainRetryCount,
                                        BOOL *pbDefaultPin);
SKF_EXPORT ULONG SKF_API SKF_ClearSecureState(HAPPLICATION hApplication);
SKF_EXPORT ULONG SKF_API SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin,
                                       LPSTR szNewPin, ULONG *pulRetryCount);
/* With an empty szNewUserPIN only the user's fingerprints are unblocked. */
SKF_EXPORT ULONG SKF_API SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN,
                                        LPSTR szNewUserPIN, ULONG *pulRetryCount);
/* Returns TRUE when the token reports the user logged in to the
 * application (ulPINType USER_TYPE only); this is a BOOL, not a status. */
SKF_EXPORT BOOL SKF_API SKF_IsVerifyPIN(HAPPLICATION hApplication, ULONG ulPINType);
/* The "MS" variants pass PIN bytes that the caller prepared, unchanged. */
SKF_EXPORT ULONG SKF_API SKF_VerifyPinMS(HAPPLICATION hApplication, ULONG ulPINType, BYTE *pbPIN,
                                         ULONG ulPINLen, ULONG *pulRetryCount);
SKF_EXPORT ULONG SKF_API SKF_ChangePinMS(HAPPLICATION hApplication, ULONG ulPINType,
                                         BYTE *pbOldPIN, ULONG ulOldPINLen, BYTE *pbNewPIN,
                                         ULONG ulNewPINLen, ULONG *pulRetryCount);
SKF_EXPORT ULONG SKF_API SKF_UnblockPinMS(HAPPLICATION hApplication, BYTE *pbAdminPIN,
                                          ULONG ulAdminPINLen, LPSTR szNewUserPIN,
                                          ULONG *pulRetryCount);

/* Applications. */
SKF_EXPORT ULONG SKF_API SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                               DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                               DWORD dwUserPinRetryCount,
                                               DWORD dwCreateFileRights,
                                               HAPPLICATION *phApplication);
/* Rewrites an existing application's PINs, retry counts and rights. */
SKF_EXPORT ULONG SKF_API SKF_UpdateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                               DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                               DWORD dwUserPinRetryCount,
                                               DWORD dwCreateFileRights,
                                               HAPPLICATION *phApplication);
SKF_EXPORT ULONG SKF_API SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize);
SKF_EXPORT ULONG SKF_API SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
SKF_EXPORT ULONG SKF_API SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName,
                                             HAPPLICATION *phApplication);
SKF_EXPORT ULONG SKF_API SKF_CloseApplication(HAPPLICATION hApplication);
/* Four information bytes of the application and its security state (0 when
 * nobody is logged in). */
SKF_EXPORT ULONG SKF_API SKF_GetApplicationInfoEx(HAPPLICATION hApplication, BYTE *pbInfo0,
                                                  BYTE *pbInfo1, BYTE *pbInfo2, BYTE *pbInfo3,
                                                  ULONG *pulSecureState);

/* Files. */
SKF_EXPORT ULONG SKF_API SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName,
                                        ULONG ulFileSize, ULONG ulReadRights,
                                        ULONG ulWriteRights);
SKF_EXPORT ULONG SKF_API SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
SKF_EXPORT ULONG SKF_API SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList,
                                       ULONG *pulSize);
SKF_EXPORT ULONG SKF_API SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName,
                                         FILEATTRIBUTE *pFileInfo);
SKF_EXPORT ULONG SKF_API SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                                      ULONG ulSize, BYTE *pbOutData, ULONG *pulOutLen);
SKF_EXPORT ULONG SKF_API SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName,
                                       ULONG ulOffset, BYTE *pbData, ULONG ulSize);
/* Read and write a file through a session key on the token. */
SKF_EXPORT ULONG SKF_API SKF_EncryptReadFile(HANDLE hKey, LPSTR szFileName, ULONG ulOffset,
                                             ULONG ulSize, BYTE *pbOutData, ULONG *pulOutLen);
SKF_EXPORT ULONG SKF_API SKF_EncryptWriteFile(HANDLE hKey, LPSTR szFileName, ULONG ulOffset,
                                              BYTE *pbData, ULONG ulSize);

/* Containers and certificates. */
SKF_EXPORT ULONG SKF_API SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                             HCONTAINER *phContainer);
SKF_EXPORT ULONG SKF_API SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
SKF_EXPORT ULONG SKF_API SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                           HCONTAINER *phContainer);
SKF_EXPORT ULONG SKF_API SKF_CloseContainer(HCONTAINER hContainer);
SKF_EXPORT ULONG SKF_API SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                           ULONG *pulSize);
SKF_EXPORT ULONG SKF_API SKF_GetContainerType(HCONTAINER hContainer, ULONG *pulContainerType);
/* The container type and four further values the token keeps with it. */
SKF_EXPORT ULONG SKF_API SKF_GetContainerInfo(HCONTAINER hContainer, BYTE *pbType,
                                              ULONG *pulInfo1, ULONG *pulInfo2, BYTE *pbInfo3,
                                              BYTE *pbInfo4);
/* Stores caller data under a 16-bit tag with the container. */
SKF_EXPORT ULONG SKF_API SKF_SetContainerExInfo(HCONTAINER hContainer, ULONG ulTag,
                                                ULONG ulDataLen, BYTE *pbData);
SKF_EXPORT ULONG SKF_API SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag,
                                               BYTE *pbCert, ULONG ulCertLen);
SKF_EXPORT ULONG SKF_API SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag,
                                               BYTE *pbCert, ULONG *pulCertLen);
SKF_EXPORT ULONG SKF_API SKF_DeleteCertificate(HCONTAINER hContainer, BYTE bSignFlag);

/* RSA key pairs in a container. A bSignFlag of 1 selects the signature key
 * pair, 0 the encryption key pair. */
SKF_EXPORT ULONG SKF_API SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen,
                                           RSAPUBLICKEYBLOB *pBlob);
SKF_EXPORT ULONG SKF_API SKF_GenRSAKeyPairEx(HCONTAINER hContainer, BYTE bSignFlag,
                                             ULONG ulBitsLen, RSAPUBLICKEYBLOB *pBlob);
SKF_EXPORT ULONG SKF_API SKF_ImportExtRSAKeyPair(HCONTAINER hContainer, BYTE bSignFlag,
                                                 RSAPRIVATEKEYBLOB *pBlob);
SKF_EXPORT ULONG SKF_API SKF_RSASignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen,
                                         BYTE *pbSignature, ULONG *pulSignLen);
SKF_EXPORT ULONG SKF_API SKF_RSASignEx(HCONTAINER hContainer, BYTE bSignFlag, ULONG ulHashAlg,
                                       BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature,
                                       ULONG *pulSignLen);
SKF_EXPORT ULONG SKF_API SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob,
                                       BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature,
                                       ULONG ulSignLen);
SKF_EXPORT ULONG SKF_API SKF_RSAVerifyEx(HCONTAINER hContainer, BYTE bSignFlag, ULONG ulHashAlg,
                                         BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature,
                                         ULONG ulSignLen);
SKF_EXPORT ULONG SKF_API SKF_RSAPublicOperation(HCONTAINER hContainer, BYTE bSignFlag, BYTE *pbIn,
                                                ULONG ulInLen, BYTE *pbOut, ULONG *pulOutLen);
SKF_EXPORT ULONG SKF_API SKF_RSAPrivateOperation(HCONTAINER hContainer, BYTE bSignFlag,
                                                 BYTE *pbIn, ULONG ulInLen, BYTE *pbOut,
                                                 ULONG *pulOutLen);
SKF_EXPORT ULONG SKF_API SKF_RSAEncrypt(HCONTAINER hContainer, BYTE bSignFlag, BYTE *pbIn,
                                        ULONG ulInLen, BYTE *pbOut, ULONG *pulOutLen);
SKF_EXPORT ULONG SKF_API SKF_RSADecrypt(HCONTAINER hContainer, BYTE bSignFlag, BYTE *pbIn,
                                        ULONG ulInLen, BYTE *pbOut, ULONG *pulOutLen);
/* Decrypts with the encryption key pair. */
SKF_EXPORT ULONG SKF_API SKF_RSAPrvKeyDecrypt(HCONTAINER hContainer, BYTE *pbIn, ULONG ulInLen,
                                              BYTE *pbOut, ULONG *pulOutLen);
/* Raw private-key operation with the key pair ulKeySpec names. */
SKF_EXPORT ULONG SKF_API SKFEX_RSADecrypt(HCONTAINER hContainer, BYTE *pbIn, ULONG ulInLen,
                                          BYTE *pbOut, ULONG *pulOutLen, ULONG ulKeySpec);
SKF_EXPORT ULONG SKF_API SKF_DeleteKeyPair(HCONTAINER hContainer, BYTE bSignFlag);
/* Gives an RSAPUBLICKEYBLOB or an ECCPUBLICKEYBLOB, as the container holds. */
SKF_EXPORT ULONG SKF_API SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob,
                                             ULONG *pulBlobLen);

/* Import of enciphered RSA key pairs. */
SKF_EXPORT ULONG SKF_API SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId,
                                              BYTE *pbWrappedKey, ULONG ulWrappedKeyLen,
                                              BYTE *pbEncryptedData, ULONG ulEncryptedDataLen);
/* As SKF_ImportRSAKeyPair for an enciphered DER-encoded private key. */
SKF_EXPORT ULONG SKF_API SKF_ImportRSAKeyPairDER(HCONTAINER hContainer, ULONG ulSymAlgId,
                                                 BYTE *pbWrappedKey, ULONG ulWrappedKeyLen,
                                                 BYTE *pbEncryptedData,
                                                 ULONG ulEncryptedDataLen);
/* Converts an unencrypted DER RSA private key (PKCS#1 or PKCS#8) into a blob
 * that the caller zero-filled. Returns 0, or 1 when the key cannot be parsed. */
SKF_EXPORT ULONG SKF_API VKF_X509Der2RSAPRIVATEKEYBLOB(BYTE *pbDer, ULONG ulDerLen,
                                                       RSAPRIVATEKEYBLOB *pBlob);

/* SM2 key pairs in a container. */
SKF_EXPORT ULONG SKF_API SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId,
                                           ECCPUBLICKEYBLOB *pBlob);
SKF_EXPORT ULONG SKF_API SKF_ImportECCKeyPair(HCONTAINER hContainer,
                                              ENVELOPEDKEYBLOB *pEnvelopedKeyBlob);
SKF_EXPORT ULONG SKF_API SKF_ECCSignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen,
                                         ECCSIGNATUREBLOB *pSignature);
SKF_EXPORT ULONG SKF_API SKF_ECCSignDataEx(HCONTAINER hContainer, BYTE bSignFlag, BYTE *pbData,
                                           ULONG ulDataLen, ECCSIGNATUREBLOB *pSignature);
SKF_EXPORT ULONG SKF_API SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                                       BYTE *pbData, ULONG ulDataLen,
                                       ECCSIGNATUREBLOB *pSignature);
SKF_EXPORT ULONG SKF_API SKF_ECCDecrypt(HCONTAINER hContainer, ECCCIPHERBLOB *pCipherText,
                                        BYTE *pbPlainText, ULONG *pulPlainTextLen);
/* Same as SKF_ECCDecrypt. */
SKF_EXPORT ULONG SKF_API SKF_ECCPrvKeyDecrypt(HCONTAINER hContainer, ECCCIPHERBLOB *pCipherText,
                                              BYTE *pbPlainText, ULONG *pulPlainTextLen);
SKF_EXPORT ULONG SKF_API SKF_ECCPrvKeyDecryptEx(HCONTAINER hContainer, BYTE bSignFlag,
                                                ECCCIPHERBLOB *pCipherText, BYTE *pbPlainText,
                                                ULONG *pulPlainTextLen);
SKF_EXPORT ULONG SKF_API SKFEX_ECCDecrypt(HCONTAINER hContainer, ULONG ulKeySpec,
                                          ECCCIPHERBLOB *pCipherText, BYTE *pbPlainText,
                                          ULONG *pulPlainTextLen);
SKF_EXPORT ULONG SKF_API SKF_PrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySpec,
                                           ECCCIPHERBLOB *pCipherText, BYTE *pbPlainText,
                                           ULONG *pulPlainTextLen);

/* Interactive signing: the token completes the signature after the user
 * confirms on the token, within ulTimeout seconds. */
SKF_EXPORT ULONG SKF_API SKF_RSASignDataInteractive(HCONTAINER hContainer, BYTE bSignFlag,
                                                    ULONG ulHashAlg, BYTE *pbData,
                                                    ULONG ulDataLen, ULONG ulTimeout,
                                                    BYTE *pbSignature, ULONG *pulSignLen);
SKF_EXPORT ULONG SKF_API SKF_RSASignDataInteractiveCancel(HCONTAINER hContainer, BYTE bSignFlag,
                                                          ULONG ulHashAlg);
SKF_EXPORT ULONG SKF_API SKF_ECCSignDataInteractive(HCONTAINER hContainer, BYTE bSignFlag,
                                                    ULONG ulTimeout, BYTE *pbData,
                                                    ULONG ulDataLen,
                                                    ECCSIGNATUREBLOB *pSignature);
SKF_EXPORT ULONG SKF_API SKF_ECCSignDataInteractiveCancel(HCONTAINER hContainer, BYTE bSignFlag);

/* Operations with keys held by the caller, run in the token's working
 * memory. */
SKF_EXPORT ULONG SKF_API SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen,
                                          RSAPRIVATEKEYBLOB *pBlob);
SKF_EXPORT ULONG SKF_API SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev,
                                                   RSAPUBLICKEYBLOB *pRSAPubKeyBlob,
                                                   BYTE *pbInput, ULONG ulInputLen,
                                                   BYTE *pbOutput, ULONG *pulOutputLen);
SKF_EXPORT ULONG SKF_API SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev,
                                                   RSAPRIVATEKEYBLOB *pRSAPriKeyBlob,
                                                   BYTE *pbInput, ULONG ulInputLen,
                                                   BYTE *pbOutput, ULONG *pulOutputLen);
SKF_EXPORT ULONG SKF_API SKF_ExtRSAEncrypt(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob,
                                           BYTE *pbInput, ULONG ulInputLen, BYTE *pbOutput,
                                           ULONG *pulOutputLen);
SKF_EXPORT ULONG SKF_API SKF_ExtRSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob,
                                          ULONG ulHashAlg, BYTE *pbData, ULONG ulDataLen,
                                          BYTE *pbSignature, ULONG ulSignLen);
SKF_EXPORT ULONG SKF_API SKF_GenExtECCKeyPair(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pPubKey,
                                              ECCPRIVATEKEYBLOB *pPriKey);
/* Imports a plain SM2 key pair into a container. */
SKF_EXPORT ULONG SKF_API SKF_ImportExtECCKeyPair(HCONTAINER hContainer, BYTE bSignFlag,
                                                 ECCPUBLICKEYBLOB *pPubKey,
                                                 ECCPRIVATEKEYBLOB *pPriKey);
SKF_EXPORT ULONG SKF_API SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob,
                                        BYTE *pbData, ULONG ulDataLen,
                                        ECCSIGNATUREBLOB *pSignature);
/* Same as SKF_ECCVerify. */
SKF_EXPORT ULONG SKF_API SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                                          BYTE *pbData, ULONG ulDataLen,
                                          ECCSIGNATUREBLOB *pSignature);
SKF_EXPORT ULONG SKF_API SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                                           BYTE *pbPlainText, ULONG ulPlainTextLen,
                                           ECCCIPHERBLOB *pCipherText);
SKF_EXPORT ULONG SKF_API SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob,
                                           ECCCIPHERBLOB *pCipherText, BYTE *pbPlainText,
                                           ULONG *pulPlainTextLen);

/* Session-key export under a public key, and SM2 key agreement. */
SKF_EXPORT ULONG SKF_API SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                                 RSAPUBLICKEYBLOB *pPubKey, BYTE *pbData,
                                                 ULONG *pulDataLen, HANDLE *phSessionKey);
SKF_EXPORT ULONG SKF_API SKF_RSAExportSessionKeyByHandle(HANDLE hSessionKey,
                                                         RSAPUBLICKEYBLOB *pPubKey,
                                                         BYTE *pbData, ULONG *pulDataLen);
SKF_EXPORT ULONG SKF_API SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                                 ECCPUBLICKEYBLOB *pPubKey,
                                                 ECCCIPHERBLOB *pData, HANDLE *phSessionKey);
SKF_EXPORT ULONG SKF_API SKF_ECCExportSessionKeyByHandle(HANDLE hSessionKey,
                                                         ECCPUBLICKEYBLOB *pPubKey,
                                                         ECCCIPHERBLOB *pData);
SKF_EXPORT ULONG SKF_API SKF_ECCExportSessionKeyByHandleEx(HANDLE hSessionKey,
                                                           ECCPUBLICKEYBLOB *pPubKey,
                                                           ECCCIPHERBLOB *pData);
SKF_EXPORT ULONG SKF_API SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                          ECCPUBLICKEYBLOB *pTempECCPubKeyBlob,
                                                          BYTE *pbID, ULONG ulIDLen,
                                                          HANDLE *phAgreementHandle);
SKF_EXPORT ULONG SKF_API SKF_GenerateAgreementDataAndKeyWithECC(
    HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pSponsorECCPubKeyBlob,
    ECCPUBLICKEYBLOB *pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob,
    BYTE *pbID, ULONG ulIDLen, BYTE *pbSponsorID, ULONG ulSponsorIDLen, HANDLE *phKeyHandle);
SKF_EXPORT ULONG SKF_API SKF_GenerateAgreementDataAndKeyWithECCEx(
    HCONTAINER hContainer, BYTE bFlag, ULONG ulAlgId, ECCPUBLICKEYBLOB *pSponsorECCPubKeyBlob,
    ECCPUBLICKEYBLOB *pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob,
    BYTE *pbID, ULONG ulIDLen, BYTE *pbSponsorID, ULONG ulSponsorIDLen, HANDLE *phKeyHandle);
SKF_EXPORT ULONG SKF_API SKF_GenerateKeyWithECC(HANDLE hAgreementHandle,
                                                ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                                                ECCPUBLICKEYBLOB *pTempECCPubKeyBlob,
                                                BYTE *pbID, ULONG ulIDLen, HANDLE *phKeyHandle);
SKF_EXPORT ULONG SKF_API SKF_GenerateKeyWithECCEx(HANDLE hAgreementHandle, BYTE bFlag,
                                                  ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                                                  ECCPUBLICKEYBLOB *pTempECCPubKeyBlob,
                                                  BYTE *pbID, ULONG ulIDLen,
                                                  HANDLE *phKeyHandle);

/* Session keys. */
SKF_EXPORT ULONG SKF_API SKF_GenerateSessionKey(HCONTAINER hContainer, ULONG ulAlgID,
                                                HANDLE *phSessionKey);
/* Same as SKF_GenerateSessionKey. */
SKF_EXPORT ULONG SKF_API SKF_GenerateKey(HCONTAINER hContainer, ULONG ulAlgID,
                                         HANDLE *phSessionKey);
SKF_EXPORT ULONG SKF_API SKF_SetSessionKey(HCONTAINER hContainer, BYTE *pbKey, ULONG ulAlgID,
                                           HANDLE *phKey);
/* Sets a plain key at device level (in the token's reserved container). */
SKF_EXPORT ULONG SKF_API SKF_SetSymmKey(DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID,
                                        HANDLE *phKey);
/* Loads a key that the token keeps in a file of the application;
 * ulParam's low 16 bits go to the token, ulReserved is not used. */
SKF_EXPORT ULONG SKF_API SKF_SetSessionKeyFromFile(HAPPLICATION hApplication, LPSTR szFileName,
                                                   ULONG ulParam, ULONG ulReserved,
                                                   ULONG ulAlgID, HANDLE *phKey);
SKF_EXPORT ULONG SKF_API SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgID,
                                              BYTE *pbWrapedData, ULONG ulWrapedLen,
                                              HANDLE *phKey);
/* As SKF_ImportSessionKey with import flags for the token (low byte used). */
SKF_EXPORT ULONG SKF_API SKF_ImportSessionKeyEx(HCONTAINER hContainer, ULONG ulFlags,
                                                ULONG ulAlgID, BYTE *pbWrapedData,
                                                ULONG ulWrapedLen, HANDLE *phKey);
/* Destroys every session key on the token and every key and MAC handle of
 * the device. */
SKF_EXPORT ULONG SKF_API SKF_ClearSymmKey(DEVHANDLE hDev);

/* Encryption and decryption with a session key. */
SKF_EXPORT ULONG SKF_API SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
SKF_EXPORT ULONG SKF_API SKF_Encrypt(HANDLE hKey, BYTE *pbData, ULONG ulDataLen,
                                     BYTE *pbEncryptedData, ULONG *pulEncryptedLen);
SKF_EXPORT ULONG SKF_API SKF_EncryptUpdate(HANDLE hKey, BYTE *pbData, ULONG ulDataLen,
                                           BYTE *pbEncryptedData, ULONG *pulEncryptedLen);
SKF_EXPORT ULONG SKF_API SKF_EncryptFinal(HANDLE hKey, BYTE *pbEncryptedData,
                                          ULONG *pulEncryptedDataLen);
SKF_EXPORT ULONG SKF_API SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
SKF_EXPORT ULONG SKF_API SKF_Decrypt(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen,
                                     BYTE *pbData, ULONG *pulDataLen);
SKF_EXPORT ULONG SKF_API SKF_DecryptUpdate(HANDLE hKey, BYTE *pbEncryptedData,
                                           ULONG ulEncryptedLen, BYTE *pbData,
                                           ULONG *pulDataLen);
SKF_EXPORT ULONG SKF_API SKF_DecryptFinal(HANDLE hKey, BYTE *pbDecryptedData,
                                          ULONG *pulDecryptedDataLen);

/* Digests, computed on the token. */
SKF_EXPORT ULONG SKF_API SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB *pPubKey,
                                        unsigned char *pucID, ULONG ulIDLen, HANDLE *phHash);
SKF_EXPORT ULONG SKF_API SKF_Digest(HANDLE hHash, BYTE *pbData, ULONG ulDataLen,
                                    BYTE *pbHashData, ULONG *pulHashLen);
SKF_EXPORT ULONG SKF_API SKF_DigestUpdate(HANDLE hHash, BYTE *pbData, ULONG ulDataLen);
SKF_EXPORT ULONG SKF_API SKF_DigestFinal(HANDLE hHash, BYTE *pHashData, ULONG *pulHashLen);
/* The _Display variants mark the data for display on tokens that show it. */
SKF_EXPORT ULONG SKF_API SKF_DigestInit_Display(DEVHANDLE hDev, ULONG ulAlgID,
                                                ECCPUBLICKEYBLOB *pPubKey, unsigned char *pucID,
                                                ULONG ulIDLen, HANDLE *phHash);
SKF_EXPORT ULONG SKF_API SKF_DigestUpdate_Display(HANDLE hHash, BYTE *pbData, ULONG ulDataLen);
/* Hashes a file of the application from ulOffset to its end; read the
 * digest with SKF_DigestFinal. */
SKF_EXPORT ULONG SKF_API SKF_DigestFile(HANDLE hHash, HAPPLICATION hApplication,
                                        LPSTR szFileName, ULONG ulOffset);

/* MACs, computed on the token. */
SKF_EXPORT ULONG SKF_API SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM *pMacParam, HANDLE *phMac);
SKF_EXPORT ULONG SKF_API SKF_Mac(HANDLE hMac, BYTE *pbData, ULONG ulDataLen, BYTE *pbMacData,
                                 ULONG *pulMacLen);
SKF_EXPORT ULONG SKF_API SKF_MacUpdate(HANDLE hMac, BYTE *pbData, ULONG ulDataLen);
SKF_EXPORT ULONG SKF_API SKF_MacFinal(HANDLE hMac, BYTE *pbMacData, ULONG *pulMacDataLen);

/* Fingerprints, on tokens with a sensor. ulType is the PIN type the
 * fingerprints stand for; "value" arguments travel as single bytes. The
 * Init functions wait until the token is ready; the verify and enrol
 * functions return SKF_SAR_PENDING while the token waits for a finger. */
SKF_EXPORT ULONG SKF_API SKF_InitializeFinger(HAPPLICATION hApplication, ULONG ulValue1,
                                              ULONG ulValue2, ULONG ulValue3, ULONG ulValue4);
SKF_EXPORT ULONG SKF_API SKF_InitializeFingerEx(HAPPLICATION hApplication, ULONG ulP1,
                                                ULONG ulP2, ULONG ulValue1, ULONG ulValue2,
                                                ULONG ulValue3, ULONG ulValue4);
SKF_EXPORT ULONG SKF_API SKF_EnrollFingerInit(HAPPLICATION hApplication, ULONG ulType,
                                              ULONG ulValue);
SKF_EXPORT ULONG SKF_API SKF_EnrollFinger(HAPPLICATION hApplication, ULONG ulType, ULONG ulValue,
                                          ULONG *pulStepCount);
SKF_EXPORT ULONG SKF_API SKF_CancelEnrollFinger(HAPPLICATION hApplication);
SKF_EXPORT ULONG SKF_API SKF_VerifyFingerInit(HAPPLICATION hApplication, ULONG ulType);
SKF_EXPORT ULONG SKF_API SKF_VerifyFinger(HAPPLICATION hApplication, ULONG ulType,
                                          ULONG *pulResult, ULONG *pulRetryCount);
SKF_EXPORT ULONG SKF_API SKF_VerifyContainerFingerInit(HAPPLICATION hApplication, ULONG ulType,
                                                       LPSTR szContainerName, ULONG ulValue);
SKF_EXPORT ULONG SKF_API SKF_VerifyContainerFinger(HAPPLICATION hApplication, ULONG ulType,
                                                   LPSTR szContainerName, ULONG ulValue,
                                                   ULONG *pulResult, ULONG *pulRetryCount);
SKF_EXPORT ULONG SKF_API SKF_VerifyFingersInit(HAPPLICATION hApplication, ULONG ulType,
                                               ULONG ulCount, ULONG *pulValues);
SKF_EXPORT ULONG SKF_API SKF_VerifyFingers(HAPPLICATION hApplication, ULONG ulType,
                                           ULONG ulCount, ULONG *pulValues, ULONG *pulResult,
                                           ULONG *pulRetryCount);
/* Also stops a fingerprint login that SKF_VerifyPIN runs on another thread. */
SKF_EXPORT ULONG SKF_API SKF_CancelVerifyFinger(HAPPLICATION hApplication);
SKF_EXPORT ULONG SKF_API SKF_TestFinger(HAPPLICATION hApplication, ULONG ulType,
                                        ULONG *pulResult);
/* pbDescriptor receives 16 bytes; szContainerName needs room for 64. */
SKF_EXPORT ULONG SKF_API SKF_QueryFinger(HAPPLICATION hApplication, ULONG ulType,
                                         ULONG *pulResult, BYTE *pbDescriptor,
                                         LPSTR szContainerName, ULONG *pulValue);
SKF_EXPORT ULONG SKF_API SKF_DeleteFinger(HAPPLICATION hApplication, ULONG ulType,
                                          ULONG ulValue);
SKF_EXPORT ULONG SKF_API SKF_GetFingerDescriptor(HAPPLICATION hApplication, ULONG ulType,
                                                 ULONG ulValue, BYTE *pbDescriptor,
                                                 LPSTR szContainerName, ULONG *pulValue);
SKF_EXPORT ULONG SKF_API SKF_SetFingerDescriptor(HAPPLICATION hApplication, ULONG ulType,
                                                 ULONG ulValue1, BYTE *pbDescriptor,
                                                 LPSTR szContainerName, ULONG ulValue2);
/* pbData may be null; *pulDataLen holds its capacity on entry. */
SKF_EXPORT ULONG SKF_API SKF_GetFingerInfo(HAPPLICATION hApplication, ULONG ulType,
                                           ULONG *pulInfo0, ULONG *pulInfo1, ULONG *pulInfo2,
                                           ULONG *pulInfo3, BYTE *pbData, ULONG *pulDataLen);
SKF_EXPORT ULONG SKF_API SKF_CleanAllFingers(DEVHANDLE hDev);
SKF_EXPORT ULONG SKF_API SKF_UnblockFinger(HAPPLICATION hApplication, ULONG ulType);
/* ulEnable 1 enables fingerprint login, any other value disables it. */
SKF_EXPORT ULONG SKF_API SKF_EnableFinger(HAPPLICATION hApplication, ULONG ulType,
                                          ULONG ulEnable);

/* E-seal data and keys kept in files of an application. */
/* Stores a symmetric key, enciphered to the container's SM2 key, as key
 * ulKeyIndex. */
SKF_EXPORT ULONG SKF_API ZAL_ImportSymmKey(HCONTAINER hContainer, ULONG ulKeyIndex,
                                           ECCCIPHERBLOB *pCipherBlob);
SKF_EXPORT ULONG SKF_API ZAL_WriteESealData(HAPPLICATION hApplication, BYTE *pbData,
                                            ULONG ulDataLen);
/* Reads the seal data and deciphers it with key ulKeyIndex; ulReserved is
 * not used. */
SKF_EXPORT ULONG SKF_API ZAL_ReadESealData(HAPPLICATION hApplication, ULONG ulKeyIndex,
                                           ULONG ulReserved, BYTE *pbData, ULONG *pulDataLen);
/* Cipher or MAC with key ulKeyIndex, first diversified ulDivCount times with
 * consecutive blocks of pbDivData (ulDivBlockLen bytes each). */
SKF_EXPORT ULONG SKF_API ZAL_Encrypt(HAPPLICATION hApplication, ULONG ulKeyIndex, ULONG ulAlgID,
                                     BYTE *pbIV, ULONG ulIVLen, ULONG ulDivCount,
                                     BYTE *pbDivData, ULONG ulDivBlockLen, BYTE *pbInput,
                                     ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen);
SKF_EXPORT ULONG SKF_API ZAL_Decrypt(HAPPLICATION hApplication, ULONG ulKeyIndex, ULONG ulAlgID,
                                     BYTE *pbIV, ULONG ulIVLen, ULONG ulDivCount,
                                     BYTE *pbDivData, ULONG ulDivBlockLen, BYTE *pbInput,
                                     ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen);
SKF_EXPORT ULONG SKF_API ZAL_Mac(HAPPLICATION hApplication, ULONG ulKeyIndex, ULONG ulAlgID,
                                 BYTE *pbIV, ULONG ulIVLen, ULONG ulDivCount, BYTE *pbDivData,
                                 ULONG ulDivBlockLen, BYTE *pbInput, ULONG ulInputLen,
                                 BYTE *pbOutput, ULONG *pulOutputLen);

/* An installed library comes with skf/skf_built.h, generated from the
 * export list when it was linked: it defines SKF_BUILT_<name> for each
 * function it exports and marks the others of this header unavailable, so
 * a call to a function not built yet fails at compile time, not at link
 * time. The library's own build defines SKF_NO_BUILT_MARKS. */
#if !defined(SKF_NO_BUILT_MARKS) && defined(__has_include)
#if __has_include(<skf/skf_built.h>)
#include <skf/skf_built.h>
#endif
#endif

#ifdef __cplusplus
}
#endif

#endif /* SKF_SKF_H */
