/*
 * The published sizes and field offsets of the public structures and the
 * sizes of the base types, as X-macro lists. header_c_check.c (compiled as C)
 * and header_layout_test.cpp (C++) both expand them with their own compiler's
 * sizeof and offsetof, so each compiler's layout is compared with the
 * published one.
 */
#ifndef SKF_TESTS_HEADER_LAYOUT_LIST_H
#define SKF_TESTS_HEADER_LAYOUT_LIST_H

#include <stddef.h>

/* X(type, expected size) */
#define SKF_LAYOUT_SIZES(X)    \
  X(BYTE, 1)                   \
  X(CHAR, 1)                   \
  X(SHORT, 2)                  \
  X(USHORT, 2)                 \
  X(WORD, 2)                   \
  X(INT, 4)                    \
  X(UINT, 4)                   \
  X(LONG, 4)                   \
  X(ULONG, 4)                  \
  X(DWORD, 4)                  \
  X(BOOL, 4)                   \
  X(FLAGS, 4)                  \
  X(LPSTR, sizeof(void *))     \
  X(HANDLE, sizeof(void *))    \
  X(DEVHANDLE, sizeof(void *)) \
  X(HAPPLICATION, sizeof(void *)) \
  X(HCONTAINER, sizeof(void *)) \
  X(VERSION, 2)                \
  X(DEVINFO, 294)              \
  X(RSAPUBLICKEYBLOB, 268)     \
  X(RSAPRIVATEKEYBLOB, 1164)   \
  X(ECCPUBLICKEYBLOB, 132)     \
  X(ECCPRIVATEKEYBLOB, 68)     \
  X(ECCCIPHERBLOB, 165)        \
  X(ECCSIGNATUREBLOB, 128)     \
  X(ENVELOPEDKEYBLOB, 373)     \
  X(BLOCKCIPHERPARAM, 44)      \
  X(FILEATTRIBUTE, 44)

/* X(type, member, expected offset). Every field is listed, so with the total
 * size above the size of every field is fixed too. */
#define SKF_LAYOUT_OFFSETS(X)                     \
  X(VERSION, major, 0)                            \
  X(VERSION, minor, 1)                            \
  X(DEVINFO, Version, 0)                          \
  X(DEVINFO, Manufacturer, 2)                     \
  X(DEVINFO, Issuer, 66)                          \
  X(DEVINFO, Label, 130)                          \
  X(DEVINFO, SerialNumber, 162)                   \
  X(DEVINFO, HWVersion, 194)                      \
  X(DEVINFO, FirmwareVersion, 196)                \
  X(DEVINFO, AlgSymCap, 198)                      \
  X(DEVINFO, AlgAsymCap, 202)                     \
  X(DEVINFO, AlgHashCap, 206)                     \
  X(DEVINFO, DevAuthAlgId, 210)                   \
  X(DEVINFO, TotalSpace, 214)                     \
  X(DEVINFO, FreeSpace, 218)                      \
  X(DEVINFO, MaxECCBufferSize, 222)               \
  X(DEVINFO, MaxBufferSize, 226)                  \
  X(DEVINFO, Reserved, 230)                       \
  X(RSAPUBLICKEYBLOB, AlgID, 0)                   \
  X(RSAPUBLICKEYBLOB, BitLen, 4)                  \
  X(RSAPUBLICKEYBLOB, Modulus, 8)                 \
  X(RSAPUBLICKEYBLOB, PublicExponent, 264)        \
  X(RSAPRIVATEKEYBLOB, AlgID, 0)                  \
  X(RSAPRIVATEKEYBLOB, BitLen, 4)                 \
  X(RSAPRIVATEKEYBLOB, Modulus, 8)                \
  X(RSAPRIVATEKEYBLOB, PublicExponent, 264)       \
  X(RSAPRIVATEKEYBLOB, PrivateExponent, 268)      \
  X(RSAPRIVATEKEYBLOB, Prime1, 524)               \
  X(RSAPRIVATEKEYBLOB, Prime2, 652)               \
  X(RSAPRIVATEKEYBLOB, Prime1Exponent, 780)       \
  X(RSAPRIVATEKEYBLOB, Prime2Exponent, 908)       \
  X(RSAPRIVATEKEYBLOB, Coefficient, 1036)         \
  X(ECCPUBLICKEYBLOB, BitLen, 0)                  \
  X(ECCPUBLICKEYBLOB, XCoordinate, 4)             \
  X(ECCPUBLICKEYBLOB, YCoordinate, 68)            \
  X(ECCPRIVATEKEYBLOB, BitLen, 0)                 \
  X(ECCPRIVATEKEYBLOB, PrivateKey, 4)             \
  X(ECCCIPHERBLOB, XCoordinate, 0)                \
  X(ECCCIPHERBLOB, YCoordinate, 64)               \
  X(ECCCIPHERBLOB, HASH, 128)                     \
  X(ECCCIPHERBLOB, CipherLen, 160)                \
  X(ECCCIPHERBLOB, Cipher, 164)                   \
  X(ECCSIGNATUREBLOB, r, 0)                       \
  X(ECCSIGNATUREBLOB, s, 64)                      \
  X(ENVELOPEDKEYBLOB, Version, 0)                 \
  X(ENVELOPEDKEYBLOB, ulSymmAlgID, 4)             \
  X(ENVELOPEDKEYBLOB, ulBits, 8)                  \
  X(ENVELOPEDKEYBLOB, cbEncryptedPriKey, 12)      \
  X(ENVELOPEDKEYBLOB, PubKey, 76)                 \
  X(ENVELOPEDKEYBLOB, PubKey.XCoordinate, 80)     \
  X(ENVELOPEDKEYBLOB, PubKey.YCoordinate, 144)    \
  X(ENVELOPEDKEYBLOB, ECCCipherBlob, 208)         \
  X(ENVELOPEDKEYBLOB, ECCCipherBlob.HASH, 336)    \
  X(ENVELOPEDKEYBLOB, ECCCipherBlob.CipherLen, 368) \
  X(ENVELOPEDKEYBLOB, ECCCipherBlob.Cipher, 372)  \
  X(BLOCKCIPHERPARAM, IV, 0)                      \
  X(BLOCKCIPHERPARAM, IVLen, 32)                  \
  X(BLOCKCIPHERPARAM, PaddingType, 36)            \
  X(BLOCKCIPHERPARAM, FeedBitLen, 40)             \
  X(FILEATTRIBUTE, FileName, 0)                   \
  X(FILEATTRIBUTE, FileSize, 32)                  \
  X(FILEATTRIBUTE, ReadRights, 36)                \
  X(FILEATTRIBUTE, WriteRights, 40)

/* X(type, 1 when unsigned) for the integer types. */
#define SKF_LAYOUT_UNSIGNEDNESS(X) \
  X(BYTE, 1)                       \
  X(SHORT, 0)                      \
  X(USHORT, 1)                     \
  X(WORD, 1)                       \
  X(INT, 0)                        \
  X(UINT, 1)                       \
  X(LONG, 0)                       \
  X(ULONG, 1)                      \
  X(DWORD, 1)                      \
  X(BOOL, 0)                       \
  X(FLAGS, 1)

/* One measured value and the published one. */
struct skf_layout_entry {
  /* Label built by the expanding macro from the stringized arguments, such as "sizeof(DEVINFO)",
     "offsetof(DEVINFO, Label)" or "unsignedness of BYTE". It points to a string literal, so nobody
     frees it. The C++ test compares the labels of the C and C++ tables index by index, which shows
     that both hold the same entries in the same order. The C and C++ macros must therefore spell a
     label identically, down to the space after the comma. The label is also what a failed
     comparison prints to identify the entry. */
  const char *what;
  /* What the compiler building the table measured: a size in bytes, an offset in bytes, or 1 or 0
     for unsignedness. The C table gets the last by converting -1 to the type and comparing it with
     zero: for BYTE that is 255 > 0, giving 1, and for SHORT -1 > 0, giving 0. The macros fill the
     entry by position, and this field and the next have the same type, so swapping the two would
     compile silently and make failure messages report them the wrong way round. */
  size_t actual;
  /* The number from the lists above, converted to size_t. For handle and string pointer types it
     is sizeof(void *), so it follows the target: 8 on a 64-bit build, 4 on a 32-bit one. The
     structure numbers assume no padding. DEVINFO.AlgSymCap is expected at 198, where a compiler
     aligning 32-bit fields to four bytes would measure 200 and the entry would fail. Adding or
     resizing a field means updating the later offsets and the total together: Reserved starts at
     230 and its 64 bytes end at the listed size, 294. */
  size_t expected;
};

#endif
